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
// - The token embedding is read by row lookup, which takes the same float and quantized types.
// - M-RoPE (the Qwen-VL language models) shares the rotated dimensions out among its sections
//   by their index modulo the sections' sum: a sum of 0 is a division by zero in the first
//   evaluation.
// - Every tensor's data must lie inside the file (llama.cpp checks this too; the check is here
//   so that both files fail alike).
//
// The header is walked here rather than read with gguf_init_from_file: a model's header holds
// its whole vocabulary (Qwen's: 151,936 tokens and as many merges, several MB), which gguf
// would copy string by string, about 50 ms of a load; walking past it costs a few. A header
// this walk cannot follow is left to llama.cpp, which refuses it with its own message.
#include "shared/engine/llama/checks/model_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "shared/engine/chat_model.h"

namespace sidecar {

namespace {

[[noreturn]] void _unusable(const std::string& reason) { throw InternalError("the model cannot be used: " + reason); }

// A tensor as the header describes it.
struct TensorInfo {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
  uint64_t offset = 0;  // from the start of the data
  uint64_t size = 0;    // bytes
};

// What the checks read of a model's header.
struct ModelHeader {
  std::optional<std::string> arch;                         // general.architecture
  std::map<std::string, int64_t> integers;                 // integer keys by name (block counts)
  std::map<std::string, gguf_type> types;                  // every key's type
  std::map<std::string, std::vector<int32_t>> int_arrays;  // INT32 arrays of at most 16 elements
  uint64_t data_offset = 0;
  std::vector<TensorInfo> tensors;
};

// Reads a file front to back through a buffer; any read past the end or past a bound fails the
// walk (throws WalkFailed).
struct WalkFailed {};
class Walker {
 public:
  explicit Walker(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t pos() const { return pos_; }

  void read(void* out, uint64_t n) {
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (at_ == end_) _fill();
      const uint64_t take = std::min<uint64_t>(n, end_ - at_);
      std::copy(buffer_.data() + at_, buffer_.data() + at_ + take, dst);
      at_ += take;
      pos_ += take;
      dst += take;
      n -= take;
    }
  }
  template <typename T>
  T get() {
    T value;
    read(&value, sizeof value);
    return value;
  }
  void skip(uint64_t n) {
    if (n > size_ - pos_) throw WalkFailed{};
    const uint64_t in_buffer = end_ - at_;
    if (n <= in_buffer) {
      at_ += n;
    } else {
      at_ = end_ = 0;
      if (::lseek(fd_, static_cast<off_t>(pos_ + n), SEEK_SET) < 0) throw WalkFailed{};
    }
    pos_ += n;
  }
  std::string string(uint64_t max) {
    const auto n = get<uint64_t>();
    if (n > max || n > size_ - pos_) throw WalkFailed{};
    std::string text(n, '\0');
    read(text.data(), n);
    return text;
  }
  void skip_string() { skip(get<uint64_t>()); }

 private:
  void _fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw WalkFailed{};
      at_ = 0;
      end_ = static_cast<size_t>(got);
      return;
    }
  }

  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(1 << 20);
  size_t at_ = 0, end_ = 0;
};

constexpr uint64_t MAX_KEY_BYTES = 1 << 16;
constexpr uint64_t MAX_NAME_BYTES = GGML_MAX_NAME;

size_t _scalar_size(gguf_type type) {
  switch (type) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL:
      return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16:
      return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32:
      return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64:
      return 8;
    default:
      return 0;
  }
}

// An integer scalar of the type, read.
int64_t _integer(Walker& w, gguf_type type) {
  switch (type) {
    case GGUF_TYPE_UINT8:
      return w.get<uint8_t>();
    case GGUF_TYPE_INT8:
      return w.get<int8_t>();
    case GGUF_TYPE_UINT16:
      return w.get<uint16_t>();
    case GGUF_TYPE_INT16:
      return w.get<int16_t>();
    case GGUF_TYPE_UINT32:
      return w.get<uint32_t>();
    case GGUF_TYPE_INT32:
      return w.get<int32_t>();
    case GGUF_TYPE_UINT64: {
      const auto value = w.get<uint64_t>();
      return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
    }
    default:
      return w.get<int64_t>();
  }
}

bool _is_integer(gguf_type type) {
  return type == GGUF_TYPE_UINT8 || type == GGUF_TYPE_INT8 || type == GGUF_TYPE_UINT16 || type == GGUF_TYPE_INT16 ||
         type == GGUF_TYPE_UINT32 || type == GGUF_TYPE_INT32 || type == GGUF_TYPE_UINT64 || type == GGUF_TYPE_INT64;
}

// The header of a GGUF file (versions 2 and 3), or nullopt when it cannot be followed.
std::optional<ModelHeader> _read_header(const std::string& path, uint64_t file_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  Walker w(fd, file_size);
  ModelHeader header;
  try {
    if (w.get<uint32_t>() != 0x46554747u) return std::nullopt;  // "GGUF"
    const auto version = w.get<uint32_t>();
    if (version != 2 && version != 3) return std::nullopt;
    const auto n_tensors = w.get<uint64_t>();
    const auto n_kv = w.get<uint64_t>();
    // every key takes at least 12 bytes, every tensor 24: bounds that hold for any real file
    if (n_kv > file_size / 12 || n_tensors > file_size / 24) return std::nullopt;

    uint64_t alignment = GGUF_DEFAULT_ALIGNMENT;
    for (uint64_t i = 0; i < n_kv; ++i) {
      const std::string key = w.string(MAX_KEY_BYTES);
      const auto type = static_cast<gguf_type>(w.get<uint32_t>());
      header.types[key] = type;
      if (type == GGUF_TYPE_STRING) {
        if (key == "general.architecture") {
          header.arch = w.string(MAX_KEY_BYTES);
        } else {
          w.skip_string();
        }
      } else if (type == GGUF_TYPE_ARRAY) {
        const auto element = static_cast<gguf_type>(w.get<uint32_t>());
        const auto n = w.get<uint64_t>();
        if (element == GGUF_TYPE_STRING) {
          for (uint64_t j = 0; j < n; ++j) w.skip_string();
        } else if (element == GGUF_TYPE_INT32 && n <= 16) {
          std::vector<int32_t> values(n);
          w.read(values.data(), n * sizeof(int32_t));
          header.int_arrays[key] = std::move(values);
        } else {
          const size_t size = _scalar_size(element);
          if (size == 0 || n > file_size / size) return std::nullopt;
          w.skip(n * size);
        }
      } else if (_is_integer(type)) {
        const int64_t value = _integer(w, type);
        header.integers[key] = value;
        if (key == GGUF_KEY_GENERAL_ALIGNMENT) {
          if (type != GGUF_TYPE_UINT32 || value <= 0 || (value & (value - 1)) != 0) return std::nullopt;
          alignment = static_cast<uint64_t>(value);
        }
      } else {
        const size_t size = _scalar_size(type);
        if (size == 0) return std::nullopt;
        w.skip(size);
      }
    }

    header.tensors.resize(n_tensors);
    for (TensorInfo& t : header.tensors) {
      t.name = w.string(MAX_NAME_BYTES);
      const auto n_dims = w.get<uint32_t>();
      if (n_dims > GGML_MAX_DIMS) return std::nullopt;
      for (uint32_t d = 0; d < n_dims; ++d) t.ne[d] = w.get<int64_t>();
      const auto type = w.get<uint32_t>();
      if (type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) == 0) return std::nullopt;
      t.type = static_cast<ggml_type>(type);
      t.offset = w.get<uint64_t>();
      // the size, where it can be told without overflow; gguf refuses the others
      const int64_t block = ggml_blck_size(t.type);
      if (t.ne[0] < 0 || t.ne[0] % block != 0) return std::nullopt;
      unsigned __int128 size = static_cast<unsigned __int128>(t.ne[0] / block) * ggml_type_size(t.type);
      for (int d = 1; d < GGML_MAX_DIMS; ++d) {
        if (t.ne[d] < 0) return std::nullopt;
        size *= static_cast<uint64_t>(t.ne[d]);
        if (size > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
      }
      t.size = static_cast<uint64_t>(size);
    }
    header.data_offset = (w.pos() + alignment - 1) / alignment * alignment;
  } catch (const WalkFailed&) {
    return std::nullopt;
  }
  return header;
}

bool _is_vector(const TensorInfo& t) { return t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1; }

void _check_model(const ModelHeader& h, uint64_t file_size) {
  if (h.arch) {
    // the block count, where llama.cpp reads it
    const std::string key = *h.arch + ".block_count";
    if (auto type = h.types.find(key); type != h.types.end() && !_is_integer(type->second)) {
      _unusable(key + " is not an integer");
    }
    if (auto layers = h.integers.find(key);
        layers != h.integers.end() && (layers->second < 1 || layers->second > MAX_MODEL_LAYERS)) {
      _unusable(key + " is " + std::to_string(layers->second) + ", expected 1 to " + std::to_string(MAX_MODEL_LAYERS));
    }
    // M-RoPE's sections: each rotated pair of dimensions goes to a section by its index modulo
    // their sum
    const std::string sections_key = *h.arch + ".rope.dimension_sections";
    if (auto sections = h.int_arrays.find(sections_key); sections != h.int_arrays.end()) {
      int64_t sum = 0;
      bool negative = false;
      std::string shown;
      for (size_t i = 0; i < std::min<size_t>(sections->second.size(), 4); ++i) {
        const int32_t s = sections->second[i];
        sum += s;
        negative = negative || s < 0;
        shown += (i > 0 ? ", " : "") + std::to_string(s);
      }
      if (negative || sum <= 0) {
        _unusable(sections_key + " is [" + shown + "], expected sections of 0 or more with a positive sum");
      }
    }
  }

  for (const TensorInfo& t : h.tensors) {
    if (std::optional<std::string> fault = _extent_fault(t.name, t.ne, h.data_offset, t.offset, t.size, file_size)) {
      _unusable(*fault);
    }
  }

  const bool has_output =
      std::any_of(h.tensors.begin(), h.tensors.end(), [](const TensorInfo& t) { return t.name == "output.weight"; });
  for (const TensorInfo& t : h.tensors) {
    if (t.name.ends_with("norm.weight") || t.name.ends_with(".bias")) {
      if (t.type != GGML_TYPE_F32) _unusable(t.name + " is " + _type_name(t.type) + ", expected F32");
    } else if (t.name == "token_embd.weight") {
      // row lookup, and with no output matrix of its own also the matrix product
      if (!_row_lookup_type(t.type) || (!has_output && !_matrix_type(t.type))) {
        _unusable(t.name + " is " + _type_name(t.type) + ", which the engine cannot read embeddings from");
      }
    } else if (!_is_vector(t) && !_matrix_type(t.type)) {
      _unusable(t.name + " is " + _type_name(t.type) + ", which the engine's matrix product does not take");
    }
  }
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

std::optional<std::string> _extent_fault(const std::string& name, const int64_t* ne, uint64_t data_offset,
                                         uint64_t offset, uint64_t size, uint64_t file_size) {
  for (int d = 0; d < GGML_MAX_DIMS; ++d) {
    if (ne[d] == 0) return name + " has a dimension of 0";
  }
  if (data_offset > file_size || offset > file_size - data_offset || size > file_size - data_offset - offset) {
    return name + "'s data ends beyond the end of the file (" + std::to_string(file_size) +
           " bytes): the file is cut short or damaged";
  }
  return std::nullopt;
}

std::optional<std::string> _tensor_extent_fault(const gguf_context* g, uint64_t file_size) {
  for (int64_t id = 0; id < gguf_get_n_tensors(g); ++id) {
    if (std::optional<std::string> fault =
            _extent_fault(gguf_get_tensor_name(g, id), gguf_get_tensor_ne(g, id), gguf_get_data_offset(g),
                          gguf_get_tensor_offset(g, id), gguf_get_tensor_size(g, id), file_size)) {
      return fault;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> _file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

void _check_model_file(const std::string& path) {
  const std::optional<uint64_t> size = _file_size(path);
  if (!size) return;  // llama.cpp refuses it with its own message
  const std::optional<ModelHeader> header = _read_header(path, *size);
  if (!header) return;  // likewise
  try {
    _check_model(*header, *size);
  } catch (const InternalError& e) {
    throw InternalError(std::string(e.what()) + " (" + path + ")");
  }
}

}  // namespace sidecar
