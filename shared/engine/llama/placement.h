// Where the model runs: llama.cpp's back ends, set up once per process; the choices taken by
// device (drafting, flash attention, the size of units by line); and the placement, read from
// llama.cpp's and mtmd's logs while the model and its projector load. Used by
// shared/engine/llama/llama_chat_model.cpp only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "llama.h"
#include "shared/engine/chat_model.h"

namespace sidecar {

// Where a message asks for units by line (ChatMessage::line_units_from), the tokens a unit
// holds at least before a line start ends it: smaller units let a page that changes partway
// reuse more, at the cost of smaller batches. By device (see _line_unit_tokens); this is the CPU's.
inline constexpr int LINE_UNIT_TOKENS = 64;

// Where the model runs, as llama.cpp reported it while loading.
struct LlamaPlacement {
  std::string device = "CPU";  // the back-end device holding most layers (ggml's name, e.g. "Vulkan0")
  std::string description;     // that device's description
  int layers = 0;              // the model's repeating layers
  int layers_on_device = 0;    // of them on `device`
  // Weights not in the first buffer type of their layer's device (the token embeddings, left in
  // the CPU's memory, and weights the device cannot take), and the first of them.
  int weights_moved = 0;
  std::string first_weight_moved;
  bool flash_attention = false;
  std::string encoder_device;  // projector only: the image encoder's back end
  bool encoder_flash_attention = false;
  std::vector<std::pair<int, std::string>> layer_devices;  // as loading assigned them
};

// The log callback that drops everything (llama.cpp's and mtmd's diagnostic output).
void _silent_log(ggml_log_level level, const char* text, void* data);

// Sets up llama.cpp's back ends, once per process.
void _init_backend();

// Whether greedy answers are drafted: `setting` where set, otherwise by device.
bool _drafting_pays(std::optional<bool> setting);

// The language model's flash attention for the choice: as asked, or by device.
llama_flash_attn_type _flash_attention(FlashAttention choice);

// The least tokens of a unit a line start ends: `asked` unless 0, otherwise by device.
int _line_unit_tokens(int asked);

// Log callbacks (`placement_data` a LlamaPlacement): llama.cpp's while the model and its context
// load and warm up, mtmd's while the projector loads.
void _load_log(ggml_log_level level, const char* text, void* placement_data);
void _encoder_log(ggml_log_level level, const char* text, void* placement_data);

// Settles the device most layers were given from the load log's assignments.
void _settle_placement(LlamaPlacement& placement, int n_layer);

}  // namespace sidecar
