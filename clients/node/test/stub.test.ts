// Both sidecars in stub mode through the client: every method typed, parameter errors, progress
// without a model, pipelined calls, closing.
import { test } from "node:test";
import * as assert from "node:assert/strict";

import { BrainSidecar, ClosedError, RpcError, VisionSidecar, type Progress } from "../src";
import { BRAIN, VISION, logLine } from "./support";

test("brain-sidecar in stub mode answers every method", async () => {
  const brain = await BrainSidecar.spawn({ binary: BRAIN });
  assert.deepEqual(await brain.health(), { status: "ok", model: "brain (stubbed)", model_path: null });
  const stub = "Brain model not loaded (stub mode)";
  const [decision, score, cv, prompt] = await Promise.all([
    brain.decideAction({ page_elements: "[0] button 'Apply'", task: "Apply", system_prompt: "s" }),
    brain.scoreJob({ job: { title: "SRE" }, profile: "p", system_prompt: "s" }),
    brain.analyzeCv({ cv_text: "cv", system_prompt: "s" }),
    brain.runPrompt({ page_text: "x", system_prompt: "s" }),
  ]);
  assert.deepEqual(decision, { action: "need_vision", reason: stub, stub: true });
  assert.deepEqual(score, { score: 0, reason: stub });
  assert.deepEqual(cv, { summary: "", auto_fill_rules: [] });
  assert.deepEqual(prompt, { result: {} });
  await assert.rejects(brain.decideAction({ page_elements: "p", task: "", system_prompt: "s" }), (error: unknown) => {
    assert.ok(error instanceof RpcError);
    assert.equal(error.code, -32602);
    assert.equal(error.rpcMessage, "Missing 'task' parameter");
    return true;
  });
  await assert.rejects(brain.request("no_such"), { code: -32601, rpcMessage: "Unknown method: no_such" });
  const shutdown = logLine(brain, /^\[sidecar\] Brain sidecar shutting down\.$/);
  assert.deepEqual(await brain.close(), { exitCode: 0, signal: null });
  await shutdown;
  await assert.rejects(brain.health(), ClosedError);
});

test("vision-sidecar in stub mode answers every method", async () => {
  const vision = await VisionSidecar.spawn({ binary: VISION });
  const params = { instruction: "Click Apply", screenshot_base64: "/9j/AA==", system_prompt: "s" };
  assert.deepEqual(await vision.health(), { status: "ok", model: "vision (stubbed)", model_path: null });
  const action = await vision.predictAction(params);
  assert.equal(action.action_type, "click");
  assert.deepEqual(action.coordinates, [0.5, 0.3]);
  assert.equal(action.stub, true);
  assert.equal((await vision.predictActionStateless(params)).thought, "Stub prediction \u2014 no model loaded.");
  assert.deepEqual(await vision.ground(params), { x: 0.5, y: 0.3, confidence: 0.0, stub: true });
  assert.deepEqual(await vision.reset(), { status: "ok" });
  await assert.rejects(vision.predictAction({ ...params, screenshot_base64: "" }), {
    code: -32602,
    rpcMessage: "Missing 'screenshot_base64' parameter",
  });
  assert.equal((await vision.close()).exitCode, 0);
});

test("a stub answer reports its progress, begin to end at 100, before the call resolves", async () => {
  const brain = await BrainSidecar.spawn({ binary: BRAIN });
  const vision = await VisionSidecar.spawn({ binary: VISION });
  const seen: Progress[] = [];
  let resolvedAfter = -1;
  const score = brain.scoreJob({ job: { title: "SRE" }, profile: "p", system_prompt: "s" }, { onProgress: (p) => seen.push(p) });
  await score.then(() => (resolvedAfter = seen.length));
  const expected: Progress[] = [
    { kind: "begin", title: "score_job", cancellable: true, percentage: 0 },
    { kind: "report", percentage: 100, message: "answer" },
    { kind: "end" },
  ];
  assert.deepEqual(seen, expected);
  assert.equal(resolvedAfter, 3);
  const visionSeen: Progress[] = [];
  await vision.ground(
    { instruction: "i", screenshot_base64: "x", system_prompt: "s" },
    { onProgress: (p) => visionSeen.push(p) },
  );
  assert.deepEqual(visionSeen.map((p) => p.kind), ["begin", "report", "end"]);
  // health never reaches a model: no progress, and the call still resolves.
  const none: Progress[] = [];
  await brain.health({ onProgress: (p) => none.push(p) });
  assert.deepEqual(none, []);
  await Promise.all([brain.close(), vision.close()]);
});

test("many calls at once are answered each by its own id", async () => {
  const brain = await BrainSidecar.spawn({ binary: BRAIN });
  const tasks = Array.from({ length: 300 }, (_, i) => `task ${i} \u2014 caf\u00e9`);
  const logs: string[] = [];
  brain.on("log", (line: string) => logs.push(line));
  const answers = await Promise.all(
    tasks.map((task, i) =>
      i % 3 === 0 ? brain.health() : brain.decideAction({ page_elements: "p", task, system_prompt: "s" }),
    ),
  );
  answers.forEach((answer, i) => {
    if (i % 3 === 0) assert.equal((answer as { model: string }).model, "brain (stubbed)");
    else assert.equal((answer as { action: string }).action, "need_vision");
  });
  await brain.close();
  const stubLines = logs.filter((line) => line.startsWith("[sidecar] [STUB] decide_action: task='task "));
  assert.equal(stubLines.length, 200);
  assert.ok(stubLines.includes("[sidecar] [STUB] decide_action: task='task 299 \u2014 caf\u00e9' \u2192 mock need_vision"));
});

test("an aborted signal is refused before anything is written", async () => {
  const brain = await BrainSidecar.spawn({ binary: BRAIN });
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(brain.health({ signal: controller.signal }), { name: "CancelledError", reason: "aborted" });
  assert.equal((await brain.health()).status, "ok");
  await brain.close();
});
