// What the tests share: where the binaries are, the generated models (make-test-models), and
// waiting for a log line (a signal, never a sleep).

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import * as path from "node:path";

import type { Sidecar } from "../src";

/** The folder of brain-sidecar, vision-sidecar and make-test-models: SIDECARS_BIN_DIR, else the default build's. */
export const BIN_DIR = path.resolve(process.env.SIDECARS_BIN_DIR ?? path.join(__dirname, "..", "..", "..", "..", "build", "bin"));
export const BRAIN = path.join(BIN_DIR, "brain-sidecar");
export const VISION = path.join(BIN_DIR, "vision-sidecar");
const TOOL = path.join(BIN_DIR, "make-test-models");
const DATA = path.resolve(process.env.SIDECARS_CLIENT_TEST_DATA ?? path.join(BIN_DIR, "..", "test-data", "client"));

// Runs make-test-models COMMAND OUT ARGS... unless OUT is there and newer than the tool; the
// output is written under a name of this process's own and renamed into place, so that test
// files running at once never take one half made. `folder`: OUT is a folder.
function generated(command: string, args: string[], extension: string, folder = false): string {
  mkdirSync(DATA, { recursive: true });
  const name = `${command}-${createHash("sha256").update(JSON.stringify(args)).digest("hex").slice(0, 16)}${extension}`;
  const out = path.join(DATA, name);
  const stamp = folder ? path.join(out, "done") : out;
  const ready = () => existsSync(stamp) && statSync(stamp).mtimeMs >= statSync(TOOL).mtimeMs;
  if (ready()) return out;
  const partial = path.join(DATA, `${name}.partial-${process.pid}`);
  rmSync(partial, { recursive: true, force: true });
  execFileSync(TOOL, [command, partial, ...args], { stdio: ["ignore", "ignore", "inherit"] });
  if (folder) writeFileSync(path.join(partial, "done"), "done\n");
  if (existsSync(out) && !ready()) rmSync(out, { recursive: true, force: true });
  try {
    renameSync(partial, out);
  } catch (error) {
    rmSync(partial, { recursive: true, force: true });
    if (!ready()) throw error;
  }
  return out;
}

/** A text model whose answer to any prompt is `answer` (repeated without end when `endless`). */
export function textModel(answer: string, endless = false): { modelPath: string; modelFile: string } {
  const file = generated("text", ["--answer", answer, ...(endless ? ["--endless"] : [])], ".gguf");
  return { modelPath: path.dirname(file), modelFile: path.basename(file) };
}

/** The vision model and projector that make-test-models vision writes: qwen3vl-test.gguf and mmproj-qwen3vl-test.gguf. */
export function visionModels(answer: string): { modelPath: string; modelFile: string; mmprojFile: string } {
  const folder = generated("vision", ["--answer", answer], "", true);
  return { modelPath: folder, modelFile: "qwen3vl-test.gguf", mmprojFile: "mmproj-qwen3vl-test.gguf" };
}

/** A JPEG screenshot in Base64. */
export function screenshot(width: number, height: number): string {
  return readFileSync(generated("jpeg", [String(width), String(height)], ".jpg")).toString("base64");
}

/** Resolves with the first log line from now on that matches. */
export function logLine(sidecar: Sidecar, pattern: RegExp): Promise<string> {
  return new Promise((resolve) => {
    const onLog = (line: string) => {
      if (!pattern.test(line)) return;
      sidecar.off("log", onLog);
      resolve(line);
    };
    sidecar.on("log", onLog);
  });
}

/** One model thread a sidecar: the test files run at once, and engines whose threads outnumber the cores slow down many times over. */
export const SETTINGS: Record<string, string> = { SIDECARS_THREADS: "1" };
