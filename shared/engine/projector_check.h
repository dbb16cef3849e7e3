// The projector file checked before llama.cpp's mtmd loads it. mtmd builds the image encoder's
// graph while it loads (its warm-up), and a tensor that graph cannot take (an F16 position
// embedding, a missing bias) stops the process on an assertion instead of failing the load.
// The sidecars only take the Qwen3-VL family, so the file is read for what the qwen3vl_merger
// graph needs, and anything else is a load failure with a message that says what is wrong.
// Used by shared/engine/chat_model.cpp only.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"

namespace sidecar {

// Throws InternalError ("the projector cannot be used: ...") unless the projector's key/values
// and tensors (their names, types and shapes; no data is read) are ones the qwen3vl_merger
// encoder runs on, its output `n_embd_text` wide (the language model's embedding width).
void _check_projector(const gguf_context* projector, int64_t n_embd_text);

// The same for a file: its header is read, and the file named in the message. A file that is
// not GGUF at all fails as "Failed to load mmproj from {file}".
void _check_projector_file(const std::string& path, int64_t n_embd_text);

}  // namespace sidecar
