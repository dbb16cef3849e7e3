// Cancels through the client on a model that never stops: an abort while the answer is
// generated, timeouts of a running and of a waiting request, and a cancel that reaches the
// sidecar behind thousands of requests (the client keeps its own queue below the sidecar's
// read-ahead bound). Each waits for the phase it needs by its progress or log line.
import { test } from "node:test";
import * as assert from "node:assert/strict";

import { BrainSidecar, CancelledError, TimeoutError, type Progress } from "../src";
import { BRAIN, SETTINGS, logLine, textModel } from "./support";

const ENDLESS = "Let me think about the page again. ";
// An answer far longer than any test waits for: it would take many seconds to generate.
const LONG = { page_text: "A job page", system_prompt: "Extract the title.", max_tokens: 8000 };

async function endlessBrain(): Promise<BrainSidecar> {
  const brain = await BrainSidecar.spawn({ binary: BRAIN, ...textModel(ENDLESS, true), settings: SETTINGS });
  await brain.health();
  return brain;
}

// A signal aborted once the call's progress reports the answer phase.
function abortInAnswer(): { signal: AbortSignal; onProgress: (p: Progress) => void } {
  const controller = new AbortController();
  return {
    signal: controller.signal,
    onProgress: (p) => {
      if (p.kind === "report" && p.message === "answer") controller.abort();
    },
  };
}

test("an abort cancels the running request in the sidecar and rejects with a CancelledError", { timeout: 240000 }, async () => {
  const brain = await endlessBrain();
  try {
    const stopped = logLine(brain, /^\[sidecar\] Brain run_prompt cancelled after [0-9.]+s \| tokens: /);
    await assert.rejects(brain.runPrompt(LONG, abortInAnswer()), (error: unknown) => {
      assert.ok(error instanceof CancelledError);
      assert.equal(error.reason, "aborted");
      assert.ok(!(error instanceof TimeoutError));
      return true;
    });
    await stopped;
    // The sidecar is free again: the next request is answered.
    assert.equal((await brain.health()).status, "ok");
  } finally {
    await brain.close();
  }
});

test("a timeout cancels the request in the sidecar, running or waiting", { timeout: 240000 }, async () => {
  const brain = await endlessBrain();
  try {
    // Running: the sidecar logs the cancelled call (or, had the cancel come before it began,
    // the request cancelled before it started).
    const running = logLine(brain, /^\[sidecar\] (Brain run_prompt cancelled after|Request 2 cancelled before it started)/);
    await assert.rejects(brain.runPrompt(LONG, { timeoutMs: 300 }), (error: unknown) => {
      assert.ok(error instanceof TimeoutError);
      assert.equal(error.reason, "timeout");
      assert.equal(error.timeoutMs, 300);
      return true;
    });
    await running;

    // Waiting behind a running request: withdrawn by the sidecar at once.
    const controller = new AbortController();
    let begun!: () => void;
    const answering = new Promise<void>((resolve) => (begun = resolve));
    const runningCall = brain.runPrompt(LONG, {
      signal: controller.signal,
      onProgress: (p) => {
        if (p.kind === "report" && p.message === "answer") begun();
      },
    });
    await answering;
    const withdrawn = logLine(brain, /^\[sidecar\] Request 4 cancelled before it started$/);
    const waiting = brain.scoreJob({ job: { title: "SRE" }, profile: "p", system_prompt: "s" }, { timeoutMs: 1 });
    await assert.rejects(waiting, TimeoutError);
    await withdrawn;
    controller.abort();
    await assert.rejects(runningCall, CancelledError);
    assert.equal((await brain.health()).status, "ok");
  } finally {
    await brain.close();
  }
});

test("a cancel reaches the sidecar behind more requests than it reads ahead", { timeout: 240000 }, async () => {
  const brain = await endlessBrain();
  try {
    const stopped = logLine(brain, /^\[sidecar\] Brain run_prompt cancelled after /);
    const running = brain.runPrompt(LONG, abortInAnswer());
    // 6,000 requests behind it: past the sidecar's 4,096 lines, had they all been written then.
    const waiting = Array.from({ length: 6000 }, () => brain.health());
    await assert.rejects(running, CancelledError);
    await stopped;
    // None of those behind it is lost.
    const answers = await Promise.all(waiting);
    assert.equal(answers.filter((answer) => answer.status === "ok").length, 6000);
  } finally {
    await brain.close();
  }
});
