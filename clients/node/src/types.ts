// Parameters and results of the sidecars' methods, as docs/protocol.md gives them. Parameter
// names are the protocol's own (snake_case), so that the reference reads straight across.

import type { Json } from "./json";

/** A system prompt: a text, or an array of text parts. */
export type SystemPrompt = string | Array<{ type: "text"; text: string }>;

export interface HealthResult {
  status: "ok";
  /** "brain", "vision", or with " (stubbed)" behind in stub mode. */
  model: string;
  /** The --model-path value when a model is loaded, else null. */
  model_path: string | null;
}

// ------------------------------------------------------------------ brain-sidecar

export interface DecideActionParams {
  page_elements: Json;
  task: Json;
  system_prompt: SystemPrompt;
  profile?: Json;
  history?: Json;
}

/**
 * The model's JSON object with `stub` set: its members are whatever the system prompt asked
 * for; `action` is always there. The fallbacks: `{"action": "need_vision", "reason":
 * "Brain output parse error: ..."}` and `{"action": "need_vision", "reason": "Brain output
 * missing 'action' field"}`; the stub answer: `{"action": "need_vision", "reason": "Brain
 * model not loaded (stub mode)", "stub": true}`.
 */
export interface DecideActionResult {
  action: Json;
  reason?: Json;
  params?: Json;
  stub: boolean;
  [member: string]: Json | undefined;
}

export interface ScoreJobParams {
  job: {
    title?: Json;
    company?: Json;
    location?: Json;
    salary?: Json;
    tags?: string | string[];
    description?: Json;
    [member: string]: Json | undefined;
  };
  profile:
    | string
    | {
        profile_text?: string;
        career_goal?: Json;
        location?: Json;
        auto_fill_rules?: Array<{ key: Json; value: Json }>;
        [member: string]: Json | undefined;
      };
  system_prompt: SystemPrompt;
}

/**
 * `score`: 0 to 100 (the integers 0 and 100 at the ends, a floating-point number between);
 * `reason`: the answer's member as it is, "" when missing, or "Parse error: ..." (score 0).
 */
export interface ScoreJobResult {
  score: number;
  reason: Json;
}

export interface AnalyzeCvParams {
  cv_text: Json;
  system_prompt: SystemPrompt;
}

export interface AutoFillRule {
  key: Json;
  value: Json;
}

/** `{"summary": "", "auto_fill_rules": []}` when the answer cannot be read, and in stub mode. */
export interface AnalyzeCvResult {
  summary: Json;
  auto_fill_rules: AutoFillRule[];
}

export interface RunPromptParams {
  page_text: Json;
  system_prompt: SystemPrompt;
  /** A positive integer, 1024 when left out. */
  max_tokens?: number;
}

/** The answer's object; `{}` with `error` (the extraction message) when none could be read. */
export interface RunPromptResult {
  result: { [member: string]: Json };
  error?: string;
}

// ------------------------------------------------------------------ vision-sidecar

export interface PredictParams {
  instruction: string;
  /** A JPEG file in standard Base64, no "data:" prefix. */
  screenshot_base64: string;
  system_prompt: SystemPrompt;
  context_hint?: string;
}

export type ActionType =
  | "click"
  | "double_click"
  | "long_press"
  | "drag"
  | "swipe"
  | "type"
  | "open"
  | "system_button"
  | "wait"
  | "answer"
  | "ask_user"
  | "terminate";

/** The action record of predict_action and predict_action_stateless. */
export interface ActionRecord {
  thought: string;
  action_type: ActionType;
  /** [x, y] from 0 to 1 across the screenshot, or null. */
  coordinates: [number, number] | null;
  /** Every other argument of the tool call, as texts. */
  action_params: { [name: string]: string };
  raw_response: string;
  stub: boolean;
}

/** Where the element is: confidence 1.0 from the model, 0.0 for the fallback and the stub. */
export interface GroundResult {
  x: number;
  y: number;
  confidence: number;
  stub: boolean;
}

export interface ResetResult {
  status: "ok";
}

// ------------------------------------------------------------------ progress

/** One "$/progress" notification of a call (the Language Server Protocol's work-done progress). */
export type Progress =
  | { kind: "begin"; title: string; cancellable: boolean; percentage: number }
  | { kind: "report"; percentage: number; message: "prompt" | "image encoder" | "answer" | string }
  | { kind: "end" };
