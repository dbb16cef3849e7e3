// A client for brain-sidecar and vision-sidecar, for Node.js and Electron hosts.
export { BrainSidecar } from "./brain";
export { VisionSidecar } from "./vision";
export { Sidecar, type CallOptions, type CloseOptions, type ExitStatus, type ProtocolProblem, type SpawnOptions } from "./sidecar";
export { CancelledError, ClosedError, RpcError, SidecarError, SidecarExitError, TimeoutError } from "./errors";
export { parseSidecarJson, JsonSyntaxError, type Json } from "./json";
export type * from "./types";
