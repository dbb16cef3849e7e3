// Both sidecars as real processes, without models, on request lines too large for the
// memory they may use: the request is answered with an error and the next one is served;
// and memory taken by a large line is given back once it has been answered.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

using testsupport::Conversation;
using testsupport::resident_bytes;
using testsupport::run_process;

const std::string BRAIN = std::string(SIDECARS_BIN_DIR) + "/brain-sidecar";
const std::string VISION = std::string(SIDECARS_BIN_DIR) + "/vision-sidecar";

constexpr size_t MB = 1024 * 1024;

// A sanitizer reserves far more address space than any limit here leaves, and has its own
// allocator.
using testsupport::SANITIZED;

// Appends {"id": ID, "method": METHOD, "params": {"values": [0, 0, ...]}} of about `size` bytes.
void append_small_values(std::string& out, const std::string& id, const std::string& method, size_t size) {
  const std::string head = "{\"id\": " + id + ", \"method\": \"" + method + "\", \"params\": {\"values\": [0";
  out.reserve(out.size() + size + 64);
  out += head;
  for (size_t i = head.size(); i + 2 < size; i += 2) out += ",0";
  out += "]}}";
}

// Appends a request whose text member is `size` bytes of `fill`: {"id": 2, "method": METHOD,
// "params": {TEXT: "xxx...", OTHERS}}.
void append_large_text(std::string& out, const std::string& method, const std::string& text, size_t size, char fill,
                       const std::string& others) {
  out.reserve(out.size() + size + 256);
  out += "{\"id\": 2, \"method\": \"" + method + "\", \"params\": {\"" + text + "\": \"";
  out.append(size, fill);
  out += "\", " + others + "}}";
}

std::string health_line(int id) { return "{\"id\": " + std::to_string(id) + ", \"method\": \"health\"}"; }

std::string health_response(const std::string& model, int id) {
  return "{\"jsonrpc\": \"2.0\", \"id\": " + std::to_string(id) + ", \"result\": {\"status\": \"ok\", \"model\": \"" +
         model + " (stubbed)\", \"model_path\": null}}";
}

std::string out_of_memory_response(const std::string& id) {
  return "{\"jsonrpc\": \"2.0\", \"id\": " + id +
         ", \"error\": {\"code\": -32603, \"message\": \"Out of memory while reading the request\"}}";
}

struct TooLarge {
  const char* name;
  std::string binary;
  std::string model;                              // as the health result names it
  std::function<void(std::string&)> append_line;  // appends the request that does not fit
  std::string id;                                 // the id its error response carries
};

#if defined(__linux__)
TEST(OutOfMemory, ARequestTooLargeForMemoryIsAnsweredAndTheNextOneServed) {
  if (SANITIZED) GTEST_SKIP() << "an address-space limit does not hold under a sanitizer";
  const rlim_t limit = 512 * MB;
  const std::vector<TooLarge> cases = {
      // 32 M values: the line is read in full but its parsed form does not fit; the id is
      // found anyway.
      {"values", BRAIN, "brain", [](std::string& out) { append_small_values(out, "\"big\"", "health", 64 * MB); },
       "\"big\""},
      {"values in a screenshot request", VISION, "vision",
       [](std::string& out) { append_small_values(out, "7", "predict_action", 64 * MB); }, "7"},
      // A line that the input buffer cannot grow to hold: dropped, its id unknown.
      {"text", BRAIN, "brain",
       [](std::string& out) {
         append_large_text(out, "decide_action", "page_elements", 300 * MB, 'x',
                           "\"task\": \"t\", \"system_prompt\": \"s\"");
       },
       "null"},
  };
  for (const TooLarge& c : cases) {
    std::string input = health_line(1) + "\n";
    c.append_line(input);
    input += '\n';
    input += health_line(3);
    input += '\n';
    const auto r = run_process(c.binary, {}, input, 600, false, limit);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, health_response(c.model, 1) + "\n" + out_of_memory_response(c.id) + "\n" +
                         health_response(c.model, 3) + "\n")
        << c.name;
    EXPECT_NE(r.err.find("[sidecar] Error: Out of memory while reading the request\n"), std::string::npos)
        << c.name << ": " << r.err;
  }
}

struct LargeLine {
  const char* name;
  std::string binary;
  std::function<void(std::string&)> append_line;
};

TEST(Memory, ALargeRequestLineIsGivenBackOnceAnswered) {
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
  const std::vector<LargeLine> cases = {
      {"text", BRAIN,
       [](std::string& out) {
         append_large_text(out, "decide_action", "page_elements", 64 * MB, 'x',
                           "\"task\": \"t\", \"system_prompt\": \"s\"");
       }},
      {"screenshot", VISION,
       [](std::string& out) {
         append_large_text(out, "predict_action_stateless", "screenshot_base64", 64 * MB, 'A',
                           "\"instruction\": \"i\", \"system_prompt\": \"s\"");
       }},
      {"small values", BRAIN, [](std::string& out) { append_small_values(out, "2", "health", 16 * MB); }},
  };
  for (const LargeLine& c : cases) {
    Conversation sidecar(c.binary, {});
    ASSERT_NE(sidecar.exchange(health_line(1)), "") << c.name;
    const size_t idle = resident_bytes(sidecar.pid());
    std::string line;
    c.append_line(line);
    EXPECT_NE(sidecar.exchange(line), "") << c.name;
    EXPECT_NE(sidecar.exchange(health_line(3)), "") << c.name;
    // Generous: what matters is that tens of megabytes do not stay.
    EXPECT_LT(resident_bytes(sidecar.pid()), idle + 24 * MB) << c.name << ", idle " << idle / MB << " MB";
    EXPECT_EQ(sidecar.finish(), 0) << c.name;
  }
}
#endif

}  // namespace
