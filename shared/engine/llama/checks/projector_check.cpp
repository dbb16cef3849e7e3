// What the qwen3vl_merger image encoder needs of its projector file, checked on the file's
// header before mtmd loads it. The rules follow the graph (llama.cpp's
// tools/mtmd/models/qwen3vl.cpp) and the loader that fills it (tools/mtmd/clip.cpp):
//
// - The learned position grid is resized to each image's patch grid by ggml_interpolate, which
//   asserts an F32 input; it is reshaped to a square of `width` wide rows first.
// - The graph asserts a patch bias and no class embedding, and adds the bias, the norm weights
//   and biases to F32 activations: the CPU's element-wise kernels take no F16 operand there.
// - The two patch embeddings (one per frame of the temporal pair) are convolution kernels,
//   which run in F16 or F32.
// - Patches are merged 2 x 2 (the graph's reshapes are written for 2), the fused QKV matrix is
//   cut into three views of the width, and M-RoPE gives each head four equal sections.
// - The merger's last matrix (mm.2) gives the embeddings the language model takes.
//
// A key of another type than the loader reads would stop it on an assertion too (gguf's
// getters assert the type), so every key clip reads is checked for its type before anything is
// read, and a value the encoder cannot run with (no layers, an epsilon that is no small positive
// number, image-pixel limits below one image token) is refused. Every tensor must lie inside the
// file: clip reads the tensors' data without checking how much it got, so a file cut short
// would load and encode garbage. A projector of another type that mtmd supports (SmolVLM's
// idefics3, Gemma's, LLaVA's ...) is read for what holds of every type: the keys' types, the
// tensors inside the file, the matrices in types the matrix product takes
// (_check_any_projector); the rest is its graph's, and an assertion mtmd stops on while it
// loads such a file is a load failure of the file (shared/engine/llama/engine_failure.h).
#include "shared/engine/llama/checks/projector_check.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "ggml.h"
#include "shared/engine/chat_model.h"
#include "shared/engine/llama/checks/model_check.h"

namespace sidecar {

namespace {

const char* const PROJECTOR_TYPE = "qwen3vl_merger";
const int64_t SPATIAL_MERGE = 2;
const int64_t ROPE_SECTIONS = 4;

[[noreturn]] void _unusable(const std::string& reason) {
  throw InternalError("the projector cannot be used: " + reason);
}

// The keys clip reads from a Qwen3-VL projector (clip_model_loader: the file's description,
// the modalities, the projector type, the vision hyperparameters, the qwen3vl_merger case), in
// the types it reads them as. gguf asserts the type of a scalar read; arrays clip checks itself,
// and they are checked here for the message.
struct KeyRule {
  const char* key;
  gguf_type type;
  gguf_type element = GGUF_TYPE_COUNT;  // of an array
};
const KeyRule KEYS[] = {
    {"general.name", GGUF_TYPE_STRING},
    {"general.description", GGUF_TYPE_STRING},
    {"clip.has_vision_encoder", GGUF_TYPE_BOOL},
    {"clip.has_audio_encoder", GGUF_TYPE_BOOL},
    {"clip.has_gen_audio_encoder", GGUF_TYPE_BOOL},
    {"clip.projector_type", GGUF_TYPE_STRING},
    {"clip.vision.projector_type", GGUF_TYPE_STRING},
    {"clip.use_gelu", GGUF_TYPE_BOOL},
    {"clip.use_silu", GGUF_TYPE_BOOL},
    {"clip.minicpmv_version", GGUF_TYPE_INT32},
    {"clip.minicpmv_query_num", GGUF_TYPE_UINT32},
    {"clip.vision.embedding_length", GGUF_TYPE_UINT32},
    {"clip.vision.attention.head_count", GGUF_TYPE_UINT32},
    {"clip.vision.attention.head_count_kv", GGUF_TYPE_UINT32},
    {"clip.vision.attention.head_dim", GGUF_TYPE_UINT32},
    {"clip.vision.feed_forward_length", GGUF_TYPE_UINT32},
    {"clip.vision.block_count", GGUF_TYPE_UINT32},
    {"clip.vision.projection_dim", GGUF_TYPE_UINT32},
    {"clip.vision.attention.layer_norm_epsilon", GGUF_TYPE_FLOAT32},
    {"clip.vision.image_size", GGUF_TYPE_UINT32},
    {"clip.vision.patch_size", GGUF_TYPE_UINT32},
    {"clip.vision.max_slice_nums", GGUF_TYPE_UINT32},
    {"clip.vision.mm_patch_merge_type", GGUF_TYPE_STRING},
    {"clip.vision.spatial_merge_size", GGUF_TYPE_UINT32},
    {"clip.vision.n_wa_pattern", GGUF_TYPE_UINT32},
    {"clip.vision.image_min_pixels", GGUF_TYPE_UINT32},
    {"clip.vision.image_max_pixels", GGUF_TYPE_UINT32},
    {"clip.vision.image_grid_pinpoints", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
    {"clip.vision.image_mean", GGUF_TYPE_ARRAY, GGUF_TYPE_FLOAT32},
    {"clip.vision.image_std", GGUF_TYPE_ARRAY, GGUF_TYPE_FLOAT32},
    {"clip.vision.feature_layer", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
    // the keys of the other projector types, and of an audio encoder beside the image one
    {"clip.audio.embedding_length", GGUF_TYPE_UINT32},
    {"clip.audio.attention.head_count", GGUF_TYPE_UINT32},
    {"clip.audio.attention.head_count_kv", GGUF_TYPE_UINT32},
    {"clip.audio.attention.head_dim", GGUF_TYPE_UINT32},
    {"clip.audio.feed_forward_length", GGUF_TYPE_UINT32},
    {"clip.audio.block_count", GGUF_TYPE_UINT32},
    {"clip.audio.projection_dim", GGUF_TYPE_UINT32},
    {"clip.audio.attention.layer_norm_epsilon", GGUF_TYPE_FLOAT32},
    {"clip.audio.feature_layer", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
    {"clip.vision.window_size", GGUF_TYPE_UINT32},
    {"clip.audio.subsampling_factor", GGUF_TYPE_UINT32},
    {"clip.audio.window_size", GGUF_TYPE_UINT32},
    {"clip.audio.chunk_size", GGUF_TYPE_UINT32},
    {"clip.audio.conv_kernel_size", GGUF_TYPE_UINT32},
    {"clip.audio.local_block_count", GGUF_TYPE_UINT32},
    {"clip.audio.local_group_size", GGUF_TYPE_UINT32},
    {"clip.audio.max_pos_emb", GGUF_TYPE_UINT32},
    {"clip.audio.num_mel_bins", GGUF_TYPE_UINT32},
    {"clip.audio.projector.downsample_rate", GGUF_TYPE_UINT32},
    {"clip.audio.projector.head_count", GGUF_TYPE_UINT32},
    {"clip.audio.projector.stack_factor", GGUF_TYPE_UINT32},
    {"clip.audio.projector.window_size", GGUF_TYPE_UINT32},
    {"clip.audio.rope_dims", GGUF_TYPE_UINT32},
    {"clip.audio.rvq.num_quantizers", GGUF_TYPE_UINT32},
    {"clip.audio.spk.block_count", GGUF_TYPE_UINT32},
    {"clip.audio.spk.head_count", GGUF_TYPE_UINT32},
    {"clip.vision.preproc_image_size", GGUF_TYPE_UINT32},
    {"clip.vision.preproc_max_tiles", GGUF_TYPE_UINT32},
    {"clip.vision.preproc_min_tiles", GGUF_TYPE_UINT32},
    {"clip.vision.preproc_tile_size", GGUF_TYPE_UINT32},
    {"clip.vision.projector.query_side", GGUF_TYPE_UINT32},
    {"clip.vision.projector.window_side", GGUF_TYPE_UINT32},
    {"clip.vision.projector.scale_factor", GGUF_TYPE_UINT32},
    {"clip.vision.sam.block_count", GGUF_TYPE_UINT32},
    {"clip.vision.sam.embedding_length", GGUF_TYPE_UINT32},
    {"clip.vision.sam.head_count", GGUF_TYPE_UINT32},
    {"clip.vision.expert_used_count", GGUF_TYPE_UINT32},
    {"clip.gen.audio.sampling.penalty_repeat", GGUF_TYPE_FLOAT32},
    {"clip.gen.audio.sampling.temp", GGUF_TYPE_FLOAT32},
    {"clip.vision.preproc_max_pixels_tolerance", GGUF_TYPE_FLOAT32},
    {"clip.vision.swiglu_clamp", GGUF_TYPE_FLOAT32},
    {"clip.gen.audio.sampling.penalty_last_n", GGUF_TYPE_INT32},
    {"clip.gen.audio.sampling.top_k", GGUF_TYPE_INT32},
    {"clip.audio.projector_type", GGUF_TYPE_STRING},
    {"clip.gen.audio.projector_type", GGUF_TYPE_STRING},
    {"clip.gen.audio.model_variant", GGUF_TYPE_STRING},
    {"clip.vision.image_resize_algo", GGUF_TYPE_STRING},
    {"clip.audio.depths", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
    {"clip.audio.hidden_sizes", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
    {"clip.audio.patch_sizes", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
    {"clip.audio.rvq.codebook_size", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
    {"clip.audio.wa_pattern_mode", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
    {"clip.vision.projector.spatial_offsets", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
    {"clip.vision.wa_pattern_mode", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
    {"clip.vision.wa_layer_indexes", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32},
};

std::string _gguf_type_text(gguf_type type, gguf_type element) {
  if (type == GGUF_TYPE_STRING) return "string";
  if (type != GGUF_TYPE_ARRAY) return gguf_type_name(type);
  return std::string("array of ") + gguf_type_name(element);
}

void _check_key_type(const gguf_context* g, const KeyRule& rule) {
  const int64_t id = gguf_find_key(g, rule.key);
  if (id < 0) return;
  const gguf_type type = gguf_get_kv_type(g, id);
  const gguf_type element = type == GGUF_TYPE_ARRAY ? gguf_get_arr_type(g, id) : GGUF_TYPE_COUNT;
  if (type != rule.type || (type == GGUF_TYPE_ARRAY && element != rule.element)) {
    _unusable(std::string(rule.key) + " is " + _gguf_type_text(type, element) + ", expected " +
              _gguf_type_text(rule.type, rule.element));
  }
}

bool _has_key(const gguf_context* g, const char* key) { return gguf_find_key(g, key) >= 0; }

// A boolean key (its type checked already); false when absent.
bool _bool_key(const gguf_context* g, const char* key) {
  const int64_t id = gguf_find_key(g, key);
  return id >= 0 && gguf_get_val_bool(g, id);
}

// A required F32 key (its type checked already).
float _f32_key(const gguf_context* g, const char* key) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) _unusable(std::string(key) + " is missing");
  return gguf_get_val_f32(g, id);
}

std::optional<std::string> _string_key(const gguf_context* g, const char* key) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return std::nullopt;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) _unusable(std::string(key) + " is not a string");
  return std::string(gguf_get_val_str(g, id));
}

// An unsigned key; 0 when it is absent and not required.
int64_t _u32_key(const gguf_context* g, const char* key, bool required) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) {
    if (required) _unusable(std::string(key) + " is missing");
    return 0;
  }
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) _unusable(std::string(key) + " is not a 32-bit unsigned integer");
  return gguf_get_val_u32(g, id);
}

// The tensor's index, which must exist.
int64_t _tensor(const gguf_context* g, const std::string& name) {
  const int64_t id = gguf_find_tensor(g, name.c_str());
  if (id < 0) _unusable(name + " is missing");
  return id;
}

std::string _shape_text(const std::vector<int64_t>& ne) {
  std::string text = "[";
  for (size_t i = 0; i < ne.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(ne[i]);
  return text + "]";
}

// The tensor's shape, its trailing ones dropped (a vector's shape has one number).
std::vector<int64_t> _shape(const gguf_context* g, int64_t id) {
  const int64_t* ne = gguf_get_tensor_ne(g, id);
  std::vector<int64_t> shape(ne, ne + GGML_MAX_DIMS);
  while (shape.size() > 1 && shape.back() == 1) shape.pop_back();
  return shape;
}

void _expect_shape(const gguf_context* g, const std::string& name, const std::vector<int64_t>& expected) {
  const std::vector<int64_t> shape = _shape(g, _tensor(g, name));
  if (shape != expected) _unusable(name + " is " + _shape_text(shape) + ", expected " + _shape_text(expected));
}

// The shape of a tensor the graph uses when the file has it.
void _optional_shape(const gguf_context* g, const std::string& name, const std::vector<int64_t>& expected) {
  if (gguf_find_tensor(g, name.c_str()) >= 0) _expect_shape(g, name, expected);
}

void _expect_f32(const gguf_context* g, const std::string& name) {
  const ggml_type type = gguf_get_tensor_type(g, _tensor(g, name));
  if (type != GGML_TYPE_F32) _unusable(name + " is " + _type_name(type) + ", expected F32");
}

// Biases and norm weights: added to or multiplied with F32 activations element by element.
bool _takes_f32(const std::string& name) {
  for (const char* end : {".bias", "ln1.weight", "ln2.weight", "pre_ln.weight", "post_ln.weight", "norm.weight"}) {
    if (name.ends_with(end)) return true;
  }
  return false;
}

// What holds for a projector of any type: every tensor inside the file with no dimension of 0,
// every matrix in a type the matrix product takes. The graph of each type is mtmd's; an assertion
// it stops on while it loads and warms up is a load failure of the file
// (shared/engine/llama/engine_failure.h).
void _check_any_projector(const gguf_context* g, uint64_t file_size) {
  if (std::optional<std::string> fault = _tensor_extent_fault(g, file_size)) _unusable(*fault);
  if (gguf_get_n_tensors(g) == 0) _unusable("it holds no tensors");
  for (int64_t id = 0; id < gguf_get_n_tensors(g); ++id) {
    const ggml_type type = gguf_get_tensor_type(g, id);
    if (_shape(g, id).size() > 1 && !_matrix_type(type)) {
      _unusable(std::string(gguf_get_tensor_name(g, id)) + " is " + _type_name(type) +
                ", which the encoder's matrix product does not take");
    }
  }
}

}  // namespace

void _check_projector(const gguf_context* g, int64_t n_embd_text, uint64_t file_size) {
  // every key clip reads, in the type it reads it as, before any is read for its value
  for (const KeyRule& rule : KEYS) _check_key_type(g, rule);

  // the projector type, where clip reads it: the general key, else the vision one
  std::optional<std::string> type = _string_key(g, "clip.projector_type");
  if (!type || type->empty()) type = _string_key(g, "clip.vision.projector_type");
  if (!type || type->empty()) {
    _unusable("it names no projector type (clip.projector_type)");
  }
  if (!_bool_key(g, "clip.has_vision_encoder")) _unusable("clip.has_vision_encoder is not true: it encodes no images");
  if (*type != PROJECTOR_TYPE) {
    _check_any_projector(g, file_size);
    return;
  }
  if (_bool_key(g, "clip.has_audio_encoder") || _bool_key(g, "clip.has_gen_audio_encoder")) {
    _unusable("it holds an audio encoder, which a Qwen3-VL projector has not");
  }

  // the encoder's shape
  const int64_t width = _u32_key(g, "clip.vision.embedding_length", true);
  const int64_t heads = _u32_key(g, "clip.vision.attention.head_count", true);
  const int64_t head_dim_key = _u32_key(g, "clip.vision.attention.head_dim", false);
  const int64_t layers = _u32_key(g, "clip.vision.block_count", true);
  const int64_t patch = _u32_key(g, "clip.vision.patch_size", true);
  const int64_t merge = _u32_key(g, "clip.vision.spatial_merge_size", false);
  const int64_t min_pixels = _u32_key(g, "clip.vision.image_min_pixels", false);
  const int64_t max_pixels = _u32_key(g, "clip.vision.image_max_pixels", false);
  if (width == 0) _unusable("clip.vision.embedding_length is 0");
  if (patch == 0) _unusable("clip.vision.patch_size is 0");
  if (layers == 0) _unusable("clip.vision.block_count is 0");
  if (merge != 0 && merge != SPATIAL_MERGE) {
    _unusable("the spatial merge is " + std::to_string(merge) + ", expected " + std::to_string(SPATIAL_MERGE));
  }
  const int64_t head_dim = head_dim_key > 0 ? head_dim_key : (heads > 0 ? width / heads : 0);
  if (heads == 0 || head_dim * heads != width) {
    _unusable("the width " + std::to_string(width) + " does not split into " + std::to_string(heads) +
              " attention heads");
  }
  if (head_dim % ROPE_SECTIONS != 0) {
    _unusable("the attention heads are " + std::to_string(head_dim) + " wide, not a multiple of " +
              std::to_string(ROPE_SECTIONS));
  }
  // An image is resized to hold between these many pixels; one image token is a merged square
  // of patches.
  const int64_t token_pixels = patch * patch * SPATIAL_MERGE * SPATIAL_MERGE;
  if (_has_key(g, "clip.vision.image_min_pixels") && min_pixels < token_pixels) {
    _unusable("clip.vision.image_min_pixels is " + std::to_string(min_pixels) + ", less than one image token (" +
              std::to_string(token_pixels) + " pixels)");
  }
  if (_has_key(g, "clip.vision.image_max_pixels") && max_pixels < std::max(min_pixels, token_pixels)) {
    _unusable("clip.vision.image_max_pixels is " + std::to_string(max_pixels) + ", less than " +
              std::to_string(std::max(min_pixels, token_pixels)));
  }
  const float eps = _f32_key(g, "clip.vision.attention.layer_norm_epsilon");
  if (!std::isfinite(eps) || eps <= 0.0f) {
    _unusable(std::string("clip.vision.attention.layer_norm_epsilon is ") +
              (std::isfinite(eps) ? std::to_string(eps) : "not a finite number") +
              ", expected a small positive number");
  }

  // every tensor: inside the file, no dimension of 0; vectors (biases, norm weights) F32,
  // matrices in a type the matrix product takes
  if (std::optional<std::string> fault = _tensor_extent_fault(g, file_size)) _unusable(*fault);
  for (int64_t id = 0; id < gguf_get_n_tensors(g); ++id) {
    const std::string name = gguf_get_tensor_name(g, id);
    const ggml_type type = gguf_get_tensor_type(g, id);
    if (_shape(g, id).size() == 1 || _takes_f32(name)) {
      _expect_f32(g, name);
    } else if (!_matrix_type(type)) {
      _unusable(name + " is " + _type_name(type) + ", which the encoder's matrix product does not take");
    }
  }

  // the patch embedding and the position grid added to it
  if (gguf_find_tensor(g, "v.class_embd") >= 0) _unusable("v.class_embd is present; this encoder has none");
  for (const char* name : {"v.patch_embd.weight", "v.patch_embd.weight.1"}) {
    const ggml_type kernel = gguf_get_tensor_type(g, _tensor(g, name));
    if (kernel != GGML_TYPE_F16 && kernel != GGML_TYPE_F32) {
      _unusable(std::string(name) + " is " + _type_name(kernel) + ", expected F16 or F32");
    }
    _expect_shape(g, name, {patch, patch, 3, width});
  }
  _expect_f32(g, "v.patch_embd.bias");
  _expect_shape(g, "v.patch_embd.bias", {width});
  _expect_f32(g, "v.position_embd.weight");
  const std::vector<int64_t> grid = _shape(g, _tensor(g, "v.position_embd.weight"));
  const int64_t positions = grid.size() == 2 ? grid[1] : 0;
  const auto side = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(positions))));
  if (grid.size() != 2 || grid[0] != width) {
    _unusable("v.position_embd.weight is " + _shape_text(grid) + ", expected [" + std::to_string(width) +
              ", positions]");
  }
  if (positions == 0 || side * side != positions) {
    _unusable("v.position_embd.weight holds " + std::to_string(positions) + " positions, not a square grid");
  }
  _optional_shape(g, "v.pre_ln.weight", {width});
  _optional_shape(g, "v.pre_ln.bias", {width});
  _optional_shape(g, "v.post_ln.weight", {width});
  _optional_shape(g, "v.post_ln.bias", {width});

  // the layers: norms, the fused QKV projection, the attention's output, the feed-forward
  for (int64_t il = 0; il < layers; ++il) {
    const std::string b = "v.blk." + std::to_string(il) + ".";
    for (const char* norm : {"ln1", "ln2"}) {
      _expect_shape(g, b + norm + ".weight", {width});
      _optional_shape(g, b + norm + ".bias", {width});
    }
    _expect_shape(g, b + "attn_qkv.weight", {width, 3 * width});
    _expect_shape(g, b + "attn_qkv.bias", {3 * width});
    _expect_shape(g, b + "attn_out.weight", {width, width});
    _optional_shape(g, b + "attn_out.bias", {width});
    const std::vector<int64_t> up = _shape(g, _tensor(g, b + "ffn_up.weight"));
    if (up.size() != 2 || up[0] != width) {
      _unusable(b + "ffn_up.weight is " + _shape_text(up) + ", expected [" + std::to_string(width) + ", width]");
    }
    const int64_t ff = up[1];
    _optional_shape(g, b + "ffn_up.bias", {ff});
    _optional_shape(g, b + "ffn_gate.weight", {width, ff});
    _optional_shape(g, b + "ffn_gate.bias", {ff});
    _expect_shape(g, b + "ffn_down.weight", {ff, width});
    _optional_shape(g, b + "ffn_down.bias", {width});
  }

  // the merger: 2 x 2 patches in, the language model's embeddings out
  const std::vector<int64_t> first = _shape(g, _tensor(g, "mm.0.weight"));
  const int64_t merged = width * SPATIAL_MERGE * SPATIAL_MERGE;
  if (first.size() != 2 || first[0] != merged) {
    _unusable("mm.0.weight is " + _shape_text(first) + ", expected [" + std::to_string(merged) + ", width]");
  }
  _expect_shape(g, "mm.0.bias", {first[1]});
  const std::vector<int64_t> last = _shape(g, _tensor(g, "mm.2.weight"));
  if (last.size() != 2 || last[0] != first[1]) {
    _unusable("mm.2.weight is " + _shape_text(last) + ", expected [" + std::to_string(first[1]) + ", width]");
  }
  if (last[1] != n_embd_text) {
    _unusable("mm.2.weight gives embeddings " + std::to_string(last[1]) + " wide, the language model takes " +
              std::to_string(n_embd_text));
  }
  _expect_shape(g, "mm.2.bias", {n_embd_text});

  // the deepstack mergers, on the outputs of some layers: the same, each beside the main one
  for (int64_t il = 0; il < layers; ++il) {
    const std::string b = "v.deepstack." + std::to_string(il) + ".";
    if (gguf_find_tensor(g, (b + "fc1.weight").c_str()) < 0) continue;
    _expect_shape(g, b + "norm.weight", {merged});
    _expect_shape(g, b + "norm.bias", {merged});
    const std::vector<int64_t> fc1 = _shape(g, _tensor(g, b + "fc1.weight"));
    if (fc1.size() != 2 || fc1[0] != merged) {
      _unusable(b + "fc1.weight is " + _shape_text(fc1) + ", expected [" + std::to_string(merged) + ", width]");
    }
    _expect_shape(g, b + "fc1.bias", {fc1[1]});
    _expect_shape(g, b + "fc2.weight", {fc1[1], n_embd_text});
    _expect_shape(g, b + "fc2.bias", {n_embd_text});
  }
}

int64_t _check_projector_file(const std::string& path, int64_t n_embd_text) {
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  const std::unique_ptr<gguf_context, decltype(&gguf_free)> projector(gguf_init_from_file(path.c_str(), params),
                                                                      gguf_free);
  const std::optional<uint64_t> size = _file_size(path);
  if (projector == nullptr || !size) throw InternalError("Failed to load mmproj from " + path);
  try {
    _check_projector(projector.get(), n_embd_text, *size);
  } catch (const InternalError& e) {
    throw InternalError(std::string(e.what()) + " (" + path + ")");
  }
  const int64_t layers = gguf_find_key(projector.get(), "clip.vision.block_count");
  if (layers < 0 || gguf_get_kv_type(projector.get(), layers) != GGUF_TYPE_UINT32) return 0;
  return gguf_get_val_u32(projector.get(), layers);
}

}  // namespace sidecar
