// The chat model with an image projector: scripted qwen3vl language model, tiny
// qwen3vl_merger projector, JPEG screenshots through the whole image path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <fstream>
#include <functional>
#include <sstream>

#include "generated_models.h"
#include "shared/channel/failure.h"
#include "shared/engine/chat_model_llama.h"
#include "support/base64.h"

namespace sidecar {
namespace {

using ::testing::HasSubstr;

const std::string ANSWER =
    "<thinking>The \"Sign in\" button is at the top right, I will click it.</thinking>\n<tool_call>\n"
    "{\"name\": \"mobile_use\", \"arguments\": {\"action\": \"click\", \"coordinate\": [500, 300]}}\n</tool_call>";

std::string _file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

std::string _jpeg_url(int width, int height) {
  return "data:image/jpeg;base64," + testsupport::base64(_file(generated::jpeg_image(width, height)));
}

JsonValue _image_part(const std::string& url) {
  return JsonObject{{"type", "image_url"}, {"image_url", JsonObject{{"url", url}}}};
}

JsonValue _text_part(const std::string& text) { return JsonObject{{"type", "text"}, {"text", text}}; }

std::vector<ChatMessage> _messages(const std::vector<JsonValue>& user_parts,
                                   const std::string& system = "You are a GUI agent.") {
  return {ChatMessage{"system", JsonValue(system)}, ChatMessage{"user", JsonValue(JsonArray(user_parts))}};
}

class VisionModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string folder = generated::vision_models(ANSWER);
    model_ = LlamaChatModel::load(folder + "/qwen3vl-test.gguf", folder + "/mmproj-qwen3vl-test.gguf").release();
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static ChatCompletion ask(const std::vector<JsonValue>& parts, const std::vector<std::string>& stop = {}) {
    return model_->complete(_messages(parts), JsonValue(1024), 0.0, stop);
  }
  static LlamaChatModel* model_;
};
LlamaChatModel* VisionModel::model_ = nullptr;

TEST_F(VisionModel, AnswersWithTheImageInThePrompt) {
  ASSERT_TRUE(model_->has_projector());
  const ChatCompletion completion =
      ask({_text_part("Instruction: sign in."), _image_part(_jpeg_url(128, 96)), _text_part("What next?")});
  EXPECT_EQ(completion.content, ANSWER);
  EXPECT_EQ(completion.finish_reason, "stop");
  EXPECT_EQ(model_->view_prompt(_messages({_text_part("a"), _image_part(_jpeg_url(128, 96))})).text,
            "<|im_start|>system\nYou are a GUI agent.<|im_end|>\n<|im_start|>user\na<image><|im_end|>\n"
            "<|im_start|>assistant\n");
}

TEST_F(VisionModel, PromptTokensCountTheImageTokens) {
  // One image token per 32 x 32 pixels: 64 x 64 gives 4 tokens, 128 x 96 gives 12 and
  // 160 x 128 gives 20.
  auto with = [](int width, int height) {
    return ask({_text_part("Instruction: sign in."), _image_part(_jpeg_url(width, height)), _text_part("What next?")});
  };
  const ChatCompletion tiny = with(64, 64);
  const ChatCompletion small = with(128, 96);
  const ChatCompletion medium = with(160, 128);
  EXPECT_EQ(small.prompt_tokens - tiny.prompt_tokens, 8);
  EXPECT_EQ(medium.prompt_tokens - small.prompt_tokens, 8);
  // A screenshot larger than the projector takes is scaled down to at most 64 tokens.
  const ChatCompletion large = with(1280, 720);
  EXPECT_GT(large.prompt_tokens - tiny.prompt_tokens, 20);
  EXPECT_LE(large.prompt_tokens - tiny.prompt_tokens, 60);
  EXPECT_EQ(large.content, ANSWER);
}

TEST_F(VisionModel, StopStringCutsTheToolCall) {
  const ChatCompletion completion = ask({_text_part("Go."), _image_part(_jpeg_url(128, 96))}, {"</tool_call>"});
  EXPECT_EQ(completion.content, ANSWER.substr(0, ANSWER.find("</tool_call>")));
  EXPECT_EQ(completion.finish_reason, "stop");
}

TEST_F(VisionModel, ARetryReusesTheImageAndAnotherImageIsEvaluated) {
  const auto first = _messages({_text_part("Instruction: open settings."), _image_part(_jpeg_url(160, 128)),
                                _text_part("Previous actions: none.")});
  const ChatCompletion a = model_->complete(first, JsonValue(1024), 0.0, {});
  const ChatCompletion b = model_->complete(first, JsonValue(1024), 0.0, {});
  EXPECT_EQ(a.content, b.content);
  EXPECT_EQ(a.prompt_tokens, b.prompt_tokens);
  const LlamaStats retry = model_->last_stats();
  EXPECT_EQ(retry.reused_units, retry.units - 1);
  EXPECT_GE(retry.reused_tokens, 20);  // the image's 5 x 4 tokens at least
  // The image is a unit of its own; the generation prompt is the last unit, alone.
  const auto& shapes = retry.unit_shapes;
  EXPECT_EQ(std::count_if(shapes.begin(), shapes.end(), [](const auto& shape) { return shape.image; }), 1);
  EXPECT_EQ(shapes.back(), (LlamaStats::UnitShape{3, false}));
  EXPECT_EQ(retry.evaluated_tokens, 3);

  // Same size, other pixels: the image is evaluated again from its start.
  const auto other = _messages({_text_part("Instruction: open settings."), _image_part(_jpeg_url(160, 127)),
                                _text_part("Previous actions: none.")});
  model_->complete(other, JsonValue(1024), 0.0, {});
  EXPECT_LT(model_->last_stats().reused_tokens, retry.reused_tokens);
}

TEST_F(VisionModel, BadImagesFailAndTheNextRequestIsServed) {
  const std::string good_jpeg = _file(generated::jpeg_image(128, 96));
  const std::string cut = good_jpeg.substr(0, good_jpeg.size() / 2);  // header intact, pixel data cut off
  std::string twelve_bit = good_jpeg;                                 // a sample precision the decoder does not take
  const size_t sof = twelve_bit.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  twelve_bit[sof + 4] = 12;
  std::string bomb = good_jpeg;
  // Claim 60000 x 60000 pixels in the frame header.
  bomb[sof + 5] = static_cast<char>(0xEA);
  bomb[sof + 6] = static_cast<char>(0x60);
  bomb[sof + 7] = static_cast<char>(0xEA);
  bomb[sof + 8] = static_cast<char>(0x60);
  // Entropy data cut off, with an end-of-image marker put back after it.
  const std::string cut_with_end = cut + "\xFF\xD9";
  // A small file whose frame header claims 6000 x 6000 pixels (within the pixel limit).
  std::string claims_more = good_jpeg;
  claims_more[sof + 5] = static_cast<char>(6000 >> 8);
  claims_more[sof + 6] = static_cast<char>(6000 & 0xFF);
  claims_more[sof + 7] = static_cast<char>(6000 >> 8);
  claims_more[sof + 8] = static_cast<char>(6000 & 0xFF);
  struct Case {
    std::string url;
    const char* message;
  };
  const Case cases[] = {
      {"data:image/jpeg;base64," + testsupport::base64(cut_with_end),
       "image 0 could not be decoded as a JPEG image: Corrupt JPEG data: premature end of data segment"},
      {"data:image/jpeg;base64," + testsupport::base64(claims_more),
       "image 0 could not be decoded as a JPEG image: Corrupt JPEG data: premature end of data segment"},
      {"data:image/jpeg;base64," + testsupport::base64(twelve_bit), "image 0 could not be decoded as a JPEG image"},
      {"data:image/jpeg;base64," + testsupport::base64(cut), "JPEG image is cut short"},
      {"data:image/jpeg;base64," + testsupport::base64(bomb), "60000 x 60000 pixels, more than the limit of 40000000"},
      {"data:image/jpeg;base64,not base64!", "not valid Base64"},
      {"data:image/png;base64," + testsupport::base64(good_jpeg), "must start with \"data:image/jpeg;base64,\""},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(generated::error_of([&] { ask({_text_part("Go."), _image_part(c.url)}); }), HasSubstr(c.message));
    EXPECT_EQ(ask({_text_part("Go."), _image_part(_jpeg_url(128, 96))}).content, ANSWER) << "after " << c.message;
  }
  // Two images of 30 megapixels each pass one by one but not together.
  std::string large = good_jpeg;
  large[sof + 5] = static_cast<char>(6000 >> 8);
  large[sof + 6] = static_cast<char>(6000 & 0xFF);
  large[sof + 7] = static_cast<char>(5000 >> 8);
  large[sof + 8] = static_cast<char>(5000 & 0xFF);
  const std::string large_url = "data:image/jpeg;base64," + testsupport::base64(large);
  EXPECT_THAT(generated::error_of([&] {
                ask({_image_part(large_url), _image_part(large_url), _text_part("Go.")});
              }),
              HasSubstr("the images of one request hold 60000000 pixels, more than the limit of 40000000"));
}

TEST(VisionPrefixReuse, WarmAnswersEqualColdAnswers) {
  const std::string folder = generated::vision_models(ANSWER);
  LlamaOptions cold_options;
  cold_options.prefix_reuse = false;
  auto warm = LlamaChatModel::load(folder + "/qwen3vl-test.gguf", folder + "/mmproj-qwen3vl-test.gguf");
  auto cold = LlamaChatModel::load(folder + "/qwen3vl-test.gguf", folder + "/mmproj-qwen3vl-test.gguf", cold_options);
  std::string system = "You are a GUI agent.";
  for (int i = 0; i < 30; ++i) system += " Rule " + std::to_string(i) + ": look before you click.";
  const std::vector<std::vector<ChatMessage>> requests = {
      _messages({_text_part("Step 1."), _image_part(_jpeg_url(128, 96))}, system),
      _messages({_text_part("Step 1."), _image_part(_jpeg_url(128, 96))}, system),
      _messages({_text_part("Step 2."), _image_part(_jpeg_url(160, 128))}, system),
      _messages({_text_part("Step 2."), _image_part(_jpeg_url(160, 128)), _text_part("Stuck? Try another element.")},
                system),
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    const ChatCompletion a = warm->complete(requests[i], JsonValue(1024), 0.0, {"</tool_call>"});
    const ChatCompletion b = cold->complete(requests[i], JsonValue(1024), 0.0, {"</tool_call>"});
    EXPECT_EQ(a.content, b.content) << "request " << i;
    EXPECT_EQ(a.prompt_tokens, b.prompt_tokens) << "request " << i;
    EXPECT_EQ(warm->last_stats().logits_digest, cold->last_stats().logits_digest) << "request " << i;
    EXPECT_EQ(warm->last_stats().reused_tokens > 0, i > 0) << "request " << i;
  }
}

}  // namespace
}  // namespace sidecar
