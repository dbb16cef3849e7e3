// Both sidecars as real processes, without models, on request lines too large for the
// memory they may use, or whose parsed form would take more than the limit of one request:
// the request is answered with an error and the next one is served; and memory taken by a
// large line is given back once it has been answered.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

using testsupport::Conversation;
using testsupport::resident_bytes;
using testsupport::run_process;

constexpr size_t MB = 1024 * 1024;

// A sanitizer reserves far more address space than any limit here leaves, and has its own
// allocator.
using testsupport::SANITIZED;
using testsupport::BRAIN;
using testsupport::VISION;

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

// Appends {"id": ID, "method": "health", "params": {"values": [ITEM, ITEM, ...]}} of about
// `size` bytes.
void append_items(std::string& out, const std::string& id, const std::string& item, size_t size) {
  const std::string head = "{\"id\": " + id + ", \"method\": \"health\", \"params\": {\"values\": [" + item;
  out.reserve(out.size() + size + item.size() + 64);
  out += head;
  while (out.size() + item.size() + 1 < size) {
    out += ',';
    out += item;
  }
  out += "]}}";
}

// The line, or its beginning when it is long (for failure messages).
std::string head_of(const std::string& line) { return line.size() <= 300 ? line : line.substr(0, 300) + "..."; }

struct OverLimit {
  const char* name;
  std::function<void(std::string&)> append_line;
  std::string response;  // to the line
};

// Lines whose parsed form would take from 10 to 30 times their size: past the limit of one
// request (256 MiB as the reader counts it) the reader stops building, the request is answered
// with the out-of-memory error and its id, and the next request is served, without any limit
// on the process's memory. Without the limit these lines took up to 1.4 GB each (a 105 MB line
// of nesting 1000 deep took 3.3 GB, and with overcommit the kernel ended the process before
// any answer). A large text below the limit is served as before.
TEST(OutOfMemory, AParsedRequestPastTheLimitIsAnsweredAndTheNextOneServed) {
  std::string nested;  // 1000 arrays, each inside the next
  for (int i = 0; i < 1000; ++i) nested += '[';
  for (int i = 0; i < 1000; ++i) nested += ']';
  const std::vector<OverLimit> cases = {
      {"empty arrays", [](std::string& out) { append_items(out, "7", "[]", 24 * MB); }, out_of_memory_response("7")},
      {"nesting 1000 deep", [&](std::string& out) { append_items(out, "\"deep\"", nested, 16 * MB); },
       out_of_memory_response("\"deep\"")},
      {"small values", [](std::string& out) { append_small_values(out, "[8]", "health", 48 * MB); },
       out_of_memory_response("[8]")},
      {"many keys",
       [](std::string& out) {
         out += "{\"id\": 9, \"method\": \"health\", \"params\": {";
         for (int i = 0; out.size() < 40 * MB; ++i) out += "\"k" + std::to_string(i) + "\": 0, ";
         out += "\"end\": 0}}";
       },
       out_of_memory_response("9")},
      // The id itself past the limit: answered with a null id.
      {"the id",
       [](std::string& out) {
         out += "{\"id\": [0";
         while (out.size() < 48 * MB) out += ",0";
         out += "], \"method\": \"health\"}";
       },
       out_of_memory_response("null")},
      {"a 64 MB text",
       [](std::string& out) {
         append_large_text(out, "decide_action", "page_elements", 64 * MB, 'x',
                           "\"task\": \"t\", \"system_prompt\": \"s\"");
       },
       R"~({"jsonrpc": "2.0", "id": 2, "result": {"action": "need_vision", "reason": "Brain model not loaded (stub mode)", "stub": true}})~"},
  };
  for (const OverLimit& c : cases) {
    std::string input = health_line(1) + "\n";
    c.append_line(input);
    input += '\n';
    input += health_line(3);
    input += '\n';
    const auto r = run_process(BRAIN, {}, input, 600);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    const std::vector<std::string> out = testsupport::lines_of(r.out);
    ASSERT_EQ(out.size(), 3u) << c.name;
    EXPECT_EQ(out[0], health_response("brain", 1)) << c.name;
    EXPECT_TRUE(out[1] == c.response) << c.name << ": " << head_of(out[1]);
    EXPECT_EQ(out[2], health_response("brain", 3)) << c.name;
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
