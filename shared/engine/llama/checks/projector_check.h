// The projector file checked before llama.cpp's mtmd loads it. mtmd builds the image encoder's
// graph while it loads (its warm-up), and a tensor that graph cannot take (an F16 position
// embedding, a missing bias) stops the process on an assertion instead of failing the load.
// A Qwen3-VL projector (qwen3vl_merger, the family the sidecars are made for) is read for what
// that graph needs, and what it cannot take is a load failure with a message that says what is
// wrong; a projector of another type for what holds of every type (its keys' types, its tensors
// inside the file, its matrices' types), the rest left to mtmd under the load-failure guard.
// Used by shared/engine/llama/image_encoder.cpp only.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"

namespace sidecar {

// Throws InternalError ("the projector cannot be used: ...") for a projector that names no type
// or encodes no images, or whose key/values and tensors (their names, types, shapes and places in
// a file of `file_size` bytes; no data is read) are not ones that encoder runs on, its output
// `n_embd_text` wide (the language model's embedding width).
void _check_projector(const gguf_context* projector, int64_t n_embd_text, uint64_t file_size);

// The same for a file: its header is read, and the file named in the message. A file that is
// not GGUF at all fails as "Failed to load mmproj from {file}". Answers the image encoder's
// layers (clip.vision.block_count; 0 when the file does not say), which its progress counts.
int64_t _check_projector_file(const std::string& path, int64_t n_embd_text);

}  // namespace sidecar
