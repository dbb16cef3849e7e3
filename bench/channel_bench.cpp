// The request loop on one request line that carries a 4 MB Base64 screenshot: read_request
// (read + trim + parse + strip), dispatch and send_response, against simdjson parsing the
// same line in the same binary.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <simdjson.h>
#include <random>
#include <string>

#include "shared/channel/jsonrpc.h"
#include "shared/channel/process.h"
#include "shared/channel/request_loop.h"
#include "vision/predict.h"

namespace {

using sidecar::JsonObject;
using sidecar::JsonValue;

std::string make_line() {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string b64(4 * 1024 * 1024, 'A');
  for (auto& c : b64) c = alphabet[rng() % 64];
  return R"({"jsonrpc": "2.0", "id": 42, "method": "METHOD", "params": {"instruction": "Click the \u201cApply\u201d button", "screenshot_base64": ")" +
         b64 + R"(", "system_prompt": "You are a GUI agent.", "context_hint": "Upload step"}})" + "\n";
}

std::string line_for(const std::string& method) {
  static const std::string base = make_line();
  std::string line = base;
  line.replace(line.find("METHOD"), 6, method);
  return line;
}

// Runs the real request loop over an in-memory file holding the line; output to /dev/null.
void run_loop(benchmark::State& state, const std::string& line, const std::vector<sidecar::Method>& methods) {
  sidecar::tune_allocator();  // as the sidecars do at start-up
  int in = memfd_create("request", 0);
  if (write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write");
  int out = open("/dev/null", O_WRONLY);
  int saved_err = dup(2);
  dup2(out, 2);  // the stub handlers log each call
  for (auto _ : state) {
    lseek(in, 0, SEEK_SET);
    sidecar::set_channel_fds(in, out);
    sidecar::run_request_loop(methods);
  }
  dup2(saved_err, 2);
  close(saved_err);
  close(in);
  close(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

void BM_RequestLoop_StubPrediction(benchmark::State& state) {
  run_loop(state, line_for("predict_action_stateless"),
           {{"predict_action_stateless", vision::handle_predict_action_stateless}});
}
BENCHMARK(BM_RequestLoop_StubPrediction)->Unit(benchmark::kMillisecond);

// The handler hands the whole params back, so the response line carries the 4 MB too.
void BM_RequestLoop_Echo(benchmark::State& state) {
  run_loop(state, line_for("echo"), {{"echo", [](const JsonObject& params) { return JsonValue(params); }}});
}
BENCHMARK(BM_RequestLoop_Echo)->Unit(benchmark::kMillisecond);

// The same work without the pipe: the line is already in memory, as it is for simdjson.
void BM_InMemory_StubPrediction(benchmark::State& state) {
  const std::string line = line_for("predict_action_stateless");
  const std::string_view body(line.data(), line.size() - 1);
  int out = open("/dev/null", O_WRONLY);
  int saved_err = dup(2);
  dup2(out, 2);
  for (auto _ : state) {
    std::optional<JsonValue> request = sidecar::parse_request_line(body);
    JsonObject& fields = request->as_object();
    JsonValue result = vision::handle_predict_action_stateless(fields.find("params")->as_object());
    std::string response = sidecar::format_response(std::move(*fields.find("id")), std::move(result));
    benchmark::DoNotOptimize(response.data());
  }
  dup2(saved_err, 2);
  close(saved_err);
  close(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_InMemory_StubPrediction)->Unit(benchmark::kMillisecond);

void BM_Simdjson_Parse(benchmark::State& state) {
  const std::string line = line_for("predict_action_stateless");
  simdjson::dom::parser parser;
  simdjson::padded_string padded(line);
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto error = parser.parse(padded).get(doc);
    if (error) state.SkipWithError("simdjson failed");
    std::string_view shot;
    if (doc["params"]["screenshot_base64"].get(shot)) state.SkipWithError("no screenshot");
    benchmark::DoNotOptimize(shot.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_Simdjson_Parse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
