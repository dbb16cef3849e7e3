// vision-sidecar as a process on a generated qwen3vl model and projector (real llama.cpp, a
// real JPEG, real pipes): a scripted tool call cut by the stop string and parsed, repeated
// predictions turning into a stuck loop, the stateless and ground methods, a failing model
// call, reset, a model that thinks without end, which drives the retry, one screenshot
// encoded once for several requests, and a projector refused at load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/generated_models.h"
#include "shared/text/json.h"
#include "shared/text/render.h"
#include "shared/text/unicode.h"
#include "stuck_hints.h"
#include "support/base64.h"
#include "support/environment.h"
#include "support/progress.h"
#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

using sidecar::JsonValue;
using ::testing::ElementsAreArray;
using testsupport::lines_of;
using testsupport::run_process;
using testsupport::VISION;
using testsupport::cut200;

const std::string ANSWER =
    "<thinking>The \"Apply\" button is\nvisible \u2014 click it.</thinking>\n<tool_call>\n"
    "{\"name\": \"mobile_use\", \"arguments\": {\"action\": \"click\", \"coordinate\": [500, 300]}}\n</tool_call>\n"
    "Done.";
// What the model answers with the stop string: everything before it.
const std::string CONTENT = ANSWER.substr(0, ANSWER.find("</tool_call>"));

const std::string ENDLESS = "<thinking>Let me look at the form once more. ";

std::string screenshot(int width, int height) {
  return testsupport::base64(testsupport::file_bytes(sidecar::generated::jpeg_image(width, height)));
}

struct Served {
  std::vector<std::string> out;
  std::vector<std::string> log;
  int status;
};

Served serve(const std::string& folder, const std::string& input) {
  const auto result = run_process(VISION, testsupport::vision_args(folder), input, 900);
  EXPECT_FALSE(result.timed_out);
  return {lines_of(result.out), testsupport::log_lines_of(result.err), result.status};
}

// A request line for a prediction method.
std::string request(int id, const std::string& method, const std::string& image, const std::string& extra = "") {
  return "{\"id\": " + std::to_string(id) + ", \"method\": \"" + method +
         "\", \"params\": {\"instruction\": \"Apply for the job\", \"screenshot_base64\": \"" + image +
         "\", \"system_prompt\": \"You are a GUI agent.\"" + extra + "}}\n";
}

// A log line with its seconds and token counts replaced, so that it compares exactly.
std::string untimed(const std::string& line) {
  static const std::regex TIMING = testsupport::timing_line("Inference|Stateless inference");
  return testsupport::untimed(line, TIMING);
}

std::string stuck_line(int repeats, const std::string& temperature, const std::string& hint) {
  return "[sidecar] Stuck loop detected! repeats=" + std::to_string(repeats) + ", temp=" + temperature +
         ", hint: " + std::string(sidecar::first_chars(hint, 80)) + "...";
}

TEST(VisionEngineProcess, PredictsFromTheModelAndDetectsAStuckLoop) {
  const std::string folder = sidecar::generated::vision_models(ANSWER);
  const std::string image = screenshot(160, 128);
  const std::string input = request(1, "predict_action", image) +
                            request(2, "predict_action_stateless", image, ", \"context_hint\": \"Only this field.\"") +
                            request(3, "predict_action", image) +
                            request(4, "predict_action", image, ", \"context_hint\": \"Form is open.\"") +
                            request(5, "ground", image) + request(6, "predict_action", "not base64!") +
                            "{\"id\": 7, \"method\": \"reset\"}\n" + request(8, "predict_action", image) +
                            "{\"id\": 9, \"method\": \"health\"}\n";
  const Served run = serve(folder, input);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.size(), 9u) << testing::PrintToString(run.log);

  const std::string record =
      R"({"thought": "The \"Apply\" button is visible \u2014 click it.", "action_type": "click", )"
      R"("coordinates": [0.5005005005005005, 0.3003003003003003], "action_params": {}, "raw_response": )" +
      sidecar::write_json(JsonValue(CONTENT)) + R"(, "stub": false})";
  for (int id : {1, 2, 3, 4, 8}) {
    EXPECT_EQ(run.out[id - 1], R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) + R"(, "result": )" + record + "}");
  }
  EXPECT_EQ(run.out[4], R"({"jsonrpc": "2.0", "id": 5, "result": {"x": 0.5005005005005005, "y": 0.3003003003003003, )"
                        R"("confidence": 1.0, "stub": false}})");
  const JsonValue failed = sidecar::parse_json(run.out[5]);
  ASSERT_TRUE(failed.get("error")) << run.out[5];
  EXPECT_EQ(*failed.get("error")->get("code"), JsonValue(-32603));
  const std::string error = failed.get("error")->get("message")->as_string();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(run.out[6], R"({"jsonrpc": "2.0", "id": 7, "result": {"status": "ok"}})");
  EXPECT_EQ(run.out[8], R"({"jsonrpc": "2.0", "id": 9, "result": {"status": "ok", "model": "vision", "model_path": )" +
                            sidecar::write_json(JsonValue(folder)) + "}}");

  const std::string warning = vision_test::warning_hint("click at (0.501, 0.300)");
  const std::string critical = vision_test::critical_hint("click at (0.501, 0.300)", 3);
  const std::string critical4 = vision_test::critical_hint("click at (0.501, 0.300)", 4);
  const std::string response = "[sidecar] Model response: " + cut200(CONTENT);
  const std::string coordinates = "[sidecar] Coordinates: raw=(500,300)/999 \u2192 norm=(0.501,0.300)";
  auto inference = [](int actions) {
    return "[sidecar] Inference: <t>s | tokens: <n>p+<n>c | actions=" + std::to_string(actions) + " | finish=stop";
  };
  std::vector<std::string> log;
  for (const std::string& line : run.log) log.push_back(untimed(line));
  EXPECT_THAT(log, ElementsAreArray({
                       std::string("[sidecar] Vision sidecar starting (stdio JSON-RPC)..."),
                       "[sidecar] Model path set to: " + folder,
                       std::string("[sidecar] Model loaded successfully"),
                       std::string("[sidecar] Waiting for requests..."),
                       // 1
                       std::string("[sidecar] Sending screenshot to model (actions=0, stuck=False, hint=no)"),
                       inference(0),
                       response,
                       coordinates,
                       // 2: stateless
                       std::string("[sidecar] Stateless inference: <t>s | tokens: <n>p+<n>c"),
                       "[sidecar] Stateless response: " + cut200(CONTENT),
                       coordinates,
                       // 3
                       std::string("[sidecar] Sending screenshot to model (actions=1, stuck=False, hint=no)"),
                       inference(1),
                       response,
                       coordinates,
                       // 4: A, A
                       stuck_line(2, "0.3", warning),
                       std::string("[sidecar] Context hint: Form is open."),
                       std::string("[sidecar] Sending screenshot to model (actions=2, stuck=True, hint=yes)"),
                       inference(2),
                       response,
                       coordinates,
                       // 5: A, A, A
                       stuck_line(3, "0.44999999999999996", critical),
                       std::string("[sidecar] Sending screenshot to model (actions=3, stuck=True, hint=yes)"),
                       inference(3),
                       response,
                       coordinates,
                       // 6: the model fails on the screenshot; nothing is recorded
                       stuck_line(4, "0.6", critical4),
                       std::string("[sidecar] Sending screenshot to model (actions=4, stuck=True, hint=yes)"),
                       "[sidecar] Error: " + error,
                       // 7, 8
                       std::string("[sidecar] Action history cleared"),
                       std::string("[sidecar] Sending screenshot to model (actions=0, stuck=False, hint=no)"),
                       inference(0),
                       response,
                       coordinates,
                       std::string("[sidecar] Vision sidecar shutting down."),
                   }));
}

// A Q4_K_M language model, as real model files are: the quantized kernels of the CPU run
// inside the process, and the prediction is the one of the F16 model.
TEST(VisionEngineProcess, PredictsOnAQuantizedModel) {
  const std::string folder = sidecar::generated::vision_models(ANSWER, /*quantized=*/true);
  const Served run = serve(folder, request(1, "predict_action_stateless", screenshot(160, 128)));
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.size(), 1u) << testing::PrintToString(run.log);
  EXPECT_EQ(run.out[0],
            R"({"jsonrpc": "2.0", "id": 1, "result": {"thought": "The \"Apply\" button is visible \u2014 click it.", )"
            R"("action_type": "click", "coordinates": [0.5005005005005005, 0.3003003003003003], "action_params": {}, )"
            R"("raw_response": )" +
                sidecar::write_json(JsonValue(CONTENT)) + R"(, "stub": false}})");
}

TEST(VisionEngineProcess, EndlessThinkingIsRetriedOnceThenTheParserFails) {
  const std::string endless_folder = sidecar::generated::generated(
      "vision", "--answer " + sidecar::generated::_shell_quote(ENDLESS) + " --endless", "");
  const std::string image = screenshot(64, 64);
  const Served run =
      serve(endless_folder, request(1, "predict_action", image) + request(2, "predict_action_stateless", image));
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.size(), 2u);
  std::string repeated;
  while (repeated.size() < 16384) repeated += ENDLESS;

  auto message_of = [](const std::string& line) {
    const JsonValue response = sidecar::parse_json(line);
    EXPECT_TRUE(response.get("error")) << line;
    if (!response.get("error")) return std::string();
    EXPECT_EQ(*response.get("error")->get("code"), JsonValue(-32602));
    return response.get("error")->get("message")->as_string();
  };
  // The message quotes the whole text of the last call: the retry's 256 tokens.
  const std::string head = "Could not find tool_call JSON in: '";
  const std::string retry_message = message_of(run.out[0]);
  ASSERT_TRUE(retry_message.starts_with(head) && retry_message.ends_with("'")) << retry_message;
  const std::string retry_text = retry_message.substr(head.size(), retry_message.size() - head.size() - 1);
  EXPECT_TRUE(repeated.starts_with(retry_text));
  EXPECT_GT(retry_text.size(), 4 * ENDLESS.size());

  // The stateless call is never retried: its message quotes its own 512 tokens.
  const std::string stateless_message = message_of(run.out[1]);
  ASSERT_TRUE(stateless_message.starts_with(head)) << stateless_message;
  const std::string stateless_text = stateless_message.substr(head.size(), stateless_message.size() - head.size() - 1);
  EXPECT_TRUE(repeated.starts_with(stateless_text));
  EXPECT_GT(stateless_text.size(), retry_text.size());

  // Invalid-parameter failures log no "Error:" line.
  std::vector<std::string> log;
  for (const std::string& line : run.log) log.push_back(untimed(line));
  ASSERT_EQ(log.size(), 4u + 5 + 2 + 1) << testing::PrintToString(run.log);
  EXPECT_TRUE(std::regex_match(run.log[5], std::regex("\\[sidecar\\] Inference: [0-9]+\\.[0-9]{2}s \\| tokens: "
                                                      "[0-9]+p\\+1024c \\| actions=0 \\| finish=length")))
      << run.log[5];
  EXPECT_TRUE(std::regex_match(run.log[9], std::regex("\\[sidecar\\] Stateless inference: [0-9]+\\.[0-9]{2}s \\| "
                                                      "tokens: [0-9]+p\\+512c")))
      << run.log[9];
  const std::vector<std::string> first = {
      "[sidecar] Sending screenshot to model (actions=0, stuck=False, hint=no)",
      "[sidecar] Inference: <t>s | tokens: <n>p+<n>c | actions=0 | finish=length",
      "[sidecar] Model response: " + cut200(repeated),
      "[sidecar] Thinking spiral detected (hit max_tokens without tool_call). Retrying with temp=0.7...",
      "[sidecar] Retry response: " + cut200(retry_text),
  };
  std::vector<std::string> expected(log.begin(), log.begin() + 4);
  expected.insert(expected.end(), first.begin(), first.end());
  expected.push_back("[sidecar] Stateless inference: <t>s | tokens: <n>p+<n>c");
  expected.push_back("[sidecar] Stateless response: " + cut200(repeated));
  expected.push_back("[sidecar] Vision sidecar shutting down.");
  EXPECT_THAT(log, ElementsAreArray(expected));
}

// A prediction the host cancels while the answer is generated (its first "answer" report tells
// when): answered -32800 with its id, the sidecar serves on, and the history records nothing
// (the next prediction's prompt is the first one's, a prompt without an action history).
TEST(VisionEngineProcess, CancelledPredictionsAreAnsweredAndNotRecorded) {
  const std::string endless_folder = sidecar::generated::generated(
      "vision", "--answer " + sidecar::generated::_shell_quote(ENDLESS) + " --endless", "");
  const std::string image = screenshot(64, 64);
  // The prompt's log line (SIDECARS_LOG_PROMPT=1) is written once the prompt, screenshot
  // included, is evaluated, as the answer begins.
  const testsupport::ScopedVariable log_prompt("SIDECARS_LOG_PROMPT", "1");
  testsupport::LiveProcess vision(VISION, testsupport::vision_args(endless_folder));
  log_prompt.set(std::nullopt);
  ASSERT_TRUE(vision.send(R"({"id": 0, "method": "health"})"
                          "\n"));
  ASSERT_TRUE(vision.read_line(120'000).starts_with(R"({"jsonrpc": "2.0", "id": 0, "result": )"));
  for (int id : {1, 2}) {
    ASSERT_TRUE(vision.send(request(id, "predict_action", image, ", \"workDoneToken\": " + std::to_string(id))));
    ASSERT_TRUE(testsupport::wait_for_report(vision, "answer", 120'000));
    ASSERT_TRUE(vision.send(R"({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": )" +
                            std::to_string(id) + "}}\n"));
    EXPECT_EQ(testsupport::next_response(vision, 120'000),
              R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) +
                  R"(, "error": {"code": -32800, "message": "Request cancelled"}})");
  }
  EXPECT_EQ(vision.finish(), 0);
  const std::regex cancelled(R"(\[sidecar\] Inference cancelled after [0-9]+\.[0-9]{2}s \| tokens: )"
                             R"(([0-9]+)/([0-9]+)p\+([0-9]+)c\n)");
  std::vector<std::string> totals;
  const std::string& err = vision.err();
  for (auto it = std::sregex_iterator(err.begin(), err.end(), cancelled); it != std::sregex_iterator(); ++it) {
    totals.push_back((*it)[2]);
    EXPECT_EQ((*it)[1], (*it)[2]) << "cancelled in the answer, the whole prompt in the cache: " << err;
  }
  ASSERT_EQ(totals.size(), 2u) << err;
  EXPECT_EQ(totals[0], totals[1]) << err;
}

// A projector whose position embedding is F16 stops llama.cpp's encoder on an assertion as it
// warms up; the sidecar refuses it first, as a load failure: the report, status 1, no signal.
TEST(VisionEngineProcess, AProjectorTheEncoderCannotRunIsALoadFailure) {
  const std::string folder = sidecar::generated::generated(
      "vision", "--answer " + sidecar::generated::_shell_quote(ANSWER) + " --position-embd-type f16", "");
  const auto result = run_process(VISION, testsupport::vision_args(folder), "{\"id\": 1, \"method\": \"health\"}\n", 300);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(lines_of(result.err),
              ElementsAreArray({
                  std::string("[sidecar] Vision sidecar starting (stdio JSON-RPC)..."),
                  "[sidecar] Model path set to: " + folder,
                  "vision-sidecar: failed to load the model: the projector cannot be used: v.position_embd.weight is "
                  "F16, expected F32 (" +
                      folder + "/mmproj-qwen3vl-test.gguf)",
              }));
}

// One screenshot through a step, the next step, a stateless prediction and a grounding: the
// encoder runs for the first request only (SIDECARS_LOG_PROMPT's line gives its time), and the
// answers are those of fresh processes.
TEST(VisionEngineProcess, TheSameScreenshotIsEncodedOnceAndAnsweredAsByAFreshProcess) {
  const std::string folder = sidecar::generated::vision_models(ANSWER);
  const std::string image = screenshot(1280, 720);
  const testsupport::ScopedVariable log_prompt("SIDECARS_LOG_PROMPT", "1");
  const Served run = serve(folder, request(1, "predict_action", image) + request(2, "predict_action", image) +
                                       request(3, "predict_action_stateless", image) + request(4, "ground", image));
  const Served stateless = serve(folder, request(3, "predict_action_stateless", image));
  const Served ground = serve(folder, request(4, "ground", image));
  log_prompt.set(std::nullopt);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.size(), 4u) << testing::PrintToString(run.log);
  ASSERT_EQ(stateless.out.size(), 1u) << testing::PrintToString(stateless.log);
  ASSERT_EQ(ground.out.size(), 1u) << testing::PrintToString(ground.log);
  EXPECT_EQ(run.out[2], stateless.out[0]);
  EXPECT_EQ(run.out[3], ground.out[0]);
  EXPECT_EQ(run.out[1], std::regex_replace(run.out[0], std::regex(R"("id": 1)"), R"("id": 2)"));

  static const std::regex PROMPT(
      R"(^\[sidecar\] Prompt: ([0-9]+) tokens, ([0-9]+) reused, ([0-9]+) evaluated in [0-9]+\.[0-9]{3}s, )"
      R"(encoder ([0-9]+\.[0-9]{3})s, kept [0-9]+ in [0-9.]+s, restored [0-9]+ in .*$)");
  std::vector<std::string> encoder;
  std::vector<long> evaluated;
  std::smatch m;
  for (const std::string& line : run.log) {
    if (std::regex_match(line, m, PROMPT)) {
      evaluated.push_back(std::stol(m[3]));
      encoder.push_back(m[4]);
    }
  }
  ASSERT_EQ(encoder.size(), 4u) << testing::PrintToString(run.log);
  EXPECT_NE(encoder[0], "0.000");
  // Every later request evaluates the image again (the text before it changed), from the
  // encoding kept (a screenshot's cells are never among the kept prompts).
  for (size_t i = 1; i < encoder.size(); ++i) {
    EXPECT_EQ(encoder[i], "0.000") << "request " << i + 1;
    EXPECT_GT(evaluated[i], 20) << "request " << i + 1;
  }
  for (const Served* fresh : {&stateless, &ground}) {
    for (const std::string& line : fresh->log) {
      if (std::regex_match(line, m, PROMPT)) {
        EXPECT_NE(m[4], "0.000") << line;
      }
    }
  }
}

// Progress on request: a prediction whose params carry a workDoneToken (a text or an integer)
// gets "$/progress" notifications before its response (the encoder's phase when its screenshot
// is encoded), and the same response as without one; a token of another type is ignored.
TEST(VisionEngineProcess, ProgressIsReportedForATokenOfTheRightType) {
  const std::string folder = sidecar::generated::vision_models(ANSWER);
  const std::string image = screenshot(160, 128);
  struct Case {
    std::string token;  // JSON text; empty: none
    bool reported;
  };
  const std::vector<Case> cases = {{"\"step-1\"", true}, {"", false},     {"7", true},     {"-3", true},
                                   {"1.5", false},       {"true", false}, {"null", false}, {"[1]", false},
                                   {"{\"t\": 1}", false}, {"\"\"", true}};
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string extra = cases[i].token.empty() ? "" : ", \"workDoneToken\": " + cases[i].token;
    input += request(static_cast<int>(i + 1), "predict_action_stateless", image, extra);
  }
  const Served run = serve(folder, input);
  EXPECT_EQ(run.status, 0);

  // Every response is the first one's, with its own id.
  std::string first_response;
  size_t at = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    std::vector<std::string> lines;
    while (at < run.out.size()) {
      lines.push_back(run.out[at++]);
      if (!testsupport::is_progress(lines.back())) break;
    }
    ASSERT_FALSE(lines.empty()) << "request " << id;
    if (i == 0) first_response = lines.back();
    EXPECT_TRUE(first_response.starts_with(R"({"jsonrpc": "2.0", "id": 1, "result": {"thought": )")) << first_response;
    EXPECT_EQ(lines.back(), std::regex_replace(first_response, std::regex(R"(^\{"jsonrpc": "2.0", "id": 1,)"),
                                               R"({"jsonrpc": "2.0", "id": )" + id + ","));
    if (!cases[i].reported) {
      EXPECT_EQ(lines.size(), 1u) << "token " << cases[i].token;
      continue;
    }
    const auto phases =
        testsupport::expect_progress_sequence(lines, sidecar::parse_json(cases[i].token), "predict_action_stateless");
    // Only the first request encodes the screenshot; the others take its stored encoding.
    if (i == 0) {
      EXPECT_THAT(phases, ElementsAreArray({"prompt", "image encoder", "prompt", "answer"}));
    } else {
      EXPECT_THAT(phases, ElementsAreArray({"prompt", "answer"}));
    }
  }
  EXPECT_EQ(at, run.out.size());
}

}  // namespace
