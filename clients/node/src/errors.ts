// What a call can fail with.

/** Every error of this package. */
export class SidecarError extends Error {
  constructor(message: string) {
    super(message);
    this.name = new.target.name;
  }
}

/** The sidecar answered the request with an error response (-32601, -32602, -32603, ...). */
export class RpcError extends SidecarError {
  constructor(
    readonly method: string,
    readonly code: number,
    readonly rpcMessage: string,
  ) {
    super(`${method}: ${rpcMessage} (${code})`);
  }
}

/**
 * The call was given up: its AbortSignal fired (`reason` "aborted") or its timeout passed
 * ("timeout"), or the sidecar answered it with -32800 Request cancelled ("cancelled"). A
 * request that had been written was cancelled in the sidecar with "$/cancelRequest".
 */
export class CancelledError extends SidecarError {
  constructor(
    readonly method: string,
    readonly reason: "aborted" | "timeout" | "cancelled",
    override readonly cause?: unknown,
  ) {
    super(
      reason === "timeout"
        ? `${method}: timed out; the request was cancelled`
        : reason === "aborted"
          ? `${method}: aborted; the request was cancelled`
          : `${method}: Request cancelled`,
    );
  }
}

/** The timeout of a call passed (a CancelledError with reason "timeout"). */
export class TimeoutError extends CancelledError {
  constructor(
    method: string,
    readonly timeoutMs: number,
  ) {
    super(method, "timeout");
  }
}

/**
 * The sidecar process ended (or could not be started) before the call was answered: its exit
 * status or signal, and the last lines of its log.
 */
export class SidecarExitError extends SidecarError {
  constructor(
    readonly exitCode: number | null,
    readonly signal: NodeJS.Signals | null,
    readonly logTail: readonly string[],
    readonly spawnError?: Error,
  ) {
    super(
      (spawnError
        ? `the sidecar could not be started: ${spawnError.message}`
        : signal
          ? `the sidecar was ended by ${signal}`
          : `the sidecar exited with status ${exitCode}`) +
        (logTail.length > 0 ? `; its last log lines:\n${logTail.join("\n")}` : ""),
    );
  }
}

/** The client was closed: no more calls are taken. */
export class ClosedError extends SidecarError {
  constructor() {
    super("the sidecar client is closed");
  }
}
