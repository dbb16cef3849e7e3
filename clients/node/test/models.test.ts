// Both sidecars on generated models (make-test-models) through the client: model answers with
// their types, the number words read as numbers, progress from begin to 100 and end.
import { test } from "node:test";
import * as assert from "node:assert/strict";

import { BrainSidecar, VisionSidecar, type Progress } from "../src";
import { BRAIN, SETTINGS, VISION, screenshot, textModel, visionModels } from "./support";

const DECISION = '{"action": "click", "params": {"index": 1}, "confidence": NaN, "range": [Infinity, -Infinity]}';
const VISION_ANSWER =
  '<thinking>The "Apply" button is visible.</thinking>\n<tool_call>\n' +
  '{"name": "mobile_use", "arguments": {"action": "click", "coordinate": [500, 300]}}\n</tool_call>';

// The notifications of one call: begin, reports that never go back and end at 100, end.
function checkProgress(seen: Progress[], title: string): string[] {
  assert.deepEqual(seen[0], { kind: "begin", title, cancellable: true, percentage: 0 });
  assert.deepEqual(seen[seen.length - 1], { kind: "end" });
  const reports = seen.slice(1, -1);
  assert.ok(reports.length >= 2, JSON.stringify(seen));
  let last = 0;
  const phases: string[] = [];
  for (const report of reports) {
    assert.equal(report.kind, "report");
    if (report.kind !== "report") continue;
    assert.ok(report.percentage >= last && report.percentage <= 100, JSON.stringify(seen));
    last = report.percentage;
    if (phases[phases.length - 1] !== report.message) phases.push(report.message);
  }
  assert.equal(last, 100, "the last report says 100");
  return phases;
}

test("brain-sidecar on a model: the answer, its number words, its progress", async () => {
  const model = textModel(DECISION);
  const brain = await BrainSidecar.spawn({ binary: BRAIN, ...model, settings: SETTINGS });
  try {
    assert.deepEqual(await brain.health(), { status: "ok", model: "brain", model_path: model.modelPath });
    const seen: Progress[] = [];
    let progressAtResult = -1;
    const params = { page_elements: "[1] button 'Submit'", task: "Apply", system_prompt: "Choose the next action." };
    const decision = await brain.decideAction(params, { onProgress: (p) => seen.push(p) });
    progressAtResult = seen.length;
    assert.deepEqual(decision, {
      action: "click",
      params: { index: 1 },
      confidence: NaN,
      range: [Infinity, -Infinity],
      stub: false,
    });
    assert.equal(progressAtResult, seen.length);
    assert.deepEqual(checkProgress(seen, "decide_action"), ["prompt", "answer"]);
    // The same request without a callback: no progress asked for, the same answer.
    assert.deepEqual(await brain.decideAction(params), decision);
  } finally {
    await brain.close();
  }
});

test("SIDECARS_NON_FINITE=null: the numbers a strict parser would refuse come as null", async () => {
  const brain = await BrainSidecar.spawn({
    binary: BRAIN,
    ...textModel(DECISION),
    settings: { ...SETTINGS, SIDECARS_NON_FINITE: "null" },
  });
  try {
    const decision = await brain.decideAction({ page_elements: "p", task: "t", system_prompt: "s" });
    assert.deepEqual(decision, { action: "click", params: { index: 1 }, confidence: null, range: [null, null], stub: false });
  } finally {
    await brain.close();
  }
});

test("vision-sidecar on a model: predictions, grounding, the image encoder's progress", async () => {
  const vision = await VisionSidecar.spawn({ binary: VISION, ...visionModels(VISION_ANSWER), settings: SETTINGS });
  try {
    assert.equal((await vision.health()).model, "vision");
    const params = { instruction: "Click Apply", screenshot_base64: screenshot(160, 128), system_prompt: "You are a GUI agent." };
    const seen: Progress[] = [];
    const action = await vision.predictAction(params, { onProgress: (p) => seen.push(p) });
    assert.deepEqual(action, {
      thought: 'The "Apply" button is visible.',
      action_type: "click",
      coordinates: [500 / 999, 300 / 999],
      action_params: {},
      raw_response: VISION_ANSWER.slice(0, VISION_ANSWER.indexOf("</tool_call>")),
      stub: false,
    });
    assert.deepEqual(checkProgress(seen, "predict_action"), ["prompt", "image encoder", "prompt", "answer"]);
    assert.deepEqual(await vision.ground(params), { x: 500 / 999, y: 300 / 999, confidence: 1.0, stub: false });
    assert.deepEqual(await vision.reset(), { status: "ok" });
    await assert.rejects(vision.predictActionStateless({ ...params, screenshot_base64: "not base64!" }), {
      name: "RpcError",
      code: -32603,
    });
  } finally {
    await vision.close();
  }
});
