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
// A key of another type than the loader reads would stop it on an assertion too, so the keys
// read here are checked for their types before they are read.
#include "shared/engine/projector_check.h"

#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "ggml.h"
#include "shared/channel/failure.h"

namespace sidecar {

namespace {

const char* const PROJECTOR_TYPE = "qwen3vl_merger";
const int64_t SPATIAL_MERGE = 2;
const int64_t ROPE_SECTIONS = 4;

[[noreturn]] void _unusable(const std::string& reason) {
  throw InternalError("the projector cannot be used: " + reason);
}

std::string _type_name(ggml_type type) {
  std::string name = ggml_type_name(type);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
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

}  // namespace

void _check_projector(const gguf_context* g, int64_t n_embd_text) {
  // the projector type, where clip reads it: the general key, else the vision one
  std::optional<std::string> type = _string_key(g, "clip.projector_type");
  if (!type || type->empty()) type = _string_key(g, "clip.vision.projector_type");
  // Only the Qwen3-VL encoder's needs are known here: a projector of another type (or of none)
  // goes to mtmd as it is, which loads it or refuses it by its own rules.
  if (!type || *type != PROJECTOR_TYPE) return;

  // the encoder's shape
  const int64_t width = _u32_key(g, "clip.vision.embedding_length", true);
  const int64_t heads = _u32_key(g, "clip.vision.attention.head_count", true);
  const int64_t head_dim_key = _u32_key(g, "clip.vision.attention.head_dim", false);
  const int64_t layers = _u32_key(g, "clip.vision.block_count", true);
  const int64_t patch = _u32_key(g, "clip.vision.patch_size", true);
  const int64_t merge = _u32_key(g, "clip.vision.spatial_merge_size", false);
  if (width == 0) _unusable("clip.vision.embedding_length is 0");
  if (patch == 0) _unusable("clip.vision.patch_size is 0");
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

  // the layers' fused QKV projections
  for (int64_t il = 0; il < layers; ++il) {
    const std::string qkv = "v.blk." + std::to_string(il) + ".attn_qkv.";
    _expect_shape(g, qkv + "weight", {width, 3 * width});
    _expect_shape(g, qkv + "bias", {3 * width});
  }

  // the merger: 2 x 2 patches in, the language model's embeddings out
  const std::vector<int64_t> first = _shape(g, _tensor(g, "mm.0.weight"));
  const int64_t merged = width * SPATIAL_MERGE * SPATIAL_MERGE;
  if (first.size() != 2 || first[0] != merged) {
    _unusable("mm.0.weight is " + _shape_text(first) + ", expected [" + std::to_string(merged) + ", width]");
  }
  const std::vector<int64_t> last = _shape(g, _tensor(g, "mm.2.weight"));
  if (last.size() != 2 || last[0] != first[1]) {
    _unusable("mm.2.weight is " + _shape_text(last) + ", expected [" + std::to_string(first[1]) + ", width]");
  }
  if (last[1] != n_embd_text) {
    _unusable("mm.2.weight gives embeddings " + std::to_string(last[1]) + " wide, the language model takes " +
              std::to_string(n_embd_text));
  }

  // every bias and norm weight
  for (int64_t id = 0; id < gguf_get_n_tensors(g); ++id) {
    const std::string name = gguf_get_tensor_name(g, id);
    if (_takes_f32(name)) _expect_f32(g, name);
  }
}

int64_t _check_projector_file(const std::string& path, int64_t n_embd_text) {
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  const std::unique_ptr<gguf_context, decltype(&gguf_free)> projector(gguf_init_from_file(path.c_str(), params),
                                                                      gguf_free);
  if (projector == nullptr) throw InternalError("Failed to load mmproj from " + path);
  try {
    _check_projector(projector.get(), n_embd_text);
  } catch (const InternalError& e) {
    throw InternalError(std::string(e.what()) + " (" + path + ")");
  }
  const int64_t layers = gguf_find_key(projector.get(), "clip.vision.block_count");
  if (layers < 0 || gguf_get_kv_type(projector.get(), layers) != GGUF_TYPE_UINT32) return 0;
  return gguf_get_val_u32(projector.get(), layers);
}

}  // namespace sidecar
