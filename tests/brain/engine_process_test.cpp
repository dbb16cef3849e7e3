// brain-sidecar as a process on generated models (real llama.cpp, real pipes): the
// model-backed methods answered from a scripted answer, the run_prompt retry after a token
// limit, a failing model call, a model that never stops, which drives decide_action
// through its forced-JSON retry to the parse-error result, and a prompt that fills the
// context, whose retry would not fit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/generated_models.h"
#include "llama.h"
#include "shared/engine/llama/llama_chat_model.h"
#include "shared/text/json.h"
#include "shared/text/render.h"
#include "shared/text/unicode.h"
#include "support/device.h"
#include "support/engine_options.h"
#include "support/environment.h"
#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

using ::testing::ElementsAreArray;
using testsupport::lines_of;
using testsupport::run_process;
using testsupport::BRAIN;
using testsupport::brain_args;
using testsupport::cut200;

// What Qwen3 writes after "/no_think": an empty thinking block, then the object.
const std::string ANSWER =
    "<think>\n\n</think>\n\n"
    "{\"action\": \"click\", \"params\": {\"idx\": 3}, \"score\": 85, \"reason\": \"Good fit \u2014 Go\", "
    "\"summary\": \"Go engineer\", \"auto_fill_rules\": [{\"key\": \"Name\", \"value\": \"Jane\"}, {\"name\": \"x\"}]}";
// What the brain's model writes: its thinking switch is off (enable_thinking false), so Qwen3's
// template puts the empty thinking block at the end of the prompt, and the answer goes on after it.
const std::string ANSWERED = ANSWER.substr(std::string("<think>\n\n</think>\n\n").size());
const std::string OBJECT =
    R"({"action": "click", "params": {"idx": 3}, "score": 85, "reason": "Good fit \u2014 Go", )"
    R"("summary": "Go engineer", "auto_fill_rules": [{"key": "Name", "value": "Jane"}, {"name": "x"}]})";

// One request of each model-backed method.
const std::string FOUR_METHODS =
      R"({"id": 1, "method": "decide_action", "params": {"page_elements": "[3] button 'Apply'", "task": "Apply", "system_prompt": "Pick an action."}})"
      "\n"
      R"({"id": 2, "method": "score_job", "params": {"job": {"title": "SRE", "tags": ["go"]}, "profile": {"career_goal": "SRE"}, "system_prompt": "Rate."}})"
      "\n"
      R"({"id": 3, "method": "analyze_cv", "params": {"cv_text": "Jane, Go engineer", "system_prompt": "Extract."}})"
      "\n"
      R"({"id": 4, "method": "run_prompt", "params": {"page_text": "Job: SRE", "system_prompt": "Extract the job."}})"
      "\n";

const std::string ENDLESS = "Let me think about the page again. ";

struct Served {
  std::vector<std::string> out;
  std::vector<std::string> log;
  int status;
};

Served serve(const std::string& model_file, const std::string& input) {
  const auto result = run_process(BRAIN, brain_args(model_file), input, 900);
  EXPECT_FALSE(result.timed_out);
  return {lines_of(result.out), testsupport::log_lines_of(result.err), result.status};
}

// A log line with its seconds replaced, so that it compares exactly.
std::string untimed(const std::string& line) {
  static const std::regex TIMING =
      testsupport::timing_line("Brain inference|Score inference|CV analysis|Brain run_prompt");
  return testsupport::untimed(line, TIMING);
}

TEST(BrainEngineProcess, AnswersEveryMethodFromTheModel) {
  const std::string model = sidecar::generated::text_model(ANSWER);
  const std::string input = FOUR_METHODS +
      R"({"id": 5, "method": "run_prompt", "params": {"page_text": "Job: SRE", "system_prompt": "Extract.", "max_tokens": 3}})"
      "\n"
      R"({"id": 6, "method": "run_prompt", "params": {"page_text": "Job: SRE", "system_prompt": "Extract.", "max_tokens": 0}})"
      "\n"
      R"({"id": 7, "method": "health"})"
      "\n";
  const Served run = serve(model, input);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.size(), 7u);
  EXPECT_EQ(run.out[0],
            R"({"jsonrpc": "2.0", "id": 1, "result": )" + OBJECT.substr(0, OBJECT.size() - 1) + R"(, "stub": false}})");
  EXPECT_EQ(run.out[1], R"({"jsonrpc": "2.0", "id": 2, "result": {"score": 85.0, "reason": "Good fit \u2014 Go"}})");
  EXPECT_EQ(
      run.out[2],
      R"({"jsonrpc": "2.0", "id": 3, "result": {"summary": "Go engineer", "auto_fill_rules": [{"key": "Name", "value": "Jane"}]}})");
  EXPECT_EQ(run.out[3], R"({"jsonrpc": "2.0", "id": 4, "result": {"result": )" + OBJECT + "}}");
  // Cut after 3 tokens, the answer holds the beginning of its object: no retry, an empty result.
  EXPECT_TRUE(run.out[4].starts_with(R"({"jsonrpc": "2.0", "id": 5, "result": {"result": {}, "error": )")) << run.out[4];
  const auto failed = sidecar::parse_json(run.out[5]);
  ASSERT_TRUE(failed.get("error")) << run.out[5];
  EXPECT_EQ(*failed.get("error")->get("code"), sidecar::JsonValue(-32603));
  const std::string error = failed.get("error")->get("message")->as_string();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(run.out[6], R"({"jsonrpc": "2.0", "id": 7, "result": {"status": "ok", "model": "brain", "model_path": )" +
                            sidecar::write_json(std::filesystem::path(model).parent_path().string()) + "}}");

  // The log, timings and token counts aside. The run_prompt cut at 3 tokens holds a brace and
  // is not retried.
  std::vector<std::string> log;
  for (const std::string& line : run.log) log.push_back(untimed(line));
  const std::string quoted = cut200(ANSWERED);
  std::vector<std::string> expected = {
      "[sidecar] Brain sidecar starting (stdio JSON-RPC)...",
      "[sidecar] Model path set to: " + std::filesystem::path(model).parent_path().string(),
      "[sidecar] Brain model loaded successfully",
      "[sidecar] Waiting for requests...",
      "[sidecar] Brain inference: <t>s | tokens: <n>p+<n>c | finish=stop",
      "[sidecar] Brain response: " + quoted,
      "[sidecar] Score inference: <t>s | tokens: <n>p+<n>c",
      "[sidecar] Score response: " + quoted,
      "[sidecar] CV analysis: <t>s | tokens: <n>p+<n>c",
      "[sidecar] CV analysis response: " + sidecar::quote_text(ANSWERED),
      "[sidecar] Brain run_prompt: <t>s | tokens: <n>p+<n>c | finish=stop",
      "[sidecar] Brain run_prompt response: " + sidecar::quote_text(sidecar::first_chars(ANSWERED, 200)) + "...",
      "[sidecar] Brain run_prompt: <t>s | tokens: <n>p+<n>c | finish=length",
      "<cut answer>",
      "<parse failure>",
      "[sidecar] Error: " + error,
      "[sidecar] Brain sidecar shutting down.",
  };
  ASSERT_EQ(log.size(), expected.size()) << run.status;
  // The answer cut after 3 tokens is a beginning of the object.
  const std::string cut_prefix = "[sidecar] Brain run_prompt response: '";
  ASSERT_TRUE(log[13].starts_with(cut_prefix) && log[13].ends_with("'...")) << log[13];
  const std::string cut = log[13].substr(cut_prefix.size(), log[13].size() - cut_prefix.size() - 4);
  EXPECT_FALSE(cut.empty());
  EXPECT_TRUE(sidecar::quote_text(ANSWERED).substr(1).starts_with(cut)) << cut;
  expected[13] = log[13];
  EXPECT_TRUE(log[14].starts_with("[sidecar] Failed to parse run_prompt output: ")) << log[14];
  expected[14] = log[14];
  EXPECT_THAT(log, ElementsAreArray(expected));
}

// Q4_K_M models, as every real model file is: the quantized matrix kernels of the CPU (AVX2,
// AVX-512, and once AMX, which crashed on these tensors) run inside the sidecar process. The
// scripted model still answers its script; the random-weight model answers something.
// A model's answer holding NaN or an infinity: its result carries the bare words by default,
// and null with SIDECARS_NON_FINITE=null (for hosts whose JSON parser refuses the words).
TEST(BrainEngineProcess, NonFiniteNumbersOfAnAnswer) {
  const std::string model =
      sidecar::generated::text_model("{\"action\": \"scroll\", \"by\": NaN, \"to\": [Infinity, -Infinity, 2.5]}");
  const std::string input =
      R"({"id": 1, "method": "decide_action", "params": {"page_elements": "p", "task": "t", "system_prompt": "s"}})"
      "\n";
  struct Case {
    std::optional<std::string> setting;
    std::string result;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"action": "scroll", "by": NaN, "to": [Infinity, -Infinity, 2.5], "stub": false})"},
      {"null", R"({"action": "scroll", "by": null, "to": [null, null, 2.5], "stub": false})"},
  };
  for (const Case& c : cases) {
    const testsupport::ScopedVariable setting("SIDECARS_NON_FINITE", c.setting);
    const Served run = serve(model, input);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.out.size(), 1u);
    EXPECT_EQ(run.out[0], R"({"jsonrpc": "2.0", "id": 1, "result": )" + c.result + "}") << c.setting.value_or("unset");
  }
}

TEST(BrainEngineProcess, AnswersOnQuantizedModels) {
  const std::string input =
      R"({"id": 1, "method": "decide_action", "params": {"page_elements": "[3] button 'Apply'", "task": "Apply", "system_prompt": "Pick an action."}})"
      "\n"
      R"({"id": 2, "method": "run_prompt", "params": {"page_text": "Job: SRE in Berlin", "system_prompt": "Extract the job.", "max_tokens": 16}})"
      "\n";
  const Served scripted = serve(sidecar::generated::text_model(ANSWER, false, /*quantized=*/true), input);
  EXPECT_EQ(scripted.status, 0);
  ASSERT_EQ(scripted.out.size(), 2u);
  EXPECT_EQ(scripted.out[0],
            R"({"jsonrpc": "2.0", "id": 1, "result": )" + OBJECT.substr(0, OBJECT.size() - 1) + R"(, "stub": false}})");

  const Served random = serve(sidecar::generated::random_model(), input);
  EXPECT_EQ(random.status, 0);
  ASSERT_EQ(random.out.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto response = sidecar::parse_json(random.out[i]);
    EXPECT_EQ(*response.get("id"), sidecar::JsonValue(static_cast<int64_t>(i + 1))) << random.out[i];
    EXPECT_TRUE(response.get("result") || response.get("error")) << random.out[i];
  }
}

// A warm answer is the answer of a fresh process, drafting on: on the random-weight model (where
// a different batch split would change the answer), a score_job (greedy, no retry) after another one sharing
// its system prompt, and its repeat, give exactly the response a fresh sidecar gives to it alone.
TEST(BrainEngineProcess, WarmAnswersEqualAFreshProcessAnswers) {
  std::string system = "Rate the job for the candidate.";
  for (int i = 0; i < 40; ++i) system += " Rule " + std::to_string(i) + ": weigh the title and the place.";
  auto request = [&](int id, const std::string& title) {
    return R"({"id": )" + std::to_string(id) + R"(, "method": "score_job", "params": {"job": {"title": ")" + title +
           R"(", "company": "Northwind", "location": "Berlin"}, "profile": "Backend engineer, Go, Berlin.", )" +
           R"("system_prompt": ")" + system + R"("}})" + "\n";
  };
  const std::string model = sidecar::generated::random_model();
  // With drafting on, as on a GPU: the sidecars inherit the variable.
  const testsupport::ScopedVariable drafting_on("SIDECARS_DRAFT", "on");
  const Served warm = serve(model, request(1, "Data Engineer") + request(2, "Senior Backend Engineer") +
                                       request(2, "Senior Backend Engineer"));
  const Served fresh = serve(model, request(2, "Senior Backend Engineer"));
  ASSERT_EQ(warm.out.size(), 3u);
  ASSERT_EQ(fresh.out.size(), 1u);
  EXPECT_EQ(warm.out[1], fresh.out[0]);
  EXPECT_EQ(warm.out[2], fresh.out[0]);
}

TEST(BrainEngineProcess, EndlessThinkingIsRetriedOnceThenNeedsVision) {
  const std::string model = sidecar::generated::text_model(ENDLESS, /*endless=*/true);
  const Served run = serve(
      model,
      R"({"id": 1, "method": "decide_action", "params": {"page_elements": "[0] link", "task": "Go on", "system_prompt": "Pick."}})"
      "\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.size(), 1u);
  std::string repeated;
  while (repeated.size() < 8192) repeated += ENDLESS;

  const auto response = sidecar::parse_json(run.out[0]);
  const sidecar::JsonValue* result = response.get("result");
  ASSERT_TRUE(result && result->is_object()) << run.out[0];
  ASSERT_EQ(result->as_object().size(), 3u);
  EXPECT_EQ(*result->get("action"), sidecar::JsonValue("need_vision"));
  EXPECT_EQ(*result->get("stub"), sidecar::JsonValue(false));
  // The reason quotes the whole text of the retry (256 tokens of the same thinking).
  const std::string reason = result->get("reason")->as_string();
  const std::string head = "Brain output parse error: No JSON object found in: '";
  ASSERT_TRUE(reason.starts_with(head) && reason.ends_with("'")) << reason;
  const std::string retry_text = reason.substr(head.size(), reason.size() - head.size() - 1);
  EXPECT_GT(retry_text.size(), 3 * ENDLESS.size());
  EXPECT_TRUE(repeated.starts_with(retry_text)) << retry_text;

  std::vector<std::string> log;
  for (const std::string& line : run.log) log.push_back(untimed(line));
  ASSERT_EQ(log.size(), 10u);
  EXPECT_TRUE(std::regex_match(run.log[4], std::regex("\\[sidecar\\] Brain inference: [0-9]+\\.[0-9]{2}s \\| tokens: "
                                                      "[0-9]+p\\+2048c \\| finish=length")))
      << run.log[4];
  EXPECT_THAT(std::vector<std::string>(log.begin() + 5, log.end()),
              ElementsAreArray({
                  "[sidecar] Brain response: " + cut200(repeated),
                  std::string("[sidecar] Brain stuck in thinking (hit max_tokens). Retrying with forced JSON..."),
                  "[sidecar] Brain retry response: " + cut200(repeated),
                  "[sidecar] Failed to parse brain output: No JSON object found in: '" + retry_text + "'",
                  std::string("[sidecar] Brain sidecar shutting down."),
              }));
}

// A model that goes on after its object (here: forever, the object again and again with second
// thoughts between) is stopped once the object is whole: every method's result is the one of
// the model that ends after the object, the answers end there ("stop", far below the token
// limits), and decide_action's retry is not taken. An answer whose first object is whole but
// holds no action yet goes on to the object that does.
TEST(BrainEngineProcess, AnswersEndWhereTheObjectEnds) {
  const std::string input = FOUR_METHODS;
  const Served once = serve(sidecar::generated::text_model(ANSWER), input);
  const Served run_on =
      serve(sidecar::generated::text_model(ANSWER + " Wait, no. Let me check the page again. ", /*endless=*/true), input);
  ASSERT_EQ(once.out.size(), 4u);
  EXPECT_EQ(run_on.out, once.out);
  EXPECT_EQ(run_on.status, 0);

  // The four timing lines: answers as long as the object (the model that ends writes one
  // token more, its end of text), each ended by the object.
  const std::regex timing("\\[sidecar\\] [A-Za-z_ ]+: [0-9.]+s \\| tokens: [0-9]+p\\+([0-9]+)c( \\| finish=(\\w+))?");
  auto answer_tokens = [&](const Served& served) {
    std::vector<std::pair<int, std::string>> found;
    for (const std::string& line : served.log) {
      std::smatch m;
      if (std::regex_match(line, m, timing)) found.emplace_back(std::stoi(m[1]), m[3]);
    }
    return found;
  };
  const auto ended = answer_tokens(once);
  const auto stopped = answer_tokens(run_on);
  ASSERT_EQ(ended.size(), 4u);
  ASSERT_EQ(stopped.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(stopped[i].first, ended[i].first);
    EXPECT_GE(stopped[i].first, ended[i].first - 2);
    EXPECT_EQ(stopped[i].second, ended[i].second);  // "stop" where the line has a finish reason
  }
  for (const std::string& line : run_on.log) EXPECT_EQ(line.find("Retrying"), std::string::npos) << line;

  // decide_action's answer goes on past a whole object without an action: a cut before any
  // action is retried, so only an answer holding one ends early. Here the model never writes one:
  // the first answer runs to its limit and is retried, the retry ends after its first object.
  const Served no_action = serve(sidecar::generated::text_model("{\"thought\": \"the button\"} Hmm. ", /*endless=*/true),
                                 input.substr(0, input.find('\n') + 1));
  ASSERT_EQ(no_action.out.size(), 1u);
  EXPECT_EQ(no_action.out[0],
            R"({"jsonrpc": "2.0", "id": 1, "result": {"action": "need_vision", "reason": "Brain output missing 'action' field", "stub": false}})");
  const auto first = answer_tokens(no_action);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], std::make_pair(2048, std::string("length")));
  std::vector<std::string> log;
  for (const std::string& line : no_action.log) log.push_back(untimed(line));
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[6], "[sidecar] Brain stuck in thinking (hit max_tokens). Retrying with forced JSON...");
  EXPECT_EQ(log[7], "[sidecar] Brain retry response: " + sidecar::quote_text("{\"thought\": \"the button\"}"));
}

// A request whose prompt fills the context exactly is answered with one token, cut by the
// context ("length"); the forced-JSON retry would send a longer system prompt than the host's
// and cannot fit, so it is skipped and the first answer is read as any answer is: here its
// parse-error result, not a failure of a request that was within the limit.
TEST(BrainEngineProcess, ARetryThatCannotFitKeepsTheFirstAnswer) {
  // An answer whose first token opens no object (here prose before it), so that the cut one
  // would be retried.
  const std::string model_file = sidecar::generated::text_model("Looking at the page. " + OBJECT);
  sidecar::LlamaOptions brain_options = testsupport::engine_options();
  brain_options.thinking = false;  // as the brain opens its model
  const auto model = sidecar::LlamaChatModel::load(model_file, std::nullopt, brain_options);
  // The host's text padded until the user message (as the handler builds it around the
  // text) gives a prompt of exactly the context's size.
  auto fill_context = [&](const std::string& before, const std::string& after) {
    std::string filler = "Job:";
    for (;;) {
      const int64_t tokens = model
                                 ->view_prompt({{"system", sidecar::JsonValue("s")},
                                                {"user", sidecar::JsonValue(before + filler + after)}})
                                 .tokens;
      if (tokens >= sidecar::CONTEXT_TOKENS) {
        EXPECT_EQ(tokens, sidecar::CONTEXT_TOKENS);
        return filler;
      }
      for (int64_t i = 0; i < std::max<int64_t>(1, (sidecar::CONTEXT_TOKENS - tokens) / 2); ++i) filler += " x";
    }
  };
  const std::string json_request = "\n\nRespond with ONLY a JSON object. /no_think";
  const std::string page_text = fill_context("", json_request);
  const std::string page_elements = fill_context("Task: t\n\nPage Elements:\n", json_request);
  const std::string input = R"({"id": 1, "method": "run_prompt", "params": {"page_text": ")" + page_text +
                            R"(", "system_prompt": "s"}})" + "\n" +
                            R"({"id": 2, "method": "decide_action", "params": {"page_elements": ")" + page_elements +
                            R"(", "task": "t", "system_prompt": "s"}})" + "\n";
  const Served run = serve(model_file, input);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.size(), 2u);

  struct Case {
    const char* method;
    std::string expected_start;  // of the response
    std::string timing;          // the first call's timing line, untimed
    std::string notice;
  };
  const Case cases[] = {
      {"run_prompt", R"({"jsonrpc": "2.0", "id": 1, "result": {"result": {}, "error": "No JSON object found in: )",
       "[sidecar] Brain run_prompt: <t>s | tokens: <n>p+<n>c | finish=length",
       "[sidecar] Brain run_prompt stuck in thinking (hit max_tokens). Retrying with forced JSON..."},
      {"decide_action",
       R"({"jsonrpc": "2.0", "id": 2, "result": {"action": "need_vision", "reason": "Brain output parse error: No JSON object found in: )",
       "[sidecar] Brain inference: <t>s | tokens: <n>p+<n>c | finish=length",
       "[sidecar] Brain stuck in thinking (hit max_tokens). Retrying with forced JSON..."},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method);
    EXPECT_TRUE(run.out[i].starts_with(c.expected_start)) << run.out[i];
    const auto at = std::find(run.log.begin(), run.log.end(), c.notice);
    ASSERT_NE(at, run.log.end());
    ASSERT_GE(at - run.log.begin(), 2);
    EXPECT_TRUE(std::regex_match(*(at - 2), std::regex(".*: [0-9.]+s \\| tokens: 8192p\\+1c \\| finish=length")))
        << *(at - 2);
    EXPECT_EQ(untimed(*(at - 2)), c.timing);
    ASSERT_NE(at + 1, run.log.end());
    EXPECT_TRUE(std::regex_match(*(at + 1), std::regex("\\[sidecar\\] Retry skipped: prompt has 82[0-9]{2} tokens, the "
                                                       "context holds 8192; the first answer is read")))
        << *(at + 1);
  }
  for (const std::string& line : run.log) EXPECT_FALSE(line.starts_with("[sidecar] Error:")) << line;
}

}  // namespace

namespace {

// The host's hot loops: an episode of decide_action steps (one task and profile, new page
// elements and a longer history at every step) and a page of jobs scored for one profile.
// From the second request on, everything before the page (or the job) is taken from the cache
// and the rest evaluated; the answers are those of a fresh process.
struct PromptLog {
  long tokens, reused, evaluated;
};
std::vector<PromptLog> prompt_logs(const std::vector<std::string>& log) {
  static const std::regex LINE(R"(^\[sidecar\] Prompt: ([0-9]+) tokens, ([0-9]+) reused, ([0-9]+) evaluated in )");
  std::vector<PromptLog> found;
  std::smatch m;
  for (const std::string& line : log) {
    if (std::regex_search(line, m, LINE)) found.push_back({std::stol(m[1]), std::stol(m[2]), std::stol(m[3])});
  }
  return found;
}

// Tokens of a prompt text as the model's vocabulary cuts it, control tokens spelt out.
long token_count(const std::string& model_file, const std::string& text) {
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  llama_model* model = llama_model_load_from_file(model_file.c_str(), params);
  EXPECT_NE(model, nullptr);
  if (model == nullptr) return -1;
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const int n = -llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, false, true);
  llama_model_free(model);
  return n;
}

std::string words(int n, int seed) {
  std::string text;
  for (int i = 0; i < n; ++i) text.append("w").append(std::to_string((i * 7919 + seed * 104729) % 997)).append(" ");
  return text;
}

TEST(BrainEngineProcess, HotLoopsReuseEverythingBeforeThePartThatChanges) {
  const std::string model = sidecar::generated::text_model(ANSWER);
  const std::string system = "You fill in job applications. " + words(300, 1);
  const std::string task = "Apply to the data engineer job";
  const std::string profile = "Jane Doe, Berlin. " + words(200, 2);
  auto step = [&](int k) {
    std::string history;
    for (int a = 0; a <= k; ++a) history += "type [" + std::to_string(a) + "] value\n";
    sidecar::JsonObject params;
    params.append("page_elements", "[0] heading \"Step " + std::to_string(k) + "\"\n" + words(150 + 10 * k, 10 + k));
    params.append("task", task);
    params.append("system_prompt", system);
    params.append("profile", profile);
    params.append("history", history);
    sidecar::JsonObject request;
    request.append("id", k);
    request.append("method", "decide_action");
    request.append("params", std::move(params));
    return sidecar::write_json(sidecar::JsonValue(std::move(request))) + "\n";
  };
  auto score = [&](int k) {
    return R"({"id": )" + std::to_string(100 + k) + R"(, "method": "score_job", "params": {"system_prompt": ")" +
           system + R"(", "profile": ")" + profile + R"(", "job": {"title": "Engineer )" + std::to_string(k) +
           R"(", "description": ")" + words(120, 50 + k) + "\"}}}\n";
  };
  const std::string stable_action = "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\nTask: " + task +
                                    "\n\nUser Profile:\n" + profile + "\n\n";
  const std::string stable_score =
      "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\nCandidate Profile:\n" + profile + "\n\n";

  const testsupport::ScopedVariable log_prompt("SIDECARS_LOG_PROMPT", "1");
  std::string input;
  for (int k = 0; k < 4; ++k) input += step(k);
  for (int k = 0; k < 3; ++k) input += score(k);
  const Served warm = serve(model, input);
  ASSERT_EQ(warm.status, 0);
  const std::vector<PromptLog> logs = prompt_logs(warm.log);
  ASSERT_EQ(logs.size(), 7u);
  for (size_t i : {1, 2, 3}) {
    EXPECT_EQ(logs[i].reused, token_count(model, stable_action)) << "step " << i;
    EXPECT_EQ(logs[i].evaluated, logs[i].tokens - logs[i].reused);
  }
  // The first job evaluates the profile behind the cached system prompt; the next reuse it.
  EXPECT_EQ(logs[4].reused, token_count(model, "<|im_start|>system\n" + system + "<|im_end|>\n"));
  for (size_t i : {5, 6}) EXPECT_EQ(logs[i].reused, token_count(model, stable_score)) << "job " << i;

  // Each request alone in a fresh process: the same responses.
  const std::vector<std::string> inputs_out = warm.out;
  log_prompt.set(std::nullopt);
  std::vector<std::string> fresh;
  for (int k : {2, 3}) fresh.push_back(serve(model, step(k)).out.at(0));
  fresh.push_back(serve(model, score(2)).out.at(0));
  EXPECT_EQ(fresh, (std::vector<std::string>{inputs_out[2], inputs_out[3], inputs_out[6]}));
}

// A form filled one field a step, top down: each step reuses the page's lines before the field
// that changed, save for at most one unit of less than the line unit before it (units end at
// line starts once they hold 64 tokens on CPU cores, 128 on a GPU: the load log line says which),
// and never a token past it; the answers are a fresh process's.
TEST(BrainEngineProcess, AFormFilledFieldByFieldReusesTheLinesBeforeTheChange) {
  const std::string model = sidecar::generated::text_model(ANSWER);
  const std::string system = "You fill in job applications. " + words(300, 1);
  const std::string task = "Apply to the data engineer job";
  auto page = [](int filled) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      text.append("[").append(std::to_string(i)).append("] input \"Question ").append(std::to_string(i));
      text.append("\" value=\"").append(i < filled ? std::string("answer number ").append(std::to_string(i)) : "");
      text.append("\"\n");
    }
    return text + "[40] button \"Submit application\"";
  };
  auto history = [](int k) {
    std::string text;
    for (int a = 0; a < k; ++a) text += "type [" + std::to_string(a) + "] answer number " + std::to_string(a) + "\n";
    return text;
  };
  auto step = [&](int k) {
    sidecar::JsonObject params;
    params.append("page_elements", page(k));
    params.append("task", task);
    params.append("system_prompt", system);
    if (k > 0) params.append("history", history(k));
    sidecar::JsonObject request;
    request.append("id", k);
    request.append("method", "decide_action");
    request.append("params", std::move(params));
    return sidecar::write_json(sidecar::JsonValue(std::move(request))) + "\n";
  };
  const int steps = 6;
  const testsupport::ScopedVariable log_prompt("SIDECARS_LOG_PROMPT", "1");
  std::string input;
  for (int k = 0; k < steps; ++k) input += step(k * 5);
  const Served warm = serve(model, input);
  log_prompt.set(std::nullopt);
  ASSERT_EQ(warm.status, 0);
  const std::vector<PromptLog> logs = prompt_logs(warm.log);
  ASSERT_EQ(logs.size(), static_cast<size_t>(steps));
  long line_unit = 0;
  std::smatch unit;
  for (const std::string& line : warm.log) {
    if (std::regex_search(line, unit, std::regex(R"(^\[sidecar\] Engine: .* \| line units ([0-9]+))"))) {
      line_unit = std::stol(unit[1]);
    }
  }
  EXPECT_EQ(line_unit, testsupport::ON_GPU ? 128 : sidecar::LINE_UNIT_TOKENS);
  const std::string head = "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\nTask: " + task +
                           "\n\nPage Elements:\n";
  for (int k = 1; k < steps; ++k) {
    // The lines the step shares with the last: the page up to the field filled last time.
    const std::string page_before = page(k * 5);
    const std::string shared = head + page_before.substr(0, page_before.find("[" + std::to_string((k - 1) * 5) + "]"));
    const int64_t shared_tokens = token_count(model, shared);
    EXPECT_LE(logs[k].reused, shared_tokens) << "step " << k;
    EXPECT_GT(logs[k].reused, shared_tokens - line_unit) << "step " << k;
    EXPECT_EQ(logs[k].evaluated, logs[k].tokens - logs[k].reused);
  }
  for (int k : {2, steps - 1}) EXPECT_EQ(serve(model, step(k * 5)).out.at(0), warm.out.at(k)) << "step " << k;
}

#if defined(__linux__)
// The calling thread (and so the processes it starts) confined to the first `count` CPUs it
// may run on, for one scope; answers those CPUs.
class ScopedCpus {
 public:
  explicit ScopedCpus(int count) {
    CPU_ZERO(&before_);
    sched_getaffinity(0, sizeof before_, &before_);
    CPU_ZERO(&cpus_);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &cpus_);
        last_ = cpu;
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof cpus_, &cpus_);
  }
  ~ScopedCpus() { sched_setaffinity(0, sizeof before_, &before_); }
  int last() const { return last_; }

 private:
  cpu_set_t before_;
  cpu_set_t cpus_;
  int last_ = 0;
};

// A process that keeps one CPU busy until the scope ends.
class Spinner {
 public:
  explicit Spinner(int cpu) {
    pid_ = fork();
    if (pid_ == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    }
  }
  ~Spinner() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Greedy answers do not depend on the engine's thread count: on the random-weight model (where
// any change in the arithmetic shows in the answer), two score_job answers of 256 tokens and
// the logits each prompt's answer is sampled from are the same on 1, 2 and 3 threads, and with
// the count following the free cores beside a process that keeps one of them busy (so that the
// count changes within a call).
TEST(BrainEngineProcess, AnswersDoNotDependOnTheThreadCount) {
  const std::string model = sidecar::generated::random_model();
  std::string input;
  for (int i = 0; i < 2; ++i) {
    input += R"({"id": )" + std::to_string(i) +
             R"(, "method": "score_job", "params": {"job": {"title": "Engineer )" + std::to_string(i) +
             R"(", "description": "Build and run data services."}, "profile": {"career_goal": "Data"}, "system_prompt": "Rate the job."}})"
             "\n";
  }
  const testsupport::ScopedVariable log_prompt("SIDECARS_LOG_PROMPT", "1");
  // The responses, the answers as logged and the logits of each prompt.
  auto answers = [&](const std::optional<std::string>& threads) {
    const testsupport::ScopedVariable count("SIDECARS_THREADS", threads);
    const Served run = serve(model, input);
    std::string seen;
    for (const std::string& line : run.out) seen += line + "\n";
    for (const std::string& line : run.log) {
      if (line.find("Score response: ") != std::string::npos) seen += line + "\n";
      if (const size_t at = line.find(", logits "); at != std::string::npos) seen += line.substr(at) + "\n";
    }
    EXPECT_EQ(run.out.size(), 2u) << seen;
    return seen;
  };
  const std::string one = answers("1");
  EXPECT_EQ(answers("2"), one);
  EXPECT_EQ(answers("3"), one);
  const ScopedCpus cpus(3);
  EXPECT_EQ(answers(std::nullopt), one);
  const Spinner busy(cpus.last());
  EXPECT_EQ(answers(std::nullopt), one);
}
#endif  // __linux__

}  // namespace

// The host's real mix: for each job it extracts the page (run_prompt), scores the job
// (score_job) and takes a step on its application form (decide_action), each method with a
// system prompt of its own. From the second job on each request brings its method's system
// prompt back; a request cancelled in the middle of the mix (wherever the cancel catches it)
// changes nothing after it: every response, and the logits each prompt's answer is sampled from,
// are those of a fresh process given that request alone.
TEST(BrainEngineProcess, MethodsTakingTurnsAnswerAsFreshProcessesWithACancelAmongThem) {
  const std::string model = sidecar::generated::text_model(ANSWER);
  const std::string extraction = "You extract the fields of job postings as JSON. " + words(150, 3);
  const std::string scoring = "You rate how well a job fits the candidate. " + words(120, 4);
  const std::string agent = "You fill in job application forms. " + words(150, 5);
  const std::string profile = "Jane Doe, Berlin, Go and SQL. " + words(40, 6);
  auto request = [&](int id, int job) {
    const std::string n = std::to_string(job);
    sidecar::JsonObject params;
    std::string method;
    switch (id % 3) {
      case 0:
        method = "run_prompt";
        params.append("system_prompt", extraction);
        params.append("page_text", "Backend engineer " + n + ", Berlin. " + words(60, 10 + job));
        break;
      case 1: {
        method = "score_job";
        sidecar::JsonObject posting;
        posting.append("title", "Backend engineer " + n);
        posting.append("description", words(50, 20 + job));
        params.append("job", std::move(posting));
        params.append("profile", profile);
        params.append("system_prompt", scoring);
        break;
      }
      default:
        method = "decide_action";
        params.append("task", "Apply to job " + n);
        params.append("profile", profile);
        params.append("system_prompt", agent);
        params.append("page_elements", "[0] Name (empty)\n[1] Email (empty)\n[2] Submit job " + n + "\n");
        break;
    }
    sidecar::JsonObject line;
    line.append("jsonrpc", "2.0");
    line.append("id", id);
    line.append("method", method);
    line.append("params", std::move(params));
    return sidecar::write_json(sidecar::JsonValue(std::move(line))) + "\n";
  };
  // The prompt lines of a log: what was restored, and the logits' digest.
  struct Evaluated {
    long restored;
    std::string logits;
  };
  auto evaluated = [](const std::string& err) {
    static const std::regex LINE(R"(^\[sidecar\] Prompt: .*, restored ([0-9]+) in [0-9.]+s, logits ([0-9a-f]{16})$)");
    std::vector<Evaluated> found;
    std::smatch m;
    for (const std::string& line : lines_of(err)) {
      if (std::regex_match(line, m, LINE)) found.push_back({std::stol(m[1]), m[2]});
    }
    return found;
  };
  const std::vector<std::string> args = brain_args(model);
  const int CANCELLED = 4;  // score_job of the second job
  const testsupport::ScopedVariable log_prompt("SIDECARS_LOG_PROMPT", "1");
  testsupport::LiveProcess brain(BRAIN, args);
  std::vector<std::string> out;
  for (int id = 0; id < 9; ++id) {
    std::string line = request(id, id / 3);
    if (id == CANCELLED) line += R"({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 4}})" "\n";
    ASSERT_TRUE(brain.send(line));
    out.push_back(brain.read_line(600'000));
  }
  ASSERT_EQ(brain.finish(), 0);
  const std::vector<Evaluated> warm = evaluated(brain.err());
  const bool cancelled = out[CANCELLED].find("\"code\": -32800") != std::string::npos;
  // A request cancelled in its prompt logs no prompt line; one cancelled later does.
  const bool logged = warm.size() == 9;
  ASSERT_TRUE(logged || (cancelled && warm.size() == 8)) << brain.err();
  // The third job's requests each brought their method's system prompt back.
  for (size_t i = warm.size() - 3; i < warm.size(); ++i) EXPECT_GT(warm[i].restored, 0) << brain.err();

  std::vector<Evaluated> fresh;
  for (int id = 0; id < 9; ++id) {
    if (id == CANCELLED && !logged) continue;
    const auto run = run_process(BRAIN, args, request(id, id / 3), 900);
    const std::vector<Evaluated> lines = evaluated(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    if (id != CANCELLED || !cancelled) {
      EXPECT_EQ(out[id], lines_of(run.out).at(0)) << "request " << id;
    }
    fresh.push_back(lines[0]);
  }
  log_prompt.set(std::nullopt);
  ASSERT_EQ(fresh.size(), warm.size());
  for (size_t i = 0; i < warm.size(); ++i) EXPECT_EQ(warm[i].logits, fresh[i].logits) << "prompt " << i;
}

// A setting of the environment that is not what it must be stops the start with its message; the
// edges of what it takes, and an empty value (the default), start the sidecar.
TEST(BrainEngineProcess, ABadSettingIsALoadFailure) {
  const std::string model = sidecar::generated::text_model(ANSWER);
  const std::string health = R"({"id": 1, "method": "health"})" "\n";
  struct Setting {
    const char* name;
    const char* message;
    std::vector<std::string> bad, good;
  };
  const Setting settings[] = {
      {"SIDECARS_KEPT_PROMPTS_MIB", "SIDECARS_KEPT_PROMPTS_MIB must be a whole number of MiB from 0 to 1048576",
       {"abc", "-1", "1.5", "12345678", "2000000", " 5"},
       {"0", "1048576", ""}},
      {"SIDECARS_THREADS", "SIDECARS_THREADS must be a whole number of threads from 1 to 1024",
       {"0", "-2", "two", "1025", "99999999", "2 "},
       {"1", "2", ""}},
  };
  for (const Setting& setting : settings) {
    const testsupport::ScopedVariable variable(setting.name, std::nullopt);
    for (const std::string& value : setting.bad) {
      variable.set(value);
      const Served run = serve(model, health);
      EXPECT_EQ(run.status, 1) << setting.name << "=" << value;
      EXPECT_TRUE(run.out.empty()) << setting.name << "=" << value;
      ASSERT_FALSE(run.log.empty()) << setting.name << "=" << value;
      EXPECT_THAT(run.log.back(), ::testing::HasSubstr(std::string(setting.message) + ", got '" + value + "'"));
    }
    for (const std::string& value : setting.good) {
      variable.set(value);
      const Served run = serve(model, health);
      EXPECT_EQ(run.status, 0) << setting.name << "=" << value;
      EXPECT_EQ(run.out.size(), 1u) << setting.name << "=" << value;
    }
  }
}
