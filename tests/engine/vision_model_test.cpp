// The chat model with an image projector: scripted qwen3vl language model, tiny
// qwen3vl_merger projector, JPEG screenshots through the whole image path; the encodings of
// the last images taken up again, and projectors the encoder cannot run refused at load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <iterator>
#include <memory>
#include <utility>
#include <sstream>

#include "generated_models.h"
#include "ggml.h"
#include "gguf.h"
#include "shared/channel/failure.h"
#include "shared/channel/jsonrpc.h"
#include "shared/channel/model_call.h"
#include "shared/engine/llama/checks/projector_check.h"
#include "shared/engine/llama/image_store.h"
#include "shared/engine/llama/llama_chat_model.h"
#include "support/base64.h"
#include "support/engine_options.h"

namespace sidecar {
namespace {

using ::testing::HasSubstr;

const std::string ANSWER =
    "<thinking>The \"Sign in\" button is at the top right, I will click it.</thinking>\n<tool_call>\n"
    "{\"name\": \"mobile_use\", \"arguments\": {\"action\": \"click\", \"coordinate\": [500, 300]}}\n</tool_call>";

std::string _jpeg_url(int width, int height) {
  const std::string jpeg = testsupport::file_bytes(generated::jpeg_image(width, height));
  return "data:image/jpeg;base64," + testsupport::base64(jpeg);
}

// The same picture at another JPEG quality: the same size, other bytes.
std::string _jpeg_url(int width, int height, int quality) {
  const std::string path = generated::generated(
      "jpeg", std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(quality), ".jpg");
  return "data:image/jpeg;base64," + testsupport::base64(testsupport::file_bytes(path));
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
    model_ = LlamaChatModel::load(folder + "/qwen3vl-test.gguf", folder + "/mmproj-qwen3vl-test.gguf", testsupport::engine_options()).release();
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
  const std::string good_jpeg = testsupport::file_bytes(generated::jpeg_image(128, 96));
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

// The vision pair twice: a model that reuses its cache, and one that always starts from an empty one.
testsupport::WarmAndCold _warm_and_cold() {
  const std::string folder = generated::vision_models(ANSWER);
  return testsupport::warm_and_cold(folder + "/qwen3vl-test.gguf", folder + "/mmproj-qwen3vl-test.gguf",
                                    testsupport::engine_options());
}

TEST(VisionPrefixReuse, WarmAnswersEqualColdAnswers) {
  auto [warm, cold] = _warm_and_cold();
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

// Two system prompts taking turns over the screenshots of an episode (a prediction, then a
// grounding of the same screen with a prompt of its own): from the second screen on each request
// brings its system prompt back, and only that (a screenshot is never kept: the prediction again
// with a hint takes it from the image store), and every prompt's logits are those of a model that
// always starts from an empty cache.
TEST(VisionKeptPrompts, SystemPromptsTakingTurnsAnswerAsAColdModel) {
  auto [warm, cold] = _warm_and_cold();
  std::string predict = "You are a GUI agent.";
  for (int i = 0; i < 30; ++i) predict += " Rule " + std::to_string(i) + ": look before you click.";
  std::string ground = "You point at the element the user names.";
  for (int i = 0; i < 30; ++i) ground += " Hint " + std::to_string(i) + ": answer one point.";
  struct Request {
    std::vector<ChatMessage> messages;
    bool restores;
    bool encodes;
  };
  const std::string first = _jpeg_url(128, 96), second = _jpeg_url(160, 128);
  const std::vector<Request> requests = {
      {_messages({_text_part("Step 1."), _image_part(first)}, predict), false, true},
      {_messages({_text_part("The Sign in button"), _image_part(first)}, ground), false, false},  // stored image
      {_messages({_text_part("Step 2."), _image_part(second)}, predict), true, true},
      {_messages({_text_part("The Sign in button"), _image_part(second)}, ground), true, false},
      {_messages({_text_part("Step 2."), _image_part(second), _text_part("Stuck? Try another element.")}, predict),
       true, false},
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    const ChatCompletion a = warm->complete(requests[i].messages, JsonValue(1024), 0.0, {"</tool_call>"});
    const ChatCompletion b = cold->complete(requests[i].messages, JsonValue(1024), 0.0, {"</tool_call>"});
    const LlamaStats& stats = warm->last_stats();
    EXPECT_EQ(a.content, b.content) << "request " << i;
    EXPECT_EQ(stats.logits_digest, cold->last_stats().logits_digest) << "request " << i;
    EXPECT_EQ(stats.restored_tokens > 0, requests[i].restores) << "request " << i;
    EXPECT_EQ(stats.encoded_images > 0, requests[i].encodes) << "request " << i;
  }
  // The last one took its system prompt from the kept prompts and its screenshot from the image
  // store.
  EXPECT_EQ(warm->last_stats().stored_images, 1);
  EXPECT_GT(warm->last_stats().restored_tokens, 0);
  EXPECT_EQ(warm->last_stats().reused_tokens, warm->last_stats().restored_tokens);
}

TEST_F(VisionModel, TheImageEncoderKeepsFlashAttention) {
  // The language model's context runs without flash attention on CPU cores; the encoder keeps it.
  EXPECT_TRUE(model_->encoder_flash_attention());
}

// Image encodings taken up again: what each request encoded, and answers equal to those of a
// model loaded for the request alone (an empty cache, no stored image).

std::unique_ptr<LlamaChatModel> _load_vision_model() {
  const std::string folder = generated::vision_models(ANSWER);
  return LlamaChatModel::load(folder + "/qwen3vl-test.gguf", folder + "/mmproj-qwen3vl-test.gguf", testsupport::engine_options());
}

struct Answered {
  std::string content;
  int64_t prompt_tokens = 0;
  uint64_t logits_digest = 0;
  bool operator==(const Answered&) const = default;
};

Answered _answer(LlamaChatModel& model, const std::vector<ChatMessage>& messages) {
  const ChatCompletion completion = model.complete(messages, JsonValue(1024), 0.0, {"</tool_call>"});
  return {completion.content, completion.prompt_tokens, model.last_stats().logits_digest};
}

void PrintTo(const Answered& answered, std::ostream* out) {
  *out << "{" << testing::PrintToString(answered.content) << ", " << answered.prompt_tokens << " tokens, digest "
       << answered.logits_digest << "}";
}

Answered _fresh_answer(const std::vector<ChatMessage>& messages) {
  auto model = _load_vision_model();
  return _answer(*model, messages);
}

// A step of an episode: the instruction and the actions so far, then the screenshot.
std::vector<ChatMessage> _step(const std::string& history, const std::string& screenshot,
                               const std::string& system = "You are a GUI agent.") {
  return _messages({_text_part("Instruction: apply for the job. Previous actions: " + history), _image_part(screenshot),
                    _text_part("What next?")},
                   system);
}

TEST(VisionImageStore, TheSameScreenshotAtTheNextStepIsNotEncodedAgain) {
  auto model = _load_vision_model();
  const std::string screen = _jpeg_url(160, 128);
  const auto first = _step("none.", screen);
  const auto second = _step("click at (500, 300).", screen);

  EXPECT_EQ(_answer(*model, first), _fresh_answer(first));
  const LlamaStats cold = model->last_stats();
  EXPECT_EQ(cold.encoded_images, 1);
  EXPECT_EQ(cold.stored_images, 0);
  EXPECT_GT(cold.encode_seconds, 0.0);
  EXPECT_GT(cold.image_decode_seconds, 0.0);

  // The history before the screenshot changed, so its image unit is evaluated again, from the
  // stored encoding.
  EXPECT_EQ(_answer(*model, second), _fresh_answer(second));
  const LlamaStats warm = model->last_stats();
  EXPECT_EQ(warm.encoded_images, 0);
  EXPECT_EQ(warm.stored_images, 1);
  EXPECT_EQ(warm.encode_seconds, 0.0);
  EXPECT_GT(warm.image_decode_seconds, 0.0);
  EXPECT_GE(warm.evaluated_tokens, 20);  // the image's 5 x 4 tokens among them

  // A retry keeps the image's unit in the cache: neither encoded nor evaluated.
  EXPECT_EQ(_answer(*model, second), _fresh_answer(second));
  EXPECT_EQ(model->last_stats().encoded_images, 0);
  EXPECT_EQ(model->last_stats().stored_images, 0);
}

TEST(VisionImageStore, AStatelessPredictionAfterAStatefulOneTakesTheStoredScreenshot) {
  auto model = _load_vision_model();
  const std::string screen = _jpeg_url(128, 96);
  const auto stateful = _step("none.", screen);
  const auto stateless = _messages({_text_part("Only this field."), _image_part(screen)},
                                   "You are a GUI agent. Answer with one action for this screen.");
  EXPECT_EQ(_answer(*model, stateful), _fresh_answer(stateful));
  EXPECT_EQ(model->last_stats().encoded_images, 1);
  EXPECT_EQ(_answer(*model, stateless), _fresh_answer(stateless));
  EXPECT_EQ(model->last_stats().reused_tokens, 0);  // another system prompt: nothing in common
  EXPECT_EQ(model->last_stats().encoded_images, 0);
  EXPECT_EQ(model->last_stats().stored_images, 1);
}

TEST(VisionImageStore, AnotherScreenshotOfTheSameSizeIsEncoded) {
  auto model = _load_vision_model();
  const auto first = _step("none.", _jpeg_url(160, 128));
  const auto second = _step("none.", _jpeg_url(160, 128, 75));
  EXPECT_EQ(_answer(*model, first), _fresh_answer(first));
  EXPECT_EQ(_answer(*model, second), _fresh_answer(second));
  const LlamaStats stats = model->last_stats();
  EXPECT_EQ(stats.encoded_images, 1);
  EXPECT_EQ(stats.stored_images, 0);
  EXPECT_GT(stats.reused_tokens, 0);  // the text before the image
}

TEST(VisionImageStore, TheLastTwoScreenshotsAreKept) {
  auto model = _load_vision_model();
  const std::string a = _jpeg_url(160, 128), b = _jpeg_url(128, 96), c = _jpeg_url(160, 128, 75);
  struct Step {
    const std::string& screen;
    bool encoded;
  };
  // A, B, A (stored), C (drops B, the least recently used), B (drops A), C (stored)
  const Step steps[] = {{a, true}, {b, true}, {a, false}, {c, true}, {b, true}, {c, false}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto messages = _step(std::to_string(i) + " actions.", steps[i].screen);
    EXPECT_EQ(_answer(*model, messages).content, ANSWER.substr(0, ANSWER.find("</tool_call>"))) << "step " << i;
    EXPECT_EQ(model->last_stats().encoded_images, steps[i].encoded ? 1 : 0) << "step " << i;
    EXPECT_EQ(model->last_stats().stored_images, steps[i].encoded ? 0 : 1) << "step " << i;
  }
}

TEST(VisionImageStore, OneScreenshotTwiceInARequestIsEncodedOnce) {
  auto model = _load_vision_model();
  const std::string screen = _jpeg_url(128, 96);
  const auto messages = _messages({_text_part("Before:"), _image_part(screen), _text_part("After:"),
                                   _image_part(screen), _text_part("What changed?")});
  EXPECT_EQ(_answer(*model, messages), _fresh_answer(messages));
  EXPECT_EQ(model->last_stats().encoded_images, 1);
  EXPECT_EQ(model->last_stats().stored_images, 1);
}

// A cancel in the middle of the image encoder: the test holds the encoder at one of its nodes,
// writes the cancel to the channel's input and waits until the channel has read it; the
// encoder's callback then stops the pass at that node. The request is cancelled, the cut
// encoding is neither stored nor evaluated, the images stored before stay as they were, and
// the same request again encodes the screenshot anew and answers as a fresh model does.
TEST(VisionImageStore, ACancelStopsTheEncoderMidwayAndNothingCutIsKept) {
  constexpr int64_t STOP_AT = 5;
  int64_t nodes = 0;
  bool hold = false;
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  LlamaOptions options = testsupport::engine_options();
  // The image store alone: no prompt is kept, so the first screenshot comes back from the store.
  options.kept_prompt_bytes = 0;
  options.encoder_node_hook = [&](int64_t node) {
    nodes = node;
    if (!hold || node != STOP_AT) return;
    const std::string cancel = R"({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 1}})"
                               "\n";
    ASSERT_EQ(write(input[1], cancel.data(), cancel.size()), static_cast<ssize_t>(cancel.size()));
    while (!cancel_requested()) std::this_thread::yield();
  };
  const std::string folder = generated::vision_models(ANSWER);
  auto model = LlamaChatModel::load(folder + "/qwen3vl-test.gguf", folder + "/mmproj-qwen3vl-test.gguf", options);
  const auto kept = _step("none.", _jpeg_url(160, 128));
  const auto cut = _step("none.", _jpeg_url(128, 96));
  const Answered kept_answer = _answer(*model, kept);
  const int64_t whole_pass = nodes;
  ASSERT_GT(whole_pass, 4 * STOP_AT);

  const int null_fd = open("/dev/null", O_WRONLY);
  set_channel_fds(input[0], null_fd);
  ASSERT_FALSE(begin_request(JsonValue(1)));
  hold = true;
  EXPECT_THROW(model->complete(cut, JsonValue(1024), 0.0, {"</tool_call>"}, request_work()), RequestCancelled);
  hold = false;
  end_request();
  set_channel_fds(0, 1);
  close(input[0]);
  close(input[1]);
  close(null_fd);
  EXPECT_EQ(nodes, STOP_AT) << "the encoder stopped at the node where the cancel was read";
  EXPECT_EQ(model->last_stats().encoded_images, 0);
  EXPECT_EQ(model->last_stats().image_decode_seconds, 0.0);

  // The screenshot stored before is taken up as it was; the cut one is encoded anew.
  EXPECT_EQ(_answer(*model, kept), kept_answer);
  EXPECT_EQ(model->last_stats().encoded_images, 0);
  EXPECT_EQ(model->last_stats().stored_images, 1);
  EXPECT_EQ(_answer(*model, cut), _fresh_answer(cut));
  EXPECT_EQ(model->last_stats().encoded_images, 1);
  EXPECT_EQ(nodes, whole_pass);
}

// A projector llama.cpp cannot run is a load failure. The checker reads the header of the
// generated projector, changed one rule at a time.

using Gguf = std::unique_ptr<gguf_context, decltype(&gguf_free)>;

Gguf _read_header(const std::string& path) {
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  return Gguf(gguf_init_from_file(path.c_str(), params), gguf_free);
}

// A copy of the header whose tensors `edit` may change (their types and shapes; false drops
// one), with `added` F32 tensors after them.
using TensorEdit = std::function<bool(const std::string& name, ggml_type& type, std::vector<int64_t>& ne)>;
Gguf _changed(const gguf_context* src, const TensorEdit& edit,
              const std::vector<std::pair<std::string, std::vector<int64_t>>>& added = {}) {
  Gguf dst(gguf_init_empty(), gguf_free);
  gguf_set_kv(dst.get(), src);
  const int64_t n = gguf_get_n_tensors(src);
  ggml_init_params params{};
  params.mem_size = static_cast<size_t>(n + static_cast<int64_t>(added.size()) + 1) * ggml_tensor_overhead();
  params.no_alloc = true;
  ggml_context* tensors = ggml_init(params);
  auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    ne.resize(GGML_MAX_DIMS, 1);
    ggml_tensor* tensor = ggml_new_tensor_4d(tensors, type, ne[0], ne[1], ne[2], ne[3]);
    ggml_set_name(tensor, name.c_str());
    gguf_add_tensor(dst.get(), tensor);  // copies the tensor's description
  };
  for (int64_t id = 0; id < n; ++id) {
    const std::string name = gguf_get_tensor_name(src, id);
    ggml_type type = gguf_get_tensor_type(src, id);
    const int64_t* ne = gguf_get_tensor_ne(src, id);
    std::vector<int64_t> shape(ne, ne + GGML_MAX_DIMS);
    if (edit(name, type, shape)) add(name, type, shape);
  }
  for (const auto& [name, ne] : added) add(name, GGML_TYPE_F32, ne);
  ggml_free(tensors);
  return dst;
}

TensorEdit _retyped(const std::string& target, ggml_type to) {
  return [=](const std::string& name, ggml_type& type, std::vector<int64_t>&) {
    if (name == target) type = to;
    return true;
  };
}

TensorEdit _dropped(const std::string& target) {
  return [=](const std::string& name, ggml_type&, std::vector<int64_t>&) { return name != target; };
}

const TensorEdit UNCHANGED = [](const std::string&, ggml_type&, std::vector<int64_t>&) { return true; };

// The headers checked here have no data behind them: any tensor lies inside such a file.
constexpr uint64_t ANY_FILE_SIZE = UINT64_MAX / 2;

class VisionProjectorCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string folder = generated::vision_models(ANSWER);
    header_ = _read_header(folder + "/mmproj-qwen3vl-test.gguf");
    ASSERT_NE(header_, nullptr);
    n_embd_text_ = gguf_get_tensor_ne(header_.get(), gguf_find_tensor(header_.get(), "mm.2.weight"))[1];
  }
  // The checker's message for the header changed by `edit` (after `keys` changed its keys).
  std::string error(const TensorEdit& edit, const std::function<void(gguf_context*)>& keys = {},
                    const std::vector<std::pair<std::string, std::vector<int64_t>>>& added = {}) {
    Gguf changed = _changed(header_.get(), edit, added);
    if (keys) keys(changed.get());
    return generated::error_of([&] { _check_projector(changed.get(), n_embd_text_, ANY_FILE_SIZE); });
  }
  Gguf header_{nullptr, gguf_free};
  int64_t n_embd_text_ = 0;
};

TEST_F(VisionProjectorCheck, TheGeneratedProjectorPasses) {
  EXPECT_EQ(error(UNCHANGED), "(no error)");
  // F16 convolution kernels, the type key of mixed-modality files, no spatial merge key
  EXPECT_EQ(error([](const std::string& name, ggml_type& type, std::vector<int64_t>&) {
              if (name.starts_with("v.patch_embd.weight")) type = GGML_TYPE_F16;
              return true;
            }),
            "(no error)");
  EXPECT_EQ(error(UNCHANGED,
                  [](gguf_context* g) {
                    gguf_remove_key(g, "clip.projector_type");
                    gguf_set_val_str(g, "clip.vision.projector_type", "qwen3vl_merger");
                    gguf_remove_key(g, "clip.vision.spatial_merge_size");
                  }),
            "(no error)");
}

// A projector of another type passes the checks of every type (its graph is mtmd's); one that
// names no type is refused.
TEST_F(VisionProjectorCheck, OtherProjectorTypesGoToMtmd) {
  EXPECT_EQ(error(UNCHANGED, [](gguf_context* g) { gguf_set_val_str(g, "clip.projector_type", "qwen2vl_merger"); }),
            "(no error)");
  EXPECT_EQ(error(UNCHANGED, [](gguf_context* g) { gguf_remove_key(g, "clip.projector_type"); }),
            "the projector cannot be used: it names no projector type (clip.projector_type)");
  EXPECT_EQ(error(_retyped("v.blk.0.attn_qkv.weight", GGML_TYPE_I32),
                  [](gguf_context* g) { gguf_set_val_str(g, "clip.projector_type", "idefics3"); }),
            "the projector cannot be used: v.blk.0.attn_qkv.weight is I32, which the encoder's matrix product does not "
            "take");
}

TEST_F(VisionProjectorCheck, RefusesWhatTheEncoderCannotRun) {
  const std::string prefix = "the projector cannot be used: ";
  EXPECT_EQ(error(_retyped("v.position_embd.weight", GGML_TYPE_F16)),
            prefix + "v.position_embd.weight is F16, expected F32");
  EXPECT_EQ(error(_dropped("v.patch_embd.bias")), prefix + "v.patch_embd.bias is missing");
  EXPECT_EQ(error(_dropped("v.patch_embd.weight.1")), prefix + "v.patch_embd.weight.1 is missing");
  EXPECT_EQ(error(_dropped("v.position_embd.weight")), prefix + "v.position_embd.weight is missing");
  EXPECT_EQ(error(_dropped("v.blk.0.attn_qkv.bias")), prefix + "v.blk.0.attn_qkv.bias is missing");
  EXPECT_EQ(error(UNCHANGED, {}, {{"v.class_embd", {32}}}), prefix + "v.class_embd is present; this encoder has none");
  EXPECT_EQ(error(_retyped("v.patch_embd.bias", GGML_TYPE_F16)), prefix + "v.patch_embd.bias is F16, expected F32");
  EXPECT_EQ(error(_retyped("v.blk.0.ln1.bias", GGML_TYPE_F16)), prefix + "v.blk.0.ln1.bias is F16, expected F32");
  EXPECT_EQ(error(_retyped("v.blk.0.ln2.weight", GGML_TYPE_F16)), prefix + "v.blk.0.ln2.weight is F16, expected F32");
  EXPECT_EQ(error(_retyped("v.post_ln.weight", GGML_TYPE_F16)), prefix + "v.post_ln.weight is F16, expected F32");
  EXPECT_EQ(error(_retyped("mm.0.bias", GGML_TYPE_F16)), prefix + "mm.0.bias is F16, expected F32");
  EXPECT_EQ(error(_retyped("v.patch_embd.weight", GGML_TYPE_BF16)),
            prefix + "v.patch_embd.weight is BF16, expected F16 or F32");
  EXPECT_EQ(error(UNCHANGED, [](gguf_context* g) { gguf_set_val_u32(g, "clip.vision.spatial_merge_size", 3); }),
            prefix + "the spatial merge is 3, expected 2");
  EXPECT_EQ(error(UNCHANGED, [](gguf_context* g) { gguf_set_val_u32(g, "clip.vision.attention.head_count", 3); }),
            prefix + "the width 32 does not split into 3 attention heads");
  EXPECT_EQ(error(UNCHANGED, [](gguf_context* g) { gguf_set_val_u32(g, "clip.vision.attention.head_count", 16); }),
            prefix + "the attention heads are 2 wide, not a multiple of 4");
  EXPECT_EQ(error(UNCHANGED, [](gguf_context* g) { gguf_set_val_str(g, "clip.vision.attention.head_count", "2"); }),
            prefix + "clip.vision.attention.head_count is string, expected u32");
  EXPECT_EQ(error([](const std::string& name, ggml_type&, std::vector<int64_t>& ne) {
              if (name == "v.position_embd.weight") ne[1] = 255;
              return true;
            }),
            prefix + "v.position_embd.weight holds 255 positions, not a square grid");
  EXPECT_EQ(error([](const std::string& name, ggml_type&, std::vector<int64_t>& ne) {
              if (name == "v.blk.0.attn_qkv.weight") ne[1] = 64;
              return true;
            }),
            prefix + "v.blk.0.attn_qkv.weight is [32, 64], expected [32, 96]");
  Gguf unchanged = _changed(header_.get(), UNCHANGED);
  EXPECT_EQ(generated::error_of([&] { _check_projector(unchanged.get(), n_embd_text_ + 64, ANY_FILE_SIZE); }),
            prefix + "mm.2.weight gives embeddings " + std::to_string(n_embd_text_) +
                " wide, the language model takes " + std::to_string(n_embd_text_ + 64));
}

// The projector with an F16 position embedding stops mtmd's warm-up on an assertion when it is
// loaded; the load fails before that, with the reason.
TEST_F(VisionProjectorCheck, AnF16PositionEmbeddingFailsTheLoad) {
  const std::string folder =
      generated::generated("vision", "--answer " + generated::_shell_quote(ANSWER) + " --position-embd-type f16", "");
  const std::string projector = folder + "/mmproj-qwen3vl-test.gguf";
  EXPECT_EQ(generated::error_of([&] { LlamaChatModel::load(folder + "/qwen3vl-test.gguf", projector, testsupport::engine_options()); }),
            "the projector cannot be used: v.position_embd.weight is F16, expected F32 (" + projector + ")");
}

TEST_F(VisionProjectorCheck, AFileThatIsNotGgufFailsAsBefore) {
  const std::string jpeg = generated::jpeg_image(64, 64);
  EXPECT_EQ(generated::error_of([&] { _check_projector_file(jpeg, n_embd_text_); }),
            "Failed to load mmproj from " + jpeg);
}


// The threads beside other work (shared/engine/llama/core_share.h), on readings that say other
// work takes all cores but one: the language model evaluates on one thread, and the image encoder
// (loaded on a thread a core) is loaded again on one before its first image. The answers, and the
// logits each prompt's answer is sampled from (which hold the encoder's output), are those of a
// model whose count is fixed at one, and of one fixed at two.
TEST(VisionThreads, TheEncoderFollowsTheFreeCoresAndAnswersTheSame) {
  const std::string folder = generated::vision_models(ANSWER);
  const std::string model_file = folder + "/qwen3vl-test.gguf", projector = folder + "/mmproj-qwen3vl-test.gguf";
  const int cores = sidecar::_physical_cores();
  LlamaOptions following = testsupport::engine_options();
  following.threads = 0;
  const double start = sidecar::monotonic_seconds();
  following.cpu_times_hook = [start, cores]() -> std::optional<sidecar::CpuTimes> {
    std::optional<sidecar::CpuTimes> times = sidecar::cpu_times();
    if (!times) times = sidecar::CpuTimes{0, 0, 1};
    times->busy_seconds = times->own_seconds + (cores - 1) * (sidecar::monotonic_seconds() - start);
    return times;
  };
  LlamaOptions one = testsupport::engine_options();
  one.threads = 1;
  LlamaOptions two = testsupport::engine_options();
  two.threads = 2;
  auto shared = LlamaChatModel::load(model_file, projector, following);
  auto single = LlamaChatModel::load(model_file, projector, one);
  auto pair = LlamaChatModel::load(model_file, projector, two);
  for (int i = 0; i < 3; ++i) {
    const auto messages = _messages({_text_part("Step " + std::to_string(i) + "."), _image_part(_jpeg_url(128 + 16 * i, 96))});
    const ChatCompletion a = shared->complete(messages, JsonValue(64), 0.0, {"</tool_call>"});
    EXPECT_EQ(shared->last_stats().threads, 1) << i;
    EXPECT_EQ(shared->last_stats().encoder_threads, 1) << i;
    for (LlamaChatModel* fixed : {single.get(), pair.get()}) {
      const ChatCompletion b = fixed->complete(messages, JsonValue(64), 0.0, {"</tool_call>"});
      EXPECT_EQ(a.content, b.content) << i;
      EXPECT_EQ(shared->last_stats().logits_digest, fixed->last_stats().logits_digest) << i;
    }
    EXPECT_EQ(pair->last_stats().encoder_threads, 2);
  }
}

}  // namespace
}  // namespace sidecar
