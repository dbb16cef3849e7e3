// The vision test models: the scripted language model as architecture qwen3vl, and a
// qwen3vl_merger projector whose image embeddings are all zero, so the full image path runs
// (Base64, JPEG, preprocessing, encoder, image tokens in the prompt) while the answer stays the
// script. The tiny projector has one ViT layer 32 wide; the real-size one has the shape of
// Qwen3-VL-8B's image encoder with random weights, so that it costs what the real one costs.
//
// qwen3vl uses interleaved multi-section RoPE; a text token carries its position in the
// three sections that hold dimensions, which gives every rotary pair the angle of the
// plain RoPE, so the look-back heads of the script work unchanged (the written model is
// checked on a text prompt before it is kept).
#include <filesystem>
#include <string>
#include <vector>

#include "test_models.h"

namespace test_models {

namespace {

constexpr int64_t PATCH = 16;
constexpr int64_t MERGE = 2;
std::vector<float> _filled(int64_t n, float value) { return std::vector<float>(static_cast<size_t>(n), value); }

// The shape of a qwen3vl_merger projector, and how its weights are made.
struct ProjectorShape {
  const char* name;
  int64_t embd;
  int64_t heads;
  int64_t ff;
  int64_t layers;
  int64_t grid;                     // the learned position grid is grid x grid patches
  std::vector<int64_t> deepstack;   // the layers whose outputs have a merger of their own
  uint32_t min_pixels;              // image-pixel limits; 0: none in the file (mtmd's defaults)
  uint32_t max_pixels;
  bool random;                      // random F16 matrices, as a converted file has them;
                                    // else small F32 constants
};

// One ViT layer 32 wide; images are resized to between 4 and 64 image tokens (one token per
// 32 x 32 pixels).
const ProjectorShape TINY_PROJECTOR = {
    .name = "scripted-qwen3vl-projector", .embd = 32, .heads = 2, .ff = 64, .layers = 1, .grid = 16,
    .deepstack = {}, .min_pixels = 4 * 32 * 32, .max_pixels = 64 * 32 * 32, .random = false};

// The image encoder of Qwen3-VL-8B: 27 ViT layers 1152 wide with 16 heads and a feed-forward
// of 4304, patches of 16 merged 2 x 2, a learned grid of 48 x 48 positions, and deepstack
// mergers on the outputs of layers 8, 16 and 24; no image-pixel limits (mtmd's defaults of 8
// to 4,096 image tokens hold).
const ProjectorShape REAL_PROJECTOR = {
    .name = "random-qwen3vl-8b-projector", .embd = 1152, .heads = 16, .ff = 4304, .layers = 27, .grid = 48,
    .deepstack = {8, 16, 24}, .min_pixels = 0, .max_pixels = 0, .random = true};

// Writes a projector of the shape whose image embeddings are all zero: the encoder computes
// something image-dependent and the last matrices of the merger and of the deepstack mergers
// map it to zero, so every embedding the language model gets is zero and its answer stays the
// script. Random weights (the norms one and the biases zero) make the encoder do all its work
// on values of a sane size; biases, norms and the position embedding are F32, as in a converted
// file. The language model must take as many deepstack levels as there are deepstack mergers
// (mtmd checks the widths).
void _write_projector(const ProjectorShape& shape, const std::string& path, int64_t n_embd_text,
                      ggml_type position_embd_type) {
  GgufWriter writer;
  gguf_context* kv = writer.kv();
  const int64_t embd = shape.embd;
  gguf_set_val_str(kv, "general.architecture", "clip");
  gguf_set_val_str(kv, "general.name", shape.name);
  gguf_set_val_str(kv, "clip.projector_type", "qwen3vl_merger");
  gguf_set_val_bool(kv, "clip.has_vision_encoder", true);
  gguf_set_val_bool(kv, "clip.use_gelu", true);
  gguf_set_val_u32(kv, "clip.vision.embedding_length", static_cast<uint32_t>(embd));
  gguf_set_val_u32(kv, "clip.vision.feed_forward_length", static_cast<uint32_t>(shape.ff));
  gguf_set_val_u32(kv, "clip.vision.block_count", static_cast<uint32_t>(shape.layers));
  gguf_set_val_u32(kv, "clip.vision.attention.head_count", static_cast<uint32_t>(shape.heads));
  gguf_set_val_f32(kv, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
  gguf_set_val_u32(kv, "clip.vision.projection_dim", static_cast<uint32_t>(n_embd_text));
  gguf_set_val_u32(kv, "clip.vision.image_size", static_cast<uint32_t>(shape.grid * PATCH));
  gguf_set_val_u32(kv, "clip.vision.patch_size", PATCH);
  gguf_set_val_u32(kv, "clip.vision.spatial_merge_size", MERGE);
  if (shape.min_pixels != 0) gguf_set_val_u32(kv, "clip.vision.image_min_pixels", shape.min_pixels);
  if (shape.max_pixels != 0) gguf_set_val_u32(kv, "clip.vision.image_max_pixels", shape.max_pixels);
  const float mean[3] = {0.5f, 0.5f, 0.5f};
  gguf_set_arr_data(kv, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, mean, 3);
  gguf_set_arr_data(kv, "clip.vision.image_std", GGUF_TYPE_FLOAT32, mean, 3);
  if (!shape.deepstack.empty()) {
    std::vector<uint8_t> is_deepstack(static_cast<size_t>(shape.layers), 0);
    for (int64_t il : shape.deepstack) is_deepstack[static_cast<size_t>(il)] = 1;
    gguf_set_arr_data(kv, "clip.vision.is_deepstack_layers", GGUF_TYPE_BOOL, is_deepstack.data(),
                      is_deepstack.size());
  }

  const ggml_type matrix_type = shape.random ? GGML_TYPE_F16 : GGML_TYPE_F32;
  Noise noise(20251016);
  std::vector<float> values;
  // a weight's values: random, or the small constant
  auto weights = [&](const std::vector<int64_t>& ne) -> const std::vector<float>& {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    if (shape.random) {
      values.resize(static_cast<size_t>(n));
      noise.fill(values, 0.02f);
    } else {
      values = _filled(n, 0.01f);
    }
    return values;
  };
  auto matrix = [&](const std::string& name, std::vector<int64_t> ne) {
    writer.add_tensor(name, ne, weights(ne), matrix_type);
  };
  auto zero = [&](const std::string& name, int64_t in, int64_t out) {
    writer.add_tensor(name, {in, out}, _filled(in * out, 0.0f), matrix_type);
  };
  auto vector = [&](const std::string& name, int64_t n, float value) {
    writer.add_tensor(name, {n}, _filled(n, value), GGML_TYPE_F32);
  };

  if (shape.random) {
    matrix("v.patch_embd.weight", {PATCH, PATCH, 3, embd});
    matrix("v.patch_embd.weight.1", {PATCH, PATCH, 3, embd});
  } else {
    std::vector<float> patch(static_cast<size_t>(PATCH * PATCH * 3 * embd));
    for (size_t i = 0; i < patch.size(); ++i) patch[i] = static_cast<float>((i * 7919) % 101) / 1010.0f - 0.05f;
    writer.add_tensor("v.patch_embd.weight", {PATCH, PATCH, 3, embd}, patch, GGML_TYPE_F32);
    writer.add_tensor("v.patch_embd.weight.1", {PATCH, PATCH, 3, embd}, patch, GGML_TYPE_F32);
  }
  vector("v.patch_embd.bias", embd, 0.0f);
  const int64_t positions = shape.grid * shape.grid;
  writer.add_tensor("v.position_embd.weight", {embd, positions}, weights({embd, positions}), position_embd_type);
  for (int64_t il = 0; il < shape.layers; ++il) {
    const std::string b = "v.blk." + std::to_string(il) + ".";
    vector(b + "ln1.weight", embd, 1.0f);
    vector(b + "ln1.bias", embd, 0.0f);
    matrix(b + "attn_qkv.weight", {embd, 3 * embd});
    vector(b + "attn_qkv.bias", 3 * embd, 0.0f);
    matrix(b + "attn_out.weight", {embd, embd});
    vector(b + "attn_out.bias", embd, 0.0f);
    vector(b + "ln2.weight", embd, 1.0f);
    vector(b + "ln2.bias", embd, 0.0f);
    matrix(b + "ffn_up.weight", {embd, shape.ff});
    vector(b + "ffn_up.bias", shape.ff, 0.0f);
    matrix(b + "ffn_down.weight", {shape.ff, embd});
    vector(b + "ffn_down.bias", embd, 0.0f);
  }
  vector("v.post_ln.weight", embd, 1.0f);
  vector("v.post_ln.bias", embd, 0.0f);
  const int64_t merged = embd * MERGE * MERGE;
  matrix("mm.0.weight", {merged, merged});
  vector("mm.0.bias", merged, 0.0f);
  zero("mm.2.weight", merged, n_embd_text);
  vector("mm.2.bias", n_embd_text, 0.0f);
  for (int64_t il : shape.deepstack) {
    const std::string b = "v.deepstack." + std::to_string(il) + ".";
    vector(b + "norm.weight", merged, 1.0f);
    vector(b + "norm.bias", merged, 0.0f);
    matrix(b + "fc1.weight", {merged, merged});
    vector(b + "fc1.bias", merged, 0.0f);
    zero(b + "fc2.weight", merged, n_embd_text);
    vector(b + "fc2.bias", n_embd_text, 0.0f);
  }
  writer.write(path);
}

}  // namespace

void write_vision_models(const std::string& model_path, const std::string& mmproj_path, const std::string& answer,
                         bool endless, bool quantized, ggml_type position_embd_type, VisionSize size) {
  const bool real = size == VisionSize::REAL;
  GgufWriter writer;
  gguf_set_val_str(writer.kv(), "general.architecture", "qwen3vl");
  gguf_set_val_str(writer.kv(), "general.name", real ? "scripted-qwen3vl-0.6b" : "scripted-qwen3vl");
  set_qwen_tokenizer(writer.kv());
  ScriptedModel scripted;
  if (real) {
    // The scripted layer first, then silent layers of random weights (as the text command's
    // 0.6b size). Its deepstack levels cost only a sum per level in the first layers: a text
    // token's levels are zero, and the projector gives zero for an image token's.
    scripted = add_scripted_model(writer, "qwen3vl", answer, endless, qwen3_0_6b_shape());
    Noise noise(20240601);
    for (int64_t l = 1; l < QWEN3_0_6B.n_layer; ++l) add_random_layer(writer, noise, QWEN3_0_6B, l, true);
  } else {
    scripted = add_scripted_model(writer, "qwen3vl", answer, endless, {.width_multiple = quantized ? 256 : 64});
  }
  // Sections in the proportions of Qwen3-VL's [24, 20, 20] for its 128-wide heads.
  const int64_t half = scripted.head_dim / 2;
  const int32_t first = static_cast<int32_t>(half * 24 / 64);
  const int32_t second = static_cast<int32_t>((half - first) / 2);
  const int32_t sections[4] = {first, second, static_cast<int32_t>(half) - first - second, 0};
  gguf_set_arr_data(writer.kv(), "qwen3vl.rope.dimension_sections", GGUF_TYPE_INT32, sections, 4);
  gguf_set_val_u32(writer.kv(), "qwen3vl.n_deepstack_layers",
                   real ? static_cast<uint32_t>(REAL_PROJECTOR.deepstack.size()) : 0);
  writer.write(model_path);
  try {
    if (quantized) quantize_q4_k_m(model_path);
    verify_text_model(model_path, answer, endless);
  } catch (...) {
    std::filesystem::remove(model_path);
    throw;
  }
  _write_projector(real ? REAL_PROJECTOR : TINY_PROJECTOR, mmproj_path, scripted.n_embd, position_embd_type);
}

}  // namespace test_models
