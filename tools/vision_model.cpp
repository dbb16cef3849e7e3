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
#include <iterator>

#include "test_models.h"

namespace test_models {

namespace {

constexpr int64_t PATCH = 16;
constexpr int64_t MERGE = 2;
constexpr int64_t VIT_EMBD = 32;
constexpr int64_t VIT_HEADS = 2;
constexpr int64_t VIT_FF = 64;
constexpr int64_t VIT_IMAGE = 256;  // the learned position grid is 16 x 16 patches
// Images are resized to between 4 and 64 image tokens (one token per 32 x 32 pixels).
constexpr uint32_t MIN_PIXELS = 4 * 32 * 32;
constexpr uint32_t MAX_PIXELS = 64 * 32 * 32;

std::vector<float> _filled(int64_t n, float value) { return std::vector<float>(static_cast<size_t>(n), value); }

void _write_projector(const std::string& path, int64_t n_embd_text, ggml_type position_embd_type) {
  GgufWriter writer;
  gguf_context* kv = writer.kv();
  gguf_set_val_str(kv, "general.architecture", "clip");
  gguf_set_val_str(kv, "general.name", "scripted-qwen3vl-projector");
  gguf_set_val_str(kv, "clip.projector_type", "qwen3vl_merger");
  gguf_set_val_bool(kv, "clip.has_vision_encoder", true);
  gguf_set_val_bool(kv, "clip.use_gelu", true);
  gguf_set_val_u32(kv, "clip.vision.embedding_length", VIT_EMBD);
  gguf_set_val_u32(kv, "clip.vision.feed_forward_length", VIT_FF);
  gguf_set_val_u32(kv, "clip.vision.block_count", 1);
  gguf_set_val_u32(kv, "clip.vision.attention.head_count", VIT_HEADS);
  gguf_set_val_f32(kv, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
  gguf_set_val_u32(kv, "clip.vision.projection_dim", static_cast<uint32_t>(n_embd_text));
  gguf_set_val_u32(kv, "clip.vision.image_size", VIT_IMAGE);
  gguf_set_val_u32(kv, "clip.vision.patch_size", PATCH);
  gguf_set_val_u32(kv, "clip.vision.spatial_merge_size", MERGE);
  gguf_set_val_u32(kv, "clip.vision.image_min_pixels", MIN_PIXELS);
  gguf_set_val_u32(kv, "clip.vision.image_max_pixels", MAX_PIXELS);
  const float mean[3] = {0.5f, 0.5f, 0.5f};
  gguf_set_arr_data(kv, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, mean, 3);
  gguf_set_arr_data(kv, "clip.vision.image_std", GGUF_TYPE_FLOAT32, mean, 3);

  // The encoder computes something image-dependent; the projection maps it to zero.
  std::vector<float> patch(static_cast<size_t>(PATCH * PATCH * 3 * VIT_EMBD));
  for (size_t i = 0; i < patch.size(); ++i) patch[i] = static_cast<float>((i * 7919) % 101) / 1010.0f - 0.05f;
  writer.add_tensor("v.patch_embd.weight", {PATCH, PATCH, 3, VIT_EMBD}, patch, GGML_TYPE_F32);
  writer.add_tensor("v.patch_embd.weight.1", {PATCH, PATCH, 3, VIT_EMBD}, patch, GGML_TYPE_F32);
  writer.add_tensor("v.patch_embd.bias", {VIT_EMBD}, _filled(VIT_EMBD, 0.0f), GGML_TYPE_F32);
  const int64_t grid = (VIT_IMAGE / PATCH) * (VIT_IMAGE / PATCH);
  writer.add_tensor("v.position_embd.weight", {VIT_EMBD, grid}, _filled(VIT_EMBD * grid, 0.01f), position_embd_type);
  const std::string b = "v.blk.0.";
  writer.add_tensor(b + "ln1.weight", {VIT_EMBD}, _filled(VIT_EMBD, 1.0f), GGML_TYPE_F32);
  writer.add_tensor(b + "ln1.bias", {VIT_EMBD}, _filled(VIT_EMBD, 0.0f), GGML_TYPE_F32);
  writer.add_tensor(b + "attn_qkv.weight", {VIT_EMBD, 3 * VIT_EMBD}, _filled(3 * VIT_EMBD * VIT_EMBD, 0.01f),
                    GGML_TYPE_F32);
  writer.add_tensor(b + "attn_qkv.bias", {3 * VIT_EMBD}, _filled(3 * VIT_EMBD, 0.0f), GGML_TYPE_F32);
  writer.add_tensor(b + "attn_out.weight", {VIT_EMBD, VIT_EMBD}, _filled(VIT_EMBD * VIT_EMBD, 0.01f), GGML_TYPE_F32);
  writer.add_tensor(b + "attn_out.bias", {VIT_EMBD}, _filled(VIT_EMBD, 0.0f), GGML_TYPE_F32);
  writer.add_tensor(b + "ln2.weight", {VIT_EMBD}, _filled(VIT_EMBD, 1.0f), GGML_TYPE_F32);
  writer.add_tensor(b + "ln2.bias", {VIT_EMBD}, _filled(VIT_EMBD, 0.0f), GGML_TYPE_F32);
  writer.add_tensor(b + "ffn_up.weight", {VIT_EMBD, VIT_FF}, _filled(VIT_EMBD * VIT_FF, 0.01f), GGML_TYPE_F32);
  writer.add_tensor(b + "ffn_up.bias", {VIT_FF}, _filled(VIT_FF, 0.0f), GGML_TYPE_F32);
  writer.add_tensor(b + "ffn_down.weight", {VIT_FF, VIT_EMBD}, _filled(VIT_FF * VIT_EMBD, 0.01f), GGML_TYPE_F32);
  writer.add_tensor(b + "ffn_down.bias", {VIT_EMBD}, _filled(VIT_EMBD, 0.0f), GGML_TYPE_F32);
  writer.add_tensor("v.post_ln.weight", {VIT_EMBD}, _filled(VIT_EMBD, 1.0f), GGML_TYPE_F32);
  writer.add_tensor("v.post_ln.bias", {VIT_EMBD}, _filled(VIT_EMBD, 0.0f), GGML_TYPE_F32);
  const int64_t merged = VIT_EMBD * MERGE * MERGE;
  writer.add_tensor("mm.0.weight", {merged, merged}, _filled(merged * merged, 0.01f), GGML_TYPE_F32);
  writer.add_tensor("mm.0.bias", {merged}, _filled(merged, 0.0f), GGML_TYPE_F32);
  writer.add_tensor("mm.2.weight", {merged, n_embd_text}, _filled(merged * n_embd_text, 0.0f), GGML_TYPE_F32);
  writer.add_tensor("mm.2.bias", {n_embd_text}, _filled(n_embd_text, 0.0f), GGML_TYPE_F32);
  writer.write(path);
}

// The image encoder of Qwen3-VL-8B: 27 ViT layers 1152 wide with 16 heads and a feed-forward
// of 4304, patches of 16 merged 2 x 2, a learned grid of 48 x 48 positions, and deepstack
// mergers on the outputs of layers 8, 16 and 24.
constexpr int64_t REAL_EMBD = 1152;
constexpr int64_t REAL_HEADS = 16;
constexpr int64_t REAL_FF = 4304;
constexpr int64_t REAL_LAYERS = 27;
constexpr int64_t REAL_GRID = 48;
constexpr int64_t REAL_DEEPSTACK[] = {8, 16, 24};

// The real-size projector, written as a converted Qwen3-VL projector is: matrices and the patch
// kernels in F16; biases, norms and the position embedding in F32; no image-pixel limits (mtmd's
// defaults of 8 to 4,096 image tokens hold). The weights are random, the norms one and the
// biases zero, so the encoder does all its work on values of a sane size; the last matrices of
// the merger and of the deepstack mergers are zero, so every embedding the language model
// gets is zero and its answer stays the script. The language model must take as many
// deepstack levels as there are deepstack mergers (mtmd checks the widths).
void _write_real_projector(const std::string& path, int64_t n_embd_text, ggml_type position_embd_type) {
  GgufWriter writer;
  gguf_context* kv = writer.kv();
  gguf_set_val_str(kv, "general.architecture", "clip");
  gguf_set_val_str(kv, "general.name", "random-qwen3vl-8b-projector");
  gguf_set_val_str(kv, "clip.projector_type", "qwen3vl_merger");
  gguf_set_val_bool(kv, "clip.has_vision_encoder", true);
  gguf_set_val_bool(kv, "clip.use_gelu", true);
  gguf_set_val_u32(kv, "clip.vision.embedding_length", REAL_EMBD);
  gguf_set_val_u32(kv, "clip.vision.feed_forward_length", REAL_FF);
  gguf_set_val_u32(kv, "clip.vision.block_count", REAL_LAYERS);
  gguf_set_val_u32(kv, "clip.vision.attention.head_count", REAL_HEADS);
  gguf_set_val_f32(kv, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
  gguf_set_val_u32(kv, "clip.vision.projection_dim", static_cast<uint32_t>(n_embd_text));
  gguf_set_val_u32(kv, "clip.vision.image_size", REAL_GRID * PATCH);
  gguf_set_val_u32(kv, "clip.vision.patch_size", PATCH);
  gguf_set_val_u32(kv, "clip.vision.spatial_merge_size", MERGE);
  const float mean[3] = {0.5f, 0.5f, 0.5f};
  gguf_set_arr_data(kv, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, mean, 3);
  gguf_set_arr_data(kv, "clip.vision.image_std", GGUF_TYPE_FLOAT32, mean, 3);
  bool is_deepstack[REAL_LAYERS] = {};
  for (int64_t il : REAL_DEEPSTACK) is_deepstack[il] = true;
  gguf_set_arr_data(kv, "clip.vision.is_deepstack_layers", GGUF_TYPE_BOOL, is_deepstack, REAL_LAYERS);

  Noise noise(20251016);
  std::vector<float> values;
  auto random = [&](const std::string& name, std::vector<int64_t> ne) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    values.resize(static_cast<size_t>(n));
    noise.fill(values, 0.02f);
    writer.add_tensor(name, std::move(ne), values, GGML_TYPE_F16);
  };
  auto zero = [&](const std::string& name, int64_t in, int64_t out) {
    writer.add_tensor(name, {in, out}, _filled(in * out, 0.0f), GGML_TYPE_F16);
  };
  auto vector = [&](const std::string& name, int64_t n, float value) {
    writer.add_tensor(name, {n}, _filled(n, value), GGML_TYPE_F32);
  };

  random("v.patch_embd.weight", {PATCH, PATCH, 3, REAL_EMBD});
  random("v.patch_embd.weight.1", {PATCH, PATCH, 3, REAL_EMBD});
  vector("v.patch_embd.bias", REAL_EMBD, 0.0f);
  values.resize(static_cast<size_t>(REAL_EMBD * REAL_GRID * REAL_GRID));
  noise.fill(values, 0.02f);
  writer.add_tensor("v.position_embd.weight", {REAL_EMBD, REAL_GRID * REAL_GRID}, values, position_embd_type);
  for (int64_t il = 0; il < REAL_LAYERS; ++il) {
    const std::string b = "v.blk." + std::to_string(il) + ".";
    vector(b + "ln1.weight", REAL_EMBD, 1.0f);
    vector(b + "ln1.bias", REAL_EMBD, 0.0f);
    random(b + "attn_qkv.weight", {REAL_EMBD, 3 * REAL_EMBD});
    vector(b + "attn_qkv.bias", 3 * REAL_EMBD, 0.0f);
    random(b + "attn_out.weight", {REAL_EMBD, REAL_EMBD});
    vector(b + "attn_out.bias", REAL_EMBD, 0.0f);
    vector(b + "ln2.weight", REAL_EMBD, 1.0f);
    vector(b + "ln2.bias", REAL_EMBD, 0.0f);
    random(b + "ffn_up.weight", {REAL_EMBD, REAL_FF});
    vector(b + "ffn_up.bias", REAL_FF, 0.0f);
    random(b + "ffn_down.weight", {REAL_FF, REAL_EMBD});
    vector(b + "ffn_down.bias", REAL_EMBD, 0.0f);
  }
  vector("v.post_ln.weight", REAL_EMBD, 1.0f);
  vector("v.post_ln.bias", REAL_EMBD, 0.0f);
  const int64_t merged = REAL_EMBD * MERGE * MERGE;
  random("mm.0.weight", {merged, merged});
  vector("mm.0.bias", merged, 0.0f);
  zero("mm.2.weight", merged, n_embd_text);
  vector("mm.2.bias", n_embd_text, 0.0f);
  for (int64_t il : REAL_DEEPSTACK) {
    const std::string b = "v.deepstack." + std::to_string(il) + ".";
    vector(b + "norm.weight", merged, 1.0f);
    vector(b + "norm.bias", merged, 0.0f);
    random(b + "fc1.weight", {merged, merged});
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
                   real ? static_cast<uint32_t>(std::size(REAL_DEEPSTACK)) : 0);
  writer.write(model_path);
  try {
    if (quantized) quantize_q4_k_m(model_path);
    verify_text_model(model_path, answer, endless);
  } catch (...) {
    std::filesystem::remove(model_path);
    throw;
  }
  if (real) {
    _write_real_projector(mmproj_path, scripted.n_embd, position_embd_type);
  } else {
    _write_projector(mmproj_path, scripted.n_embd, position_embd_type);
  }
}

}  // namespace test_models
