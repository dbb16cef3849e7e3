// Where each sidecar runs its model, as it reports at load with SIDECARS_LOG_PROMPT=1 (the
// "Engine: " line), on generated models over real pipes: in a build with a GPU back end every
// layer on the GPU device, the image encoder there too, and the settings taken by device (flash
// attention on, drafting on, line units of 128 tokens); in a build without one the CPU's (flash
// attention off but in the encoder, drafting off, line units of 64). A request is then answered
// from the model as scripted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "engine/generated_models.h"
#include "shared/engine/llama/llama_chat_model.h"
#include "support/base64.h"
#include "support/device.h"
#include "support/environment.h"
#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

using testsupport::lines_of;
using testsupport::run_process;

struct Sidecar {
  const char* name;
  bool vision;
};
void PrintTo(const Sidecar& sidecar, std::ostream* out) { *out << sidecar.name; }

std::string engine_line(const std::vector<std::string>& log) {
  for (const std::string& line : log) {
    if (line.starts_with("[sidecar] Engine: ")) return line;
  }
  return "";
}

class EngineProcessOnDevice : public ::testing::TestWithParam<Sidecar> {};

TEST_P(EngineProcessOnDevice, EveryLayerRunsWhereTheBuildPutsItWithThatDevicesSettings) {
  const Sidecar& sidecar = GetParam();
  std::vector<std::string> args;
  std::string input;
  std::string expected;
  if (sidecar.vision) {
    const std::string answer =
        "<thinking>Click Apply.</thinking>\n<tool_call>\n"
        "{\"name\": \"mobile_use\", \"arguments\": {\"action\": \"click\", \"coordinate\": [500, 300]}}\n</tool_call>";
    const std::string folder = sidecar::generated::vision_models(answer);
    args = testsupport::vision_args(folder);
    input = R"({"id": 1, "method": "ground", "params": {"instruction": "Apply", "screenshot_base64": ")" +
            testsupport::base64(testsupport::file_bytes(sidecar::generated::jpeg_image(160, 128))) + R"(", "system_prompt": "You are a GUI agent."}})" + "\n";
    expected = R"({"jsonrpc": "2.0", "id": 1, "result": {"x": 0.5005005005005005, "y": 0.3003003003003003, )"
               R"("confidence": 1.0, "stub": false}})";
  } else {
    args = testsupport::brain_args(sidecar::generated::text_model(
        "<think>\n\n</think>\n\n{\"action\": \"click\", \"params\": {\"idx\": 3}, \"reason\": \"Apply.\"}"));
    input = R"({"id": 1, "method": "decide_action", "params": {"page_elements": "[3] button 'Apply'", )"
            R"("task": "Apply", "system_prompt": "Pick an action."}})"
            "\n";
    expected = R"({"jsonrpc": "2.0", "id": 1, "result": {"action": "click", "params": {"idx": 3}, )"
               R"("reason": "Apply.", "stub": false}})";
  }

  const testsupport::ScopedVariable log_prompt("SIDECARS_LOG_PROMPT", "1");
  const auto result = run_process(std::string(SIDECARS_BIN_DIR) + "/" + sidecar.name, args, input, 900);
  log_prompt.set(std::nullopt);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lines_of(result.out), std::vector<std::string>{expected}) << result.err;

  const std::string line = engine_line(lines_of(result.err));
  static const std::regex ENGINE(
      R"(^\[sidecar\] Engine: (\S+)(?: \(.*\))? \| layers ([0-9]+)/([0-9]+)(, [0-9]+ weights elsewhere \(.*\))?)"
      R"( \| flash attention (on|off) \| drafting (on|off) \| line units ([0-9]+)(?: \| encoder (\S+), )"
      R"(flash attention (on|off))? \| template (\S+)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, ENGINE)) << result.err;
  const std::string device = m[1];
  EXPECT_EQ(m[2], m[3]) << "every layer on " << device << ": " << line;
  EXPECT_GT(std::stoi(m[3]), 0) << line;
  // Weights elsewhere (m[4]) are llama.cpp's choice: the token embeddings stay in the CPU's
  // memory, and a device may decline a weight (the output matrix on Mesa's software device).
  if (testsupport::ON_GPU) {
    EXPECT_NE(device, "CPU") << "a GPU build with no GPU device in use (lavapipe: GGML_VK_VISIBLE_DEVICES=0): " << line;
    EXPECT_EQ(m[5], "on") << line;
    EXPECT_EQ(m[6], "on") << line;
    EXPECT_EQ(m[7], "128") << line;
  } else {
    EXPECT_EQ(device, "CPU") << line;
    EXPECT_EQ(m[5], "off") << line;
    EXPECT_EQ(m[6], "off") << line;
    EXPECT_EQ(m[7], std::to_string(sidecar::LINE_UNIT_TOKENS)) << line;
  }
  if (sidecar.vision) {
    EXPECT_EQ(m[8], device) << "the encoder on the layers' device: " << line;
    EXPECT_EQ(m[9], "on") << line;
  } else {
    EXPECT_FALSE(m[8].matched) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(BothSidecars, EngineProcessOnDevice,
                         ::testing::Values(Sidecar{"brain-sidecar", false}, Sidecar{"vision-sidecar", true}),
                         [](const ::testing::TestParamInfo<Sidecar>& info) {
                           return std::string(info.param.vision ? "Vision" : "Brain");
                         });

}  // namespace
