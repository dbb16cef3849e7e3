// A host on the client: both sidecars, in stub mode or on models, with progress, a cancel and
// a timeout. No line of channel code.
//
//   node host.js BIN_DIR [BRAIN_MODEL.gguf VISION_MODEL_DIR SCREENSHOT.jpg]
//
// With the three model arguments the sidecars load models (VISION_MODEL_DIR holding
// qwen3vl-test.gguf and mmproj-qwen3vl-test.gguf, as make-test-models vision writes them);
// without them they run in stub mode. Exits with status 1 when anything goes wrong.
"use strict";
const path = require("node:path");
const { readFileSync } = require("node:fs");
const { BrainSidecar, VisionSidecar, CancelledError, TimeoutError } = require("job-sidecars-client");

async function main([binDir, brainModel, visionDir, screenshotFile]) {
  const models = brainModel !== undefined;
  const brain = await BrainSidecar.spawn({
    binary: path.join(binDir, "brain-sidecar"),
    ...(models && { modelPath: path.dirname(brainModel), modelFile: path.basename(brainModel) }),
    settings: { SIDECARS_THREADS: "1" },
  });
  const vision = await VisionSidecar.spawn({
    binary: path.join(binDir, "vision-sidecar"),
    ...(models && { modelPath: visionDir, modelFile: "qwen3vl-test.gguf", mmprojFile: "mmproj-qwen3vl-test.gguf" }),
    settings: { SIDECARS_THREADS: "1" },
  });
  brain.on("log", (line) => console.error(`brain: ${line}`));
  vision.on("log", (line) => console.error(`vision: ${line}`));
  try {
    console.log("brain:", (await brain.health()).model, "| vision:", (await vision.health()).model);

    const onProgress = (p) => p.kind === "report" && console.log(`  progress ${p.percentage}% (${p.message})`);
    const decision = await brain.decideAction(
      { page_elements: "[1] button 'Submit'", task: "Apply for the job", system_prompt: "Choose the next action." },
      { onProgress },
    );
    console.log("decide_action:", JSON.stringify(decision));

    const screenshot = models ? readFileSync(screenshotFile).toString("base64") : "/9j/AA==";
    const action = await vision.predictAction(
      { instruction: "Click Apply", screenshot_base64: screenshot, system_prompt: "You are a GUI agent." },
      { onProgress },
    );
    console.log("predict_action:", action.action_type, JSON.stringify(action.coordinates), "stub:", action.stub);

    // A cancel: the request is stopped in the sidecar as soon as the signal fires.
    const controller = new AbortController();
    const cancelled = brain.runPrompt({ page_text: "A job page", system_prompt: "Extract." }, { signal: controller.signal });
    controller.abort();
    await cancelled.then(
      () => { throw new Error("the aborted call resolved"); },
      (error) => { if (!(error instanceof CancelledError)) throw error; console.log("run_prompt: cancelled"); },
    );

    // A timeout: the same, after the given milliseconds (here behind a request that runs).
    const running = brain.scoreJob({ job: { title: "SRE" }, profile: "Go engineer", system_prompt: "Rate the match." });
    await brain.health({ timeoutMs: 0 }).then(
      () => console.log("health: answered within its timeout"),
      (error) => { if (!(error instanceof TimeoutError)) throw error; console.log("health: timed out"); },
    );
    console.log("score_job:", JSON.stringify(await running));
  } finally {
    const [b, v] = await Promise.all([brain.close(), vision.close()]);
    console.log("exit:", b.exitCode, v.exitCode);
  }
}

main(process.argv.slice(2)).catch((error) => {
  console.error(error);
  process.exit(1);
});
