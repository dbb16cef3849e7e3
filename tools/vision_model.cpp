// The vision test models: the scripted language model as architecture qwen3vl, and a tiny
// qwen3vl_merger projector (one ViT layer) whose image embeddings are all zero, so the full
// image path runs (Base64, JPEG, preprocessing, encoder, image tokens in the prompt) while
// the answer stays the script.
//
// qwen3vl uses interleaved multi-section RoPE; a text token carries its position in the
// three sections that hold dimensions, which gives every rotary pair the angle of the
// plain RoPE, so the look-back heads of the script work unchanged (the written model is
// checked on a text prompt before it is kept).
#include <filesystem>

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

}  // namespace

void write_vision_models(const std::string& model_path, const std::string& mmproj_path, const std::string& answer,
                         bool endless, bool quantized, ggml_type position_embd_type) {
  GgufWriter writer;
  gguf_set_val_str(writer.kv(), "general.architecture", "qwen3vl");
  gguf_set_val_str(writer.kv(), "general.name", "scripted-qwen3vl");
  set_qwen_tokenizer(writer.kv());
  const ScriptedModel scripted =
      add_scripted_model(writer, "qwen3vl", answer, endless, {.width_multiple = quantized ? 256 : 64});
  // Sections in the proportions of Qwen3-VL's [24, 20, 20] for its 128-wide heads.
  const int64_t half = scripted.head_dim / 2;
  const int32_t first = static_cast<int32_t>(half * 24 / 64);
  const int32_t second = static_cast<int32_t>((half - first) / 2);
  const int32_t sections[4] = {first, second, static_cast<int32_t>(half) - first - second, 0};
  gguf_set_arr_data(writer.kv(), "qwen3vl.rope.dimension_sections", GGUF_TYPE_INT32, sections, 4);
  gguf_set_val_u32(writer.kv(), "qwen3vl.n_deepstack_layers", 0);
  writer.write(model_path);
  try {
    if (quantized) quantize_q4_k_m(model_path);
    verify_text_model(model_path, answer, endless);
  } catch (...) {
    std::filesystem::remove(model_path);
    throw;
  }
  _write_projector(mmproj_path, scripted.n_embd, position_embd_type);
}

}  // namespace test_models
