// The channel's line rules: reading, stripping of lone surrogates, the three envelopes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/channel/jsonrpc.h"
#include "shared/channel/progress.h"
#include "shared/channel/settings.h"
#include "support/environment.h"

namespace {

using sidecar::JsonObject;
using sidecar::JsonValue;

// Drives the line protocol from both ends: texts are parsed into optional JSON values, replies and
// notifications are formatted to exact strings, and the same calls then run over real pipes. The
// descriptors and the current progress request are state that outlives a call, so a test that
// redirects the channel puts 0 and 1 back before it ends. In the progress tests begin, reports and
// end must come in that order, and the pipe is read after its write end is closed.
TEST(Channel, RequestLines) {
  EXPECT_FALSE(sidecar::parse_request_line(""));
  EXPECT_FALSE(sidecar::parse_request_line(" \t\r"));
  EXPECT_FALSE(sidecar::parse_request_line("null"));
  EXPECT_FALSE(sidecar::parse_request_line("{"));
  EXPECT_FALSE(sidecar::parse_request_line("\xc2\xa0{}\xe2\x80\x8b"));  // zero-width space is no white space
  // A valid array or text is returned as it is, so a caller that needs an object has to test the
  // type itself.
  auto arr = sidecar::parse_request_line("[1, 2]");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->is_array());
  auto text = sidecar::parse_request_line("\"health\"");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->as_string(), "health");
  // The white-space set of the system: a no-break space and a line separator are trimmed.
  auto obj = sidecar::parse_request_line("\xc2\xa0 {\"a\": 1}\r\xe2\x80\xa8");
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->is_object());
}

TEST(Channel, LoneSurrogatesAreStrippedFromTextsNotKeys) {
  auto v =
      sidecar::parse_request_line(R"({"params": {"t": "a\ud800b", "pair": "\ud83d\ude00", "k\udc00": ["\udfff"]}})");
  ASSERT_TRUE(v);
  const JsonValue& params = *v->get("params");
  EXPECT_EQ(params.get("t")->as_string(), "ab");
  EXPECT_EQ(params.get("pair")->as_string(), "\xF0\x9F\x98\x80");
  // The lookup uses the three raw bytes ED B0 80, the encoded form of U+DC00, because a key keeps
  // the surrogate that a text loses.
  const JsonValue* odd = params.get("k\xED\xB0\x80");
  ASSERT_NE(odd, nullptr);
  // Stripping reaches into nested arrays, and a text made of nothing but a surrogate stays as an
  // empty element.
  EXPECT_EQ(odd->as_array()[0].as_string(), "");
  // A key carried back into a result keeps its surrogate, written as its escape.
  JsonObject result;
  result.append("k\xED\xB0\x80", "v\xED\xA0\x80");
  // The id literal is split because a hex escape takes in every hex digit after it, and "d" is
  // one.
  EXPECT_EQ(sidecar::format_response(JsonValue("i\xED\xA0\x80"
                                               "d"),
                                     result),
            R"({"jsonrpc": "2.0", "id": "id", "result": {"k\udc00": "v"}})");
}

TEST(Channel, Envelopes) {
  EXPECT_EQ(sidecar::format_error(nullptr, sidecar::INVALID_PARAMS, "Request must be a JSON object"),
            R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32602, "message": "Request must be a JSON object"}})");
  // Here the id keeps its surrogate as an escape while the message loses it; a response strips the
  // id too.
  EXPECT_EQ(sidecar::format_error(JsonValue("x\xED\xA0\x80"), -32603, "bad \xED\xA0\x80\xE2\x80\x94 x"),
            R"({"jsonrpc": "2.0", "id": "x\ud800", "error": {"code": -32603, "message": "bad \u2014 x"}})");
  // Null, an empty array and a text left empty by stripping each become {}, while the number 0.5
  // further down passes unchanged.
  EXPECT_EQ(sidecar::format_notification("progress", JsonValue()),
            R"({"jsonrpc": "2.0", "method": "progress", "params": {}})");
  EXPECT_EQ(sidecar::format_notification("progress", sidecar::JsonArray{}),
            R"({"jsonrpc": "2.0", "method": "progress", "params": {}})");
  EXPECT_EQ(sidecar::format_notification("p", JsonValue("\xED\xA0\x80")),
            R"({"jsonrpc": "2.0", "method": "p", "params": {}})");
  EXPECT_EQ(sidecar::format_notification("p", JsonValue(0.5)), R"({"jsonrpc": "2.0", "method": "p", "params": 0.5})");
  JsonObject result;
  // NaN is written as a bare word, and 100.0 keeps its fraction so that it stays distinct from the
  // integer 100.
  result.append("score", std::nan(""));
  result.append("f", 100.0);
  result.append("i", 100);
  result.append("s", "\xC3\xA9\xF0\x9F\x98\x80\n\"\\/");
  EXPECT_EQ(
      sidecar::format_response(7, result),
      R"({"jsonrpc": "2.0", "id": 7, "result": {"score": NaN, "f": 100.0, "i": 100, "s": "\u00e9\ud83d\ude00\n\"\\/"}})");
}

TEST(Channel, ReadsLinesFromADescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The three lines end in CR LF, in LF, and in nothing; the last must still be delivered at end
  // of input.
  const std::string input = "{\"a\": 1}\r\n  [2]\n\"x\"";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end open the fourth read would block instead of meeting end of file.
  close(fds[1]);
  sidecar::set_channel_fds(fds[0], 1);
  auto a = sidecar::read_request();
  auto b = sidecar::read_request();
  auto c = sidecar::read_request();
  auto d = sidecar::read_request();
  // Restored before the ASSERT below, which leaves the test at once on failure and would pass a
  // closed descriptor on to later tests.
  sidecar::set_channel_fds(0, 1);
  close(fds[0]);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->is_object());
  EXPECT_TRUE(b->is_array());
  EXPECT_EQ(c->as_string(), "x");
  EXPECT_FALSE(d);
}

// SIDECARS_NON_FINITE=null: every line the channel writes spells not-a-number and the
// infinities as null, in the id, the result and a notification's params; any other value, or
// none, keeps the bare words.
TEST(Channel, NonFiniteNumbersAsNullOnRequest) {
  JsonObject result;
  result.append("score", std::nan(""));
  result.append("range", sidecar::JsonArray{JsonValue(-HUGE_VAL), JsonValue(HUGE_VAL), JsonValue(0.5)});
  struct Case {
    std::optional<std::string> setting;
    std::string response;
    std::string notification;
  };
  const std::string words = R"({"jsonrpc": "2.0", "id": NaN, "result": {"score": NaN, "range": [-Infinity, Infinity, 0.5]}})";
  const std::string nulls = R"({"jsonrpc": "2.0", "id": null, "result": {"score": null, "range": [null, null, 0.5]}})";
  const std::vector<Case> cases = {
      {std::nullopt, words, R"({"jsonrpc": "2.0", "method": "m", "params": {"p": Infinity}})"},
      {"null", nulls, R"({"jsonrpc": "2.0", "method": "m", "params": {"p": null}})"},
      {"words", words, R"({"jsonrpc": "2.0", "method": "m", "params": {"p": Infinity}})"},
      {"NULL", words, R"({"jsonrpc": "2.0", "method": "m", "params": {"p": Infinity}})"},
  };
  for (const Case& c : cases) {
    const testsupport::ScopedVariable setting("SIDECARS_NON_FINITE", c.setting);
    sidecar::set_non_finite(sidecar::read_settings().non_finite);
    EXPECT_EQ(sidecar::format_response(JsonValue(std::nan("")), result), c.response) << c.setting.value_or("unset");
    EXPECT_EQ(sidecar::format_notification("m", JsonObject{{"p", JsonValue(HUGE_VAL)}}), c.notification);
    // Errors carry no number of the host's but the id.
    EXPECT_EQ(sidecar::format_error(JsonValue(1), -32603, "x"),
              R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32603, "message": "x"}})");
  }
  sidecar::set_non_finite(sidecar::NonFinite::Words);
}

// The lines that `run` writes where responses go.
std::string written_by(const std::function<void()>& run) {
  int fds[2];
  if (pipe(fds) != 0) return "(no pipe)";
  sidecar::set_channel_fds(0, fds[1]);
  run();
  sidecar::set_channel_fds(0, 1);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

// The notifications of a request with a token, written where responses go: "begin" with the
// first report, a report for every change of phase, percentages that never go back, "end".
// A token of another type, or none, writes nothing.
TEST(Progress, NotificationsOfARequestWithAToken) {
  auto run = [](const JsonValue& token) {
    JsonObject params;
    params.append("page", "p");
    if (!token.is_null()) params.append("workDoneToken", token);
    sidecar::progress_begin_request(params, "run_prompt");
    sidecar::progress_report(40.7, "prompt");
    sidecar::progress_report(20, "answer");
    sidecar::progress_report(150, "prompt");
    sidecar::progress_end_request();
  };
  const std::string out = written_by([&] {
    run(JsonValue("t"));
    for (const JsonValue& ignored : {JsonValue(), JsonValue(1.0), JsonValue(true), JsonValue(sidecar::JsonArray{})}) {
      run(ignored);
    }
    run(JsonValue(-4));
  });
  auto lines = [](const std::string& token) {
    const std::string head = R"({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": )" + token +
                             R"(, "value": )";
    return head + R"({"kind": "begin", "title": "run_prompt", "cancellable": true, "percentage": 0}}})" + "\n" +
           head + R"({"kind": "report", "percentage": 40, "message": "prompt"}}})" + "\n" + head +
           R"({"kind": "report", "percentage": 40, "message": "answer"}}})" + "\n" + head +
           R"({"kind": "report", "percentage": 100, "message": "prompt"}}})" + "\n" + head + R"({"kind": "end"}}})" +
           "\n";
  };
  EXPECT_EQ(out, lines("\"t\"") + lines("-4"));
}

// A request with a token that never reports (no model work) writes nothing, not even "end".
TEST(Progress, NothingWithoutAReport) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  sidecar::set_channel_fds(0, fds[1]);
  JsonObject params;
  params.append("workDoneToken", "t");
  sidecar::progress_begin_request(params, "health");
  // The token already counts as active here, although "begin" waits for a first report.
  EXPECT_TRUE(sidecar::progress_on());
  sidecar::progress_end_request();
  EXPECT_FALSE(sidecar::progress_on());
  sidecar::progress_report(10, "prompt");  // no request: nothing
  sidecar::set_channel_fds(0, 1);
  close(fds[1]);
  char buf[16];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);
  close(fds[0]);
}

// The bar reaches its end: a request with a token that is not cancelled gets a report of 100
// (in its last phase) just before "end", unless its last report said 100 already; a stub
// answer is "begin", a report of 100 in the phase "answer", and "end".
TEST(Progress, TheLastReportSays100UnlessCancelled) {
  using Step = std::pair<double, std::string>;  // a report; percentage -1: the stub answer
  struct Case {
    std::vector<Step> reports;
    bool cancelled;
    std::vector<std::string> values;  // after "begin"
  };
  const std::vector<Case> cases = {
      {{{40, "prompt"}, {60, "answer"}},
       false,
       {R"({"kind": "report", "percentage": 40, "message": "prompt"})",
        R"({"kind": "report", "percentage": 60, "message": "answer"})",
        R"({"kind": "report", "percentage": 100, "message": "answer"})", R"({"kind": "end"})"}},
      {{{40, "prompt"}, {60, "answer"}},
       true,
       {R"({"kind": "report", "percentage": 40, "message": "prompt"})",
        R"({"kind": "report", "percentage": 60, "message": "answer"})", R"({"kind": "end"})"}},
      {{{10, "image encoder"}},
       false,
       {R"({"kind": "report", "percentage": 10, "message": "image encoder"})",
        R"({"kind": "report", "percentage": 100, "message": "image encoder"})", R"({"kind": "end"})"}},
      {{{90, "prompt"}, {100, "answer"}},
       false,
       {R"({"kind": "report", "percentage": 90, "message": "prompt"})",
        R"({"kind": "report", "percentage": 100, "message": "answer"})", R"({"kind": "end"})"}},
      {{{-1, ""}},
       false,
       {R"({"kind": "report", "percentage": 100, "message": "answer"})", R"({"kind": "end"})"}},
  };
  const std::string head = R"({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": 3, "value": )";
  for (const Case& c : cases) {
    for (const bool with_token : {true, false}) {
      const std::string out = written_by([&] {
        JsonObject params;
        if (with_token) params.append("workDoneToken", 3);
        sidecar::progress_begin_request(params, "score_job");
        for (const auto& [percentage, phase] : c.reports) {
          if (percentage < 0) {
            sidecar::progress_stub_answer();
          } else {
            sidecar::progress_report(percentage, phase);
          }
        }
        sidecar::progress_end_request(c.cancelled);
      });
      std::string expected;
      if (with_token) {
        expected = head + R"({"kind": "begin", "title": "score_job", "cancellable": true, "percentage": 0}}})" "\n";
        for (const std::string& value : c.values) expected += head + value + "}}\n";
      }
      EXPECT_EQ(out, expected) << c.reports.size() << " reports, cancelled " << c.cancelled;
    }
  }
}

}  // namespace
