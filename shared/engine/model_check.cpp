// What llama.cpp's language model graph needs of a model's tensors beyond the shapes its loader
// checks (llama.cpp's src/llama-model.cpp and ggml's CPU kernels, which every back end falls
// back on):
//
// - The block count is asserted to lie between 1 and LLAMA_MAX_LAYERS while the hyperparameters
//   are read.
// - Norm weights and biases are added to or multiplied with F32 activations element by element,
//   and the CPU's element-wise kernels take no other type there.
// - Every other weight matrix goes through the matrix product, which has a kernel for the float
//   types and the quantized types weights are stored in, not for the integer types, F64, or the
//   Q8_1 and Q8_K types that only ever hold activations.
// - M-RoPE (the Qwen-VL language models) shares the rotated dimensions out among its sections
//   by their index modulo the sections' sum: a sum of 0 is a division by zero in the first
//   evaluation.
// - The token embedding is read by row lookup, which takes the same float and quantized types.
// - Every tensor's data must lie inside the file (llama.cpp checks this too; the check is here
//   so that both files fail alike).
#include "shared/engine/model_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "shared/channel/failure.h"

namespace sidecar {

namespace {

[[noreturn]] void _unusable(const std::string& reason) { throw InternalError("the model cannot be used: " + reason); }

// An integer key's value whatever its integer type; nullopt when absent, or of another type.
std::optional<int64_t> _integer_key(const gguf_context* g, const std::string& key, bool& wrong_type) {
  wrong_type = false;
  const int64_t id = gguf_find_key(g, key.c_str());
  if (id < 0) return std::nullopt;
  switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_UINT8:
      return gguf_get_val_u8(g, id);
    case GGUF_TYPE_INT8:
      return gguf_get_val_i8(g, id);
    case GGUF_TYPE_UINT16:
      return gguf_get_val_u16(g, id);
    case GGUF_TYPE_INT16:
      return gguf_get_val_i16(g, id);
    case GGUF_TYPE_UINT32:
      return gguf_get_val_u32(g, id);
    case GGUF_TYPE_INT32:
      return gguf_get_val_i32(g, id);
    case GGUF_TYPE_UINT64: {
      const uint64_t value = gguf_get_val_u64(g, id);
      return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
    }
    case GGUF_TYPE_INT64:
      return gguf_get_val_i64(g, id);
    default:
      wrong_type = true;
      return std::nullopt;
  }
}

bool _is_vector(const gguf_context* g, int64_t id) {
  const int64_t* ne = gguf_get_tensor_ne(g, id);
  return ne[1] == 1 && ne[2] == 1 && ne[3] == 1;
}

}  // namespace

std::string _type_name(ggml_type type) {
  std::string name = ggml_type_name(type);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

bool _matrix_type(ggml_type type) {
  switch (type) {
    case GGML_TYPE_I8:
    case GGML_TYPE_I16:
    case GGML_TYPE_I32:
    case GGML_TYPE_I64:
    case GGML_TYPE_F64:
    case GGML_TYPE_Q8_1:
    case GGML_TYPE_Q8_K:
      return false;
    default:
      return type < GGML_TYPE_COUNT && ggml_blck_size(type) > 0;
  }
}

bool _row_lookup_type(ggml_type type) { return _matrix_type(type) || type == GGML_TYPE_Q8_1; }

std::optional<std::string> _tensor_extent_fault(const gguf_context* g, uint64_t file_size) {
  const uint64_t data = gguf_get_data_offset(g);
  for (int64_t id = 0; id < gguf_get_n_tensors(g); ++id) {
    const std::string name = gguf_get_tensor_name(g, id);
    const int64_t* ne = gguf_get_tensor_ne(g, id);
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
      if (ne[d] == 0) return name + " has a dimension of 0";
    }
    const uint64_t offset = gguf_get_tensor_offset(g, id);
    const uint64_t size = gguf_get_tensor_size(g, id);
    if (data > file_size || offset > file_size - data || size > file_size - data - offset) {
      return name + "'s data ends beyond the end of the file (" + std::to_string(file_size) +
             " bytes): the file is cut short or damaged";
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> _file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

void _check_model(const gguf_context* g, uint64_t file_size) {
  // the block count, where llama.cpp reads it
  const int64_t arch_id = gguf_find_key(g, "general.architecture");
  if (arch_id >= 0 && gguf_get_kv_type(g, arch_id) == GGUF_TYPE_STRING) {
    const std::string key = std::string(gguf_get_val_str(g, arch_id)) + ".block_count";
    bool wrong_type = false;
    const std::optional<int64_t> layers = _integer_key(g, key, wrong_type);
    if (wrong_type) _unusable(key + " is not an integer");
    if (layers && (*layers < 1 || *layers > MAX_MODEL_LAYERS)) {
      _unusable(key + " is " + std::to_string(*layers) + ", expected 1 to " + std::to_string(MAX_MODEL_LAYERS));
    }
  }

  // M-RoPE's sections (Qwen-VL language models): each rotated pair of dimensions is given to a
  // section by its index modulo their sum, so the sum must be positive
  if (arch_id >= 0 && gguf_get_kv_type(g, arch_id) == GGUF_TYPE_STRING) {
    const std::string key = std::string(gguf_get_val_str(g, arch_id)) + ".rope.dimension_sections";
    const int64_t id = gguf_find_key(g, key.c_str());
    if (id >= 0 && gguf_get_kv_type(g, id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, id) == GGUF_TYPE_INT32) {
      const auto* sections = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
      int64_t sum = 0;
      bool negative = false;
      std::string shown;
      for (size_t i = 0; i < std::min<size_t>(gguf_get_arr_n(g, id), 4); ++i) {
        sum += sections[i];
        negative = negative || sections[i] < 0;
        shown += (i > 0 ? ", " : "") + std::to_string(sections[i]);
      }
      if (negative || sum <= 0) {
        _unusable(key + " is [" + shown + "], expected sections of 0 or more with a positive sum");
      }
    }
  }

  if (std::optional<std::string> fault = _tensor_extent_fault(g, file_size)) _unusable(*fault);

  for (int64_t id = 0; id < gguf_get_n_tensors(g); ++id) {
    const std::string name = gguf_get_tensor_name(g, id);
    const ggml_type type = gguf_get_tensor_type(g, id);
    if (name.ends_with("norm.weight") || name.ends_with(".bias")) {
      if (type != GGML_TYPE_F32) _unusable(name + " is " + _type_name(type) + ", expected F32");
    } else if (name == "token_embd.weight") {
      // row lookup, and with no output matrix of its own also the matrix product
      const bool tied = gguf_find_tensor(g, "output.weight") < 0;
      if (!_row_lookup_type(type) || (tied && !_matrix_type(type))) {
        _unusable(name + " is " + _type_name(type) + ", which the engine cannot read embeddings from");
      }
    } else if (!_is_vector(g, id) && !_matrix_type(type)) {
      _unusable(name + " is " + _type_name(type) + ", which the engine's matrix product does not take");
    }
  }
}

void _check_model_file(const std::string& path) {
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  const std::unique_ptr<gguf_context, decltype(&gguf_free)> model(gguf_init_from_file(path.c_str(), params),
                                                                  gguf_free);
  const std::optional<uint64_t> size = _file_size(path);
  if (model == nullptr || !size) return;  // llama.cpp refuses it with its own message
  try {
    _check_model(model.get(), *size);
  } catch (const InternalError& e) {
    throw InternalError(std::string(e.what()) + " (" + path + ")");
  }
}

}  // namespace sidecar
