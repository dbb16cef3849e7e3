// brain-sidecar: one typed method per protocol method (docs/protocol.md, section 4).

import { Sidecar, type CallOptions, type SpawnOptions } from "./sidecar";
import type {
  AnalyzeCvParams,
  AnalyzeCvResult,
  DecideActionParams,
  DecideActionResult,
  HealthResult,
  RunPromptParams,
  RunPromptResult,
  ScoreJobParams,
  ScoreJobResult,
} from "./types";

export class BrainSidecar extends Sidecar {
  /** Starts brain-sidecar; stub mode unless `modelPath` and `modelFile` are given. */
  static async spawn(options: SpawnOptions): Promise<BrainSidecar> {
    const sidecar = new BrainSidecar(options);
    await sidecar.launch();
    return sidecar;
  }

  health(options?: CallOptions): Promise<HealthResult> {
    return this.request("health", {}, options);
  }
  decideAction(params: DecideActionParams, options?: CallOptions): Promise<DecideActionResult> {
    return this.request("decide_action", params, options);
  }
  scoreJob(params: ScoreJobParams, options?: CallOptions): Promise<ScoreJobResult> {
    return this.request("score_job", params, options);
  }
  analyzeCv(params: AnalyzeCvParams, options?: CallOptions): Promise<AnalyzeCvResult> {
    return this.request("analyze_cv", params, options);
  }
  runPrompt(params: RunPromptParams, options?: CallOptions): Promise<RunPromptResult> {
    return this.request("run_prompt", params, options);
  }
}
