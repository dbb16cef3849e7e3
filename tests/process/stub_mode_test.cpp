// Both sidecars as real processes over real pipes, without models: start-up paths, exit
// statuses, the request loop's framing and the stub answers, every line compared exactly.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

using testsupport::lines_of;
using testsupport::run_process;
using testsupport::BRAIN;
using testsupport::VISION;

// The log of a start without models and of the shutdown, for "Brain" or "Vision".
std::string start_log(const std::string& name) {
  // The text holds for a process started with no arguments, since its second line is the one
  // logged when no --model-path is given. Tests compare the whole of stderr with start_log, the
  // log lines of the exchanges and end_log joined together, so one extra or missing log line fails
  // them.
  return "[sidecar] " + name +
         " sidecar starting (stdio JSON-RPC)...\n"
         "[sidecar] No --model-path provided, running in stub mode\n"
         "[sidecar] Waiting for requests...\n";
}
std::string end_log(const std::string& name) { return "[sidecar] " + name + " sidecar shutting down.\n"; }

// One request line, the exact response line, and the log lines it adds (may be empty).
struct Exchange {
  // Held without a line feed; requests_of and the tests add it when they build the input.
  std::string request;
  // Also without its line feed. A row stands for exactly one output line, so a request that is
  // left unanswered cannot be put in a table.
  std::string response;
  // Unlike the other two members, this one carries its own line feed, so an empty string adds
  // nothing at all to the expected log.
  std::string log;
};

const std::string STUB_PREDICTION_RAW =
    "<thinking>This is a stub prediction \\u2014 no model loaded.</thinking>\\n<tool_call>\\n"
    "{\\\"name\\\": \\\"mobile_use\\\", \\\"arguments\\\": {\\\"action\\\": \\\"click\\\", "
    "\\\"coordinate\\\": [500, 300]}}\\n</tool_call>";
// The coordinates are those of the raw text divided by 1000: [500, 300] becomes [0.5, 0.3]. Change
// one and the other has to follow. The raw text has to be defined above this constant, because it
// is copied in while the constants are initialised in order.
const std::string STUB_PREDICTION =
    R"~({"thought": "This is a stub prediction \u2014 no model loaded.", "action_type": "click", "coordinates": [0.5, 0.3], "action_params": {}, "raw_response": ")~" +
    STUB_PREDICTION_RAW + R"~(", "stub": true})~";

// Rows must not depend on one another: RandomStreamsMatchTheTables draws them in any order and
// with repeats. A row must not end the request loop either, or the rows after it would go
// unanswered. Some rules the rows pin down: of two "id" members the last counts; parameters such
// as 0, "" and {} count as missing, so "task": 0 gives the error for 'task'; and a task that is an
// object is logged with single quotes, {"k": "v"} as {'k': 'v'}.
const std::vector<Exchange> BRAIN_EXCHANGES = {
    {R"~({"jsonrpc": "2.0", "id": 1, "method": "health"})~",
     R"~({"jsonrpc": "2.0", "id": 1, "result": {"status": "ok", "model": "brain (stubbed)", "model_path": null}})~",
     ""},
    {R"~({"id": "h", "method": "health", "params": [1, 2]})~",
     R"~({"jsonrpc": "2.0", "id": "h", "result": {"status": "ok", "model": "brain (stubbed)", "model_path": null}})~",
     ""},
    {R"~({"method": "health"})~",
     R"~({"jsonrpc": "2.0", "id": null, "result": {"status": "ok", "model": "brain (stubbed)", "model_path": null}})~",
     ""},
    {R"~({"id": 1, "id": 2, "method": "health"})~",
     R"~({"jsonrpc": "2.0", "id": 2, "result": {"status": "ok", "model": "brain (stubbed)", "model_path": null}})~",
     ""},
    {R"~([1, 2])~",
     R"~({"jsonrpc": "2.0", "id": null, "error": {"code": -32602, "message": "Request must be a JSON object"}})~", ""},
    {R"~("health")~",
     R"~({"jsonrpc": "2.0", "id": null, "error": {"code": -32602, "message": "Request must be a JSON object"}})~", ""},
    // No batches: an array of requests is one value that is no object, answered once.
    {R"~([{"jsonrpc": "2.0", "id": 1, "method": "health"}, {"jsonrpc": "2.0", "id": 2, "method": "health"}])~",
     R"~({"jsonrpc": "2.0", "id": null, "error": {"code": -32602, "message": "Request must be a JSON object"}})~", ""},
    {R"~(5)~",
     R"~({"jsonrpc": "2.0", "id": null, "error": {"code": -32602, "message": "Request must be a JSON object"}})~", ""},
    {R"~({"id": 3})~", R"~({"jsonrpc": "2.0", "id": 3, "error": {"code": -32601, "message": "Unknown method: None"}})~",
     ""},
    {R"~({"id": 4, "method": "Health"})~",
     R"~({"jsonrpc": "2.0", "id": 4, "error": {"code": -32601, "message": "Unknown method: Health"}})~", ""},
    {R"~({"id": 5, "method": 5})~",
     R"~({"jsonrpc": "2.0", "id": 5, "error": {"code": -32601, "message": "Unknown method: 5"}})~", ""},
    {R"~({"id": [1, {"a": 1.5}], "method": ["x"]})~",
     R"~({"jsonrpc": "2.0", "id": [1, {"a": 1.5}], "error": {"code": -32601, "message": "Unknown method: ['x']"}})~",
     ""},
    {R"~({"id": 6, "method": "predict_action"})~",
     R"~({"jsonrpc": "2.0", "id": 6, "error": {"code": -32601, "message": "Unknown method: predict_action"}})~", ""},
    // decide_action: checks in order, also in stub mode; params that are no object count as {}.
    {R"~({"id": 7, "method": "decide_action", "params": {}})~",
     R"~({"jsonrpc": "2.0", "id": 7, "error": {"code": -32602, "message": "Missing 'page_elements' parameter"}})~", ""},
    {R"~({"id": 8, "method": "decide_action", "params": [1]})~",
     R"~({"jsonrpc": "2.0", "id": 8, "error": {"code": -32602, "message": "Missing 'page_elements' parameter"}})~", ""},
    {R"~({"id": 9, "method": "decide_action", "params": null})~",
     R"~({"jsonrpc": "2.0", "id": 9, "error": {"code": -32602, "message": "Missing 'page_elements' parameter"}})~", ""},
    {R"~({"id": 10, "method": "decide_action", "params": {"page_elements": "p", "task": 0}})~",
     R"~({"jsonrpc": "2.0", "id": 10, "error": {"code": -32602, "message": "Missing 'task' parameter"}})~", ""},
    {R"~({"id": 11, "method": "decide_action", "params": {"page_elements": "p", "task": "t"}})~",
     R"~({"jsonrpc": "2.0", "id": 11, "error": {"code": -32602, "message": "Missing 'system_prompt' parameter"}})~",
     ""},
    {R"~({"id": 12, "method": "decide_action", "params": {"page_elements": "p", "task": "Apply \u00e9 a\ud800b", "system_prompt": "s"}})~",
     R"~({"jsonrpc": "2.0", "id": 12, "result": {"action": "need_vision", "reason": "Brain model not loaded (stub mode)", "stub": true}})~",
     "[sidecar] [STUB] decide_action: task='Apply \xC3\xA9 ab' \xE2\x86\x92 mock need_vision\n"},
    {R"~({"id": 13, "method": "decide_action", "params": {"page_elements": ["a"], "task": {"k": "v"}, "system_prompt": "s"}})~",
     R"~({"jsonrpc": "2.0", "id": 13, "result": {"action": "need_vision", "reason": "Brain model not loaded (stub mode)", "stub": true}})~",
     "[sidecar] [STUB] decide_action: task='{'k': 'v'}' \xE2\x86\x92 mock need_vision\n"},
    // score_job
    {R"~({"id": 14, "method": "score_job", "params": {"job": {}, "profile": ""}})~",
     R"~({"jsonrpc": "2.0", "id": 14, "error": {"code": -32602, "message": "Missing 'job' parameter"}})~", ""},
    {R"~({"id": 15, "method": "score_job", "params": {"job": "text job", "profile": "p"}})~",
     R"~({"jsonrpc": "2.0", "id": 15, "error": {"code": -32602, "message": "Missing 'system_prompt' parameter"}})~",
     ""},
    {R"~({"id": 16, "method": "score_job", "params": {"job": "text job", "profile": "p", "system_prompt": "s"}})~",
     R"~({"jsonrpc": "2.0", "id": 16, "result": {"score": 0, "reason": "Brain model not loaded (stub mode)"}})~",
     "[sidecar] [STUB] score_job \xE2\x86\x92 mock score 0\n"},
    // analyze_cv and run_prompt
    {R"~({"id": 17, "method": "analyze_cv", "params": {"cv_text": ""}})~",
     R"~({"jsonrpc": "2.0", "id": 17, "error": {"code": -32602, "message": "Missing 'cv_text' parameter"}})~", ""},
    {R"~({"id": 18, "method": "analyze_cv", "params": {"cv_text": "cv", "system_prompt": "s"}})~",
     R"~({"jsonrpc": "2.0", "id": 18, "result": {"summary": "", "auto_fill_rules": []}})~",
     "[sidecar] [STUB] analyze_cv \xE2\x86\x92 empty result\n"},
    {R"~({"id": 19, "method": "run_prompt", "params": {}})~",
     R"~({"jsonrpc": "2.0", "id": 19, "error": {"code": -32602, "message": "Missing 'page_text' parameter"}})~", ""},
    {R"~({"id": 20, "method": "run_prompt", "params": {"page_text": "x", "system_prompt": "s", "max_tokens": null}})~",
     R"~({"jsonrpc": "2.0", "id": 20, "result": {"result": {}}})~",
     "[sidecar] [STUB] run_prompt \xE2\x86\x92 mock empty result\n"},
    // Leading white space and a carriage return before the line feed are trimmed.
    {"  \t{\"id\": 21, \"method\": \"health\"}\r",
     R"~({"jsonrpc": "2.0", "id": 21, "result": {"status": "ok", "model": "brain (stubbed)", "model_path": null}})~",
     ""},
    // Unicode ids travel back escaped; a lone surrogate in an id is stripped on the way in.
    {R"~({"id": "caf\u00e9 \ud83d\ude00 x\udc00y", "method": "health"})~",
     R"~({"jsonrpc": "2.0", "id": "caf\u00e9 \ud83d\ude00 xy", "result": {"status": "ok", "model": "brain (stubbed)", "model_path": null}})~",
     ""},
    {R"~({"id": 9223372036854775807, "method": "health"})~",
     R"~({"jsonrpc": "2.0", "id": 9223372036854775807, "result": {"status": "ok", "model": "brain (stubbed)", "model_path": null}})~",
     ""},
    {R"~({"id": 1.0, "method": "health"})~",
     R"~({"jsonrpc": "2.0", "id": 1.0, "result": {"status": "ok", "model": "brain (stubbed)", "model_path": null}})~",
     ""},
    {R"~({"id": [NaN, -Infinity], "method": "health"})~",
     R"~({"jsonrpc": "2.0", "id": [NaN, -Infinity], "result": {"status": "ok", "model": "brain (stubbed)", "model_path": null}})~",
     ""},
};

// The result object alone, so that it can be placed behind any id, both in the table and in the
// Sidecar entry.
const std::string VISION_HEALTH = R"~({"status": "ok", "model": "vision (stubbed)", "model_path": null})~";
// The three required parameters as bare members without braces, so that a request can append more
// of them, such as "context_hint" below or a "workDoneToken" in the progress test.
const std::string FULL = R"~("instruction": "Click Apply", "screenshot_base64": "/9j/AA==", "system_prompt": "s")~";

// The rows must be independent here too; "reset" may stand anywhere because the stub answers do
// not change with the history. Parameters are checked in the order instruction, screenshot_base64,
// system_prompt, and a null, "" or 0.0 counts as missing, while 1 and true pass. "ground" logs
// under the name predict_action and returns the same point, 0.5 and 0.3, as x and y. The last row
// shows the quoting of a logged list: text with an apostrophe is put in double quotes, ["it's"].
const std::vector<Exchange> VISION_EXCHANGES = {
    {R"~({"id": 1, "method": "health", "params": {"x": 1}})~",
     R"~({"jsonrpc": "2.0", "id": 1, "result": )~" + VISION_HEALTH + "}", ""},
    {R"~({"id": 2, "method": "reset", "params": 7})~", R"~({"jsonrpc": "2.0", "id": 2, "result": {"status": "ok"}})~",
     "[sidecar] Action history cleared\n"},
    {R"~([1, 2])~",
     R"~({"jsonrpc": "2.0", "id": null, "error": {"code": -32602, "message": "Request must be a JSON object"}})~", ""},
    {R"~([{"jsonrpc": "2.0", "id": 1, "method": "reset"}])~",
     R"~({"jsonrpc": "2.0", "id": null, "error": {"code": -32602, "message": "Request must be a JSON object"}})~", ""},
    {R"~({"id": 3, "method": "RESET"})~",
     R"~({"jsonrpc": "2.0", "id": 3, "error": {"code": -32601, "message": "Unknown method: RESET"}})~", ""},
    {R"~({"id": 4})~", R"~({"jsonrpc": "2.0", "id": 4, "error": {"code": -32601, "message": "Unknown method: None"}})~",
     ""},
    {R"~({"id": 5, "method": "decide_action"})~",
     R"~({"jsonrpc": "2.0", "id": 5, "error": {"code": -32601, "message": "Unknown method: decide_action"}})~", ""},
    {R"~({"id": 6, "method": "predict_action", "params": ["x"]})~",
     R"~({"jsonrpc": "2.0", "id": 6, "error": {"code": -32602, "message": "Missing 'instruction' parameter"}})~", ""},
    {R"~({"id": 7, "method": "predict_action", "params": {"instruction": "", "screenshot_base64": "x", "system_prompt": "s"}})~",
     R"~({"jsonrpc": "2.0", "id": 7, "error": {"code": -32602, "message": "Missing 'instruction' parameter"}})~", ""},
    {R"~({"id": 8, "method": "predict_action", "params": {"instruction": "i", "screenshot_base64": null, "system_prompt": "s"}})~",
     R"~({"jsonrpc": "2.0", "id": 8, "error": {"code": -32602, "message": "Missing 'screenshot_base64' parameter"}})~",
     ""},
    {R"~({"id": 9, "method": "predict_action_stateless", "params": {"instruction": "i", "screenshot_base64": "x"}})~",
     R"~({"jsonrpc": "2.0", "id": 9, "error": {"code": -32602, "message": "Missing 'system_prompt' parameter"}})~", ""},
    {R"~({"id": 10, "method": "ground", "params": {"instruction": "i", "screenshot_base64": "x", "system_prompt": 0.0}})~",
     R"~({"jsonrpc": "2.0", "id": 10, "error": {"code": -32602, "message": "Missing 'system_prompt' parameter"}})~",
     ""},
    {R"~({"id": 11, "method": "predict_action", "params": {)~" + FULL + "}}",
     R"~({"jsonrpc": "2.0", "id": 11, "result": )~" + STUB_PREDICTION + "}",
     "[sidecar] [STUB] predict_action: 'Click Apply' \xE2\x86\x92 mock click\n"},
    {R"~({"id": 12, "method": "predict_action_stateless", "params": {)~" + FULL + R"~(, "context_hint": "h"}})~",
     R"~({"jsonrpc": "2.0", "id": 12, "result": {"thought": "Stub prediction \u2014 no model loaded.", "action_type": "click", "coordinates": [0.5, 0.3], "action_params": {}, "raw_response": "", "stub": true}})~",
     "[sidecar] [STUB] predict_action_stateless: 'Click Apply' \xE2\x86\x92 mock click\n"},
    {R"~({"id": 13, "method": "ground", "params": {)~" + FULL + "}}",
     R"~({"jsonrpc": "2.0", "id": 13, "result": {"x": 0.5, "y": 0.3, "confidence": 0.0, "stub": true}})~",
     "[sidecar] [STUB] predict_action: 'Click Apply' \xE2\x86\x92 mock click\n"},
    {R"~({"id": 14, "method": "predict_action", "params": {"instruction": ["it's"], "screenshot_base64": 1, "system_prompt": true}})~",
     R"~({"jsonrpc": "2.0", "id": 14, "result": )~" + STUB_PREDICTION + "}",
     "[sidecar] [STUB] predict_action: '[\"it's\"]' \xE2\x86\x92 mock click\n"},
};

// The last request gets its line feed as well and nothing follows it, so the sidecar stops at the
// end of its input and not at a blank line.
std::string requests_of(const std::vector<Exchange>& exchanges) {
  std::string in;
  for (const auto& e : exchanges) in += e.request + "\n";
  return in;
}

// One sidecar as the tests see it from outside.
struct Sidecar {
  // It is also the suffix of the test names, so it has to be unique and made of letters, digits or
  // underscores, and StubAnswersReportProgressForAToken picks its cases by comparing it with
  // "Brain".
  std::string name;  // "Brain" or "Vision", as its log lines name it
  std::string binary;
  // Points to a table at namespace scope, which outlives the tests; copies of a Sidecar share it.
  const std::vector<Exchange>* exchanges;
  // Without the line feed. NonFiniteNumbersAsNullOnRequest cuts this line at its "result" member,
  // so that member has to follow directly after the id.
  std::string health;         // the response line to {"id": 1, "method": "health"}
  // The marker has to be present: LargeRequestLineIsServed does not check the search for it, and
  // std::string::replace throws when given npos as the position.
  std::string large_request;  // a request line whose text member {BIG} is replaced by megabytes
};

// The large requests use methods whose stub answer holds "stub": true, which
// LargeRequestLineIsServed looks for. The answer of score_job, for one, has no such member and
// would not do.
const std::vector<Sidecar> SIDECARS = {
    {"Brain", BRAIN, &BRAIN_EXCHANGES,
     R"~({"jsonrpc": "2.0", "id": 1, "result": {"status": "ok", "model": "brain (stubbed)", "model_path": null}})~",
     R"~({"id": 1, "method": "decide_action", "params": {"page_elements": "{BIG}", "task": "t", "system_prompt": "s"}})~"},
    {"Vision", VISION, &VISION_EXCHANGES, R"~({"jsonrpc": "2.0", "id": 1, "result": )~" + VISION_HEALTH + "}",
     R"~({"id": 1, "method": "predict_action_stateless", "params": {"instruction": "i", "screenshot_base64": "{BIG}", "system_prompt": "s"}})~"},
};

// The fixture keeps no state; each test starts its own processes, so the tests can run alone or in
// any order.
class StubMode : public ::testing::TestWithParam<Sidecar> {};

// The complete table goes through a single process, which also shows that an error answer does not
// stop the loop or disturb the answers after it. Output and log are compared as two separate
// streams, so the order within each is checked, but not how the two interleave.
TEST_P(StubMode, AnswersEveryRequestExactly) {
  const Sidecar& sidecar = GetParam();
  auto r = run_process(sidecar.binary, {}, requests_of(*sidecar.exchanges));
  // Stops here on a bad exit status and shows the log, which says more than two long streams that
  // differ.
  ASSERT_EQ(r.status, 0) << r.err;
  std::string out, log;
  for (const auto& e : *sidecar.exchanges) {
    out += e.response + "\n";
    log += e.log;
  }
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, start_log(sidecar.name) + log + end_log(sidecar.name));
}

TEST_P(StubMode, OutputIsPureAscii) {
  const Sidecar& sidecar = GetParam();
  auto r = run_process(sidecar.binary, {}, requests_of(*sidecar.exchanges));
  // Unsigned, so that a byte from 0x80 up is reported by its real value: 0xC3 prints as 195, where
  // a signed char would give -61.
  for (unsigned char c : r.out) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7e)) << sidecar.binary << " wrote byte " << int(c);
  }
}

// The loop ends, unanswered, at a blank line, a line of white space, "null", a line that is
// no JSON, or a line that is not valid UTF-8; nothing after it is read.
TEST_P(StubMode, TerminatorsEndTheLoopUnanswered) {
  const Sidecar& sidecar = GetParam();
  const std::string health = R"~({"id": 1, "method": "health"})~";
  // Several of these are near misses of lines that do get an answer: "[1, 2" lacks the bracket
  // that would make it a request answered with -32602, and the 30-digit id exceeds 64 bits, while
  // 9223372036854775807 in the Brain table is served. The 2000 nested arrays are balanced, so it
  // is their depth that ends the loop. The others include a leading zero, a trailing comma, a
  // cut-off UTF-8 sequence and a byte order mark.
  const std::vector<std::string> terminators = {"",
                                                "   \t",
                                                "null",
                                                " null ",
                                                "{",
                                                "{\"id\": 1,}",
                                                "[1, 2",
                                                "{\"id\": 01}",
                                                "\xff\xfe",
                                                "{\"id\": \"\xc3\"}",
                                                "{\"id\": 123456789012345678901234567890}",
                                                "\xef\xbb\xbf{}",
                                                std::string(2000, '[') + std::string(2000, ']')};
  for (const auto& t : terminators) {
    // The first health request proves that the loop was running, the second that it has stopped:
    // one response line is right, while two or three would mean that the terminator or the request
    // after it was answered.
    auto r = run_process(sidecar.binary, {}, health + "\n" + t + "\n" + health + "\n");
    EXPECT_EQ(r.status, 0) << t;
    EXPECT_EQ(lines_of(r.out).size(), 1u) << t;
    EXPECT_EQ(r.out, sidecar.health + "\n") << "terminator: " << t;
    // The terminator leaves no trace in the log either: the shutdown line comes straight after the
    // start lines, as at a normal end of input.
    EXPECT_EQ(r.err, start_log(sidecar.name) + end_log(sidecar.name)) << t;
  }
}

TEST_P(StubMode, LastLineWithoutLineFeedIsAnswered) {
  const Sidecar& sidecar = GetParam();
  // No line feed is added, so the end of the input has to complete the line.
  auto r = run_process(sidecar.binary, {}, R"~({"id": 1, "method": "health"})~");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_of(r.out).size(), 1u);
  EXPECT_EQ(r.out, sidecar.health + "\n");
  // With no input at all the sidecar still starts, shuts down in the usual way and exits with 0.
  auto empty = run_process(sidecar.binary, {}, "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, start_log(sidecar.name) + end_log(sidecar.name));
}

// Random streams over the exchange table, cut at a random terminator: the output must be
// exactly the expected answers of the requests before it, in order.
TEST_P(StubMode, RandomStreamsMatchTheTables) {
  const Sidecar& sidecar = GetParam();
  const std::vector<Exchange>& table = *sidecar.exchanges;
  // A fixed seed makes a failing round repeatable. The standard fixes the numbers mt19937 yields,
  // and the plain remainders below keep the streams the same across standard libraries, which the
  // distribution classes would not promise.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 6; ++round) {
    std::string in, out, log;
    // Between 1 and 40 requests, so a stream is never empty before the cut.
    int count = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      // Drawn with repeats, so the same request can come several times in one stream and must be
      // answered alike each time.
      const auto& e = table[rng() % table.size()];
      in += e.request + "\n";
      out += e.response + "\n";
      log += e.log;
    }
    // About half the rounds are cut. The stream already ends in a line feed, so a further "\n" is
    // a blank line. The request behind the terminator is a health request that would be answered
    // if it were read; nothing is added to the expected output for it, so an answer shows up as a
    // difference.
    if (rng() % 2) in += (rng() % 2 ? "\n" : "null\n") + table[0].request + "\n";
    auto r = run_process(sidecar.binary, {}, in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out) << "round " << round;
    EXPECT_EQ(r.err, start_log(sidecar.name) + log + end_log(sidecar.name));
  }
}

TEST_P(StubMode, LargeRequestLineIsServed) {
  const Sidecar& sidecar = GetParam();
  std::string line = sidecar.large_request;
  // The 5 is the length of {BIG}. The filler is 6 MiB, far more than a pipe normally holds at
  // once, so the sidecar has to gather the line from many reads. The letter A needs no escaping in
  // JSON, so the line stays valid.
  line.replace(line.find("{BIG}"), 5, std::string(6 * 1024 * 1024, 'A'));
  auto r = run_process(sidecar.binary, {}, line + "\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(lines_of(r.out).size(), 1u);
  // Tells the stub answer from an error response, which would also be a single line.
  EXPECT_NE(r.out.find("\"stub\": true"), std::string::npos);
}

// SIDECARS_NON_FINITE=null: what the host sent as NaN or an infinity comes back as null.
TEST_P(StubMode, NonFiniteNumbersAsNullOnRequest) {
  const Sidecar& sidecar = GetParam();
  // Keeps the tail from the comma before "result" to the closing brace of the response, so that a
  // line with another id is a new head followed by this tail.
  const std::string health = sidecar.health.substr(sidecar.health.find(", \"result\": "));
  const std::string input = R"~({"id": NaN, "method": "health"})~"
                            "\n"
                            R"~({"id": [Infinity, 1.5, -Infinity], "method": "health"})~"
                            "\n";
  // Has to be set before the process starts, as the sidecar inherits the environment at that
  // moment, and has to be a named object, as a temporary would restore the old value at the end of
  // this statement. Without the setting, the last row of the Brain table expects NaN and -Infinity
  // to come back as they were sent.
  const testsupport::ScopedVariable setting("SIDECARS_NON_FINITE", "null");
  auto r = run_process(sidecar.binary, {}, input);
  EXPECT_EQ(r.status, 0);
  // Inside an array just the non-finite members change: [Infinity, 1.5, -Infinity] becomes [null,
  // 1.5, null].
  EXPECT_EQ(r.out, R"~({"jsonrpc": "2.0", "id": null)~" + health + "\n" +
                       R"~({"jsonrpc": "2.0", "id": [null, 1.5, null])~" + health + "\n");
}

// A stub answer to a request with a workDoneToken comes with "begin", a report of 100 and
// "end" before it, so that a host can try its progress handling without a model; a request
// answered without reaching the stub answer (health, reset, a missing parameter, an unknown
// method) gets none.
TEST_P(StubMode, StubAnswersReportProgressForAToken) {
  const Sidecar& sidecar = GetParam();
  struct Case {
    std::string method;
    // Must not be empty, because the token is appended after a comma; methods that need no
    // parameters are given "x": 1 for this reason.
    std::string params;  // without the token
    // Whether three progress lines are expected ahead of the response.
    bool reported;
  };
  std::vector<Case> cases;
  if (sidecar.name == "Brain") {
    // The second decide_action stops at the missing 'task', which shows that progress starts after
    // the parameter checks and not on entry to the method.
    cases = {{"decide_action", R"~("page_elements": "p", "task": "t", "system_prompt": "s")~", true},
             {"score_job", R"~("job": "j", "profile": "p", "system_prompt": "s")~", true},
             {"analyze_cv", R"~("cv_text": "cv", "system_prompt": "s")~", true},
             {"run_prompt", R"~("page_text": "x", "system_prompt": "s")~", true},
             {"decide_action", R"~("page_elements": "p")~", false},
             {"health", R"~("x": 1)~", false},
             {"no_such", R"~("x": 1)~", false}};
  } else {
    cases = {{"predict_action", FULL, true},
             {"predict_action_stateless", FULL, true},
             {"ground", FULL, true},
             {"predict_action", R"~("instruction": "i")~", false},
             {"reset", R"~("x": 1)~", false},
             {"health", R"~("x": 1)~", false}};
  }
  std::string input;
  // The id is the index and the token is "t" with the same index, so case 3 has id 3 and token
  // "t3". As the tokens differ, progress sent under another request's token is noticed.
  for (size_t i = 0; i < cases.size(); ++i) {
    input += R"~({"jsonrpc": "2.0", "id": )~" + std::to_string(i) + R"~(, "method": ")~" + cases[i].method +
             R"~(", "params": {)~" + cases[i].params + R"~(, "workDoneToken": "t)~" + std::to_string(i) + "\"}}\n";
  }
  auto r = run_process(sidecar.binary, {}, input);
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> lines = lines_of(r.out);
  // The next output line to check. A reported case takes four lines and any other takes one: 4 * 4
  // + 3 = 19 lines for Brain and 3 * 4 + 3 = 15 for Vision.
  size_t at = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Left open after "value": the texts added below close the value, the params and the message,
    // hence their three closing braces.
    const std::string head = R"~({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": "t)~" +
                             std::to_string(i) + R"~(", "value": )~";
    if (cases[i].reported) {
      // Makes sure that all four lines exist, the three of progress and the response, before they
      // are indexed.
      ASSERT_LT(at + 3, lines.size()) << r.out;
      EXPECT_EQ(lines[at++], head + R"~({"kind": "begin", "title": ")~" + cases[i].method +
                                 R"~(", "cancellable": true, "percentage": 0}}})~");
      EXPECT_EQ(lines[at++], head + R"~({"kind": "report", "percentage": 100, "message": "answer"}}})~");
      EXPECT_EQ(lines[at++], head + R"~({"kind": "end"}}})~");
    }
    ASSERT_LT(at, lines.size()) << r.out;
    // The comma after the id keeps id 1 from matching a longer number such as 10. The head is
    // enough here, since the bodies are compared in AnswersEveryRequestExactly. The failure text
    // is built after the index has moved on, so at - 1 is the line just checked.
    EXPECT_TRUE(lines[at++].starts_with(R"~({"jsonrpc": "2.0", "id": )~" + std::to_string(i) + ", "))
        << cases[i].method << ": " << lines[at - 1];
  }
  // No line may be left over, such as progress sent after the last response.
  EXPECT_EQ(at, lines.size()) << r.out;
}

// Runs each test once per sidecar, under names that end in /Brain or /Vision in place of an index.
INSTANTIATE_TEST_SUITE_P(BothSidecars, StubMode, ::testing::ValuesIn(SIDECARS),
                         [](const ::testing::TestParamInfo<Sidecar>& info) { return info.param.name; });

}  // namespace
