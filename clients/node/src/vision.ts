// vision-sidecar: one typed method per protocol method (docs/protocol.md, section 5).

import { Sidecar, type CallOptions, type SpawnOptions } from "./sidecar";
import type { ActionRecord, GroundResult, HealthResult, PredictParams, ResetResult } from "./types";

export class VisionSidecar extends Sidecar {
  /** Starts vision-sidecar; stub mode unless `modelPath`, `modelFile` and `mmprojFile` are given. */
  static async spawn(options: SpawnOptions): Promise<VisionSidecar> {
    const sidecar = new VisionSidecar(options);
    await sidecar.launch();
    return sidecar;
  }

  health(options?: CallOptions): Promise<HealthResult> {
    return this.request("health", {}, options);
  }
  /** The next action; recorded in the sidecar's action history. */
  predictAction(params: PredictParams, options?: CallOptions): Promise<ActionRecord> {
    return this.request("predict_action", params, options);
  }
  /** The same prediction without the history. */
  predictActionStateless(params: PredictParams, options?: CallOptions): Promise<ActionRecord> {
    return this.request("predict_action_stateless", params, options);
  }
  /** The point of the predicted action (recorded as predict_action's). */
  ground(params: PredictParams, options?: CallOptions): Promise<GroundResult> {
    return this.request("ground", params, options);
  }
  /** Forgets the action history. */
  reset(options?: CallOptions): Promise<ResetResult> {
    return this.request("reset", {}, options);
  }
}
