// The sidecar as a process under the client: a crash rejects every pending call with the exit
// status and the last log lines, and restart brings it back; a start that fails; close's
// bounded wait and signal; hostile lines on standard output reported, never a crash; a log
// that nobody listens to still drained.
import { test } from "node:test";
import * as assert from "node:assert/strict";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import * as path from "node:path";

import { BrainSidecar, SidecarExitError, type ExitStatus, type ProtocolProblem } from "../src";
import { BRAIN, SETTINGS, logLine, textModel } from "./support";

const ENDLESS = "Let me think about the page again. ";
const LONG = { page_text: "A job page", system_prompt: "Extract the title.", max_tokens: 8000 };

// Resolves once the call's progress reports the answer phase.
function answering(): { begun: Promise<void>; onProgress: (p: { kind: string; message?: string }) => void } {
  let begun!: () => void;
  const promise = new Promise<void>((resolve) => (begun = resolve));
  return { begun: promise, onProgress: (p) => p.kind === "report" && p.message === "answer" && begun() };
}

test("a crash rejects every pending call with the exit status and the log; restart serves again", { timeout: 240000 }, async () => {
  const brain = await BrainSidecar.spawn({ binary: BRAIN, ...textModel(ENDLESS, true), settings: SETTINGS });
  try {
    await brain.health();
    const phase = answering();
    const running = brain.runPrompt(LONG, { onProgress: phase.onProgress });
    const behind = brain.health();
    await phase.begun;
    const exited = new Promise<ExitStatus>((resolve) => brain.once("exit", resolve));
    process.kill(brain.pid!, "SIGKILL");
    for (const call of [running, behind]) {
      await assert.rejects(call, (error: unknown) => {
        assert.ok(error instanceof SidecarExitError);
        assert.equal(error.signal, "SIGKILL");
        assert.equal(error.exitCode, null);
        assert.ok(error.logTail.includes("[sidecar] Waiting for requests..."), error.message);
        assert.match(error.message, /^the sidecar was ended by SIGKILL; its last log lines:\n/);
        return true;
      });
    }
    assert.deepEqual(await exited, { exitCode: null, signal: "SIGKILL" });
    // A call after the crash fails at once, the same way.
    await assert.rejects(brain.health(), SidecarExitError);
    await brain.restart();
    assert.equal((await brain.health()).model, "brain");
  } finally {
    await brain.close();
  }
});

test("a start that fails: the exit status and the report line; a binary that is not there", async () => {
  const brain = await BrainSidecar.spawn({ binary: BRAIN, modelPath: "/nonexistent-models", modelFile: "m.gguf" });
  await assert.rejects(brain.health(), (error: unknown) => {
    assert.ok(error instanceof SidecarExitError);
    assert.equal(error.exitCode, 1);
    assert.equal(
      error.logTail[error.logTail.length - 1],
      "brain-sidecar: failed to load the model: Model file not found: /nonexistent-models/m.gguf",
    );
    return true;
  });
  assert.deepEqual(await brain.waitForExit(), { exitCode: 1, signal: null });
  await assert.rejects(BrainSidecar.spawn({ binary: path.join(tmpdir(), "no-such-sidecar") }), (error: unknown) => {
    assert.ok(error instanceof SidecarExitError);
    assert.equal((error.spawnError as NodeJS.ErrnoException | undefined)?.code, "ENOENT");
    return true;
  });
});

test("close waits a bounded time, then signals a sidecar still at work", { timeout: 240000 }, async () => {
  const brain = await BrainSidecar.spawn({ binary: BRAIN, ...textModel(ENDLESS, true), settings: SETTINGS });
  await brain.health();
  const phase = answering();
  const running = brain.runPrompt(LONG, { onProgress: phase.onProgress });
  await phase.begun;
  assert.deepEqual(await brain.close({ timeoutMs: 50 }), { exitCode: null, signal: "SIGTERM" });
  await assert.rejects(running, { name: "SidecarExitError", signal: "SIGTERM" });
});

test("hostile lines on standard output are reported and the calls go on", async () => {
  // The real sidecar behind a wrapper that writes foreign lines first.
  const folder = mkdtempSync(path.join(tmpdir(), "sidecar-client-"));
  const wrapper = path.join(folder, "noisy-sidecar");
  const noise = [
    "not json at all",
    '{"jsonrpc": "2.0", "id": 999, "result": {}}',
    '{"jsonrpc": "2.0", "id": "1", "result": {}}',
    "[1, 2]",
    '{"jsonrpc": "2.0", "method": "$/progress", "params": {"token": 77, "value": {"kind": "begin"}}}',
    '{"jsonrpc": "2.0", "method": "elsewhere"}',
    "{\"half\": ",
    "",
  ];
  writeFileSync(wrapper, `#!/bin/sh\nprintf '%s\\n' ${noise.map((l) => `'${l}'`).join(" ")}\nexec '${BRAIN}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  try {
    const brain = await BrainSidecar.spawn({ binary: wrapper });
    const problems: ProtocolProblem[] = [];
    brain.on("protocol", (problem: ProtocolProblem) => problems.push(problem));
    const ready = logLine(brain, /^\[sidecar\] Waiting for requests\.\.\.$/);
    await ready;
    assert.equal((await brain.health()).status, "ok");
    assert.deepEqual(
      problems.map((p) => p.line),
      noise,
    );
    assert.match(problems[0]!.reason, /^not JSON: /);
    assert.equal(problems[1]!.reason, "no pending call has this id");
    assert.equal(problems[3]!.reason, "not a JSON object");
    assert.equal(problems[4]!.reason, "progress of no pending call");
    assert.equal((await brain.close()).exitCode, 0);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test("the log is drained whether or not anyone listens", async () => {
  const brain = await BrainSidecar.spawn({ binary: BRAIN });
  // Each call logs a line of some 10 kB, 2 MB in all: more than the pipe and the sidecar's
  // 1 MB backlog hold, so that lines would be dropped were the log not read. Nobody listens to
  // "log".
  const task = "x".repeat(10000);
  for (let i = 0; i < 200; ++i) {
    assert.equal((await brain.decideAction({ page_elements: "p", task: `${i} ${task}`, system_prompt: "s" })).stub, true);
  }
  await brain.close();
  const tail = brain.logTail;
  assert.deepEqual(tail.filter((line) => line.includes("log lines dropped")), []);
  assert.equal(tail.length, 50);
  assert.ok(tail[tail.length - 2]!.startsWith("[sidecar] [STUB] decide_action: task='199 xxx"));
  assert.equal(tail[tail.length - 1], "[sidecar] Brain sidecar shutting down.");
});
