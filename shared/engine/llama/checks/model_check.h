// The language model file checked before llama.cpp loads it. llama.cpp checks a model's
// shapes as it loads, but not everything its graph then asks of the tensors: a norm weight it
// cannot add or multiply element by element, or a matrix in a type its matrix product has no
// kernel for, stops the process on an assertion or a fault in the first evaluation. What can
// be told from the file's header is checked here, so that such a file is a load failure that
// says what is wrong. No tensor data is read. Used by shared/engine/llama/llama_chat_model.cpp and
// shared/engine/llama/checks/projector_check.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ggml.h"
#include "gguf.h"

namespace sidecar {

// llama.cpp's bound on a model's layers.
inline constexpr int64_t MAX_MODEL_LAYERS = 512;

// Throws InternalError ("the model cannot be used: ... ({path})") for a model file whose
// header describes tensors, a block count or M-RoPE sections the engine cannot run, or tensors
// whose data lies beyond the end of the file. Only the header is read. A file that is not GGUF,
// or whose header cannot be followed, is left to llama.cpp, which refuses it with its own
// message.
void _check_model_file(const std::string& path);

// What both checks share.

// "F16", "Q4_K", ...
std::string _type_name(ggml_type type);
// Types the matrix product takes (a kernel on every back end, the CPU's included): the float
// types and the quantized ones that weights are stored in.
bool _matrix_type(ggml_type type);
// Types row lookup (the token embedding) takes.
bool _row_lookup_type(ggml_type type);
// Why a tensor cannot be used whatever its type (a dimension of 0), or why its data (`size`
// bytes at `offset` in the data that starts at `data_offset`) does not lie inside a file of
// `file_size` bytes; nullopt when it is sound.
std::optional<std::string> _extent_fault(const std::string& name, const int64_t* ne, uint64_t data_offset,
                                         uint64_t offset, uint64_t size, uint64_t file_size);
// The first such fault among a header's tensors.
std::optional<std::string> _tensor_extent_fault(const gguf_context* g, uint64_t file_size);
// The size of the file, or nullopt when it cannot be told.
std::optional<uint64_t> _file_size(const std::string& path);

}  // namespace sidecar
