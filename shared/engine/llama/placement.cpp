// Where the model runs, and the choices taken by device (shared/engine/llama/placement.h).
#include "shared/engine/llama/placement.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ggml-backend.h"
#include "mtmd-helper.h"
#include "shared/platform/platform.h"

namespace sidecar {

namespace {

// Whether one of the back ends' devices is a GPU.
bool _gpu_present() {
  _init_backend();
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

}  // namespace

void _silent_log(ggml_log_level, const char*, void*) {}

// llama.cpp's back ends are set up once per process, with its diagnostic output off. Where
// they are modules loaded at run time (the portable build), they are taken from the
// executable's own folder only, never from the working directory, which the host chooses
// and which may hold anything.
void _init_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(_silent_log, nullptr);
    mtmd_helper_log_set(_silent_log, nullptr);
#if defined(GGML_BACKEND_DL)
    const std::string dir = executable_dir();
    if (!dir.empty()) ggml_backend_load_all_from_path(dir.c_str());
#endif
    llama_backend_init();
  });
}

// Whether greedy answers are drafted: EngineSettings::draft (SIDECARS_DRAFT) decides where set;
// otherwise only where the model runs on a GPU. There a batch of a few tokens costs about one step, so every
// accepted draft is time saved; on CPU cores a batch costs nearly as much per token as single
// tokens do, and drafting measured no faster on copying answers and about 10% slower on
// answers that copy little (docs/engine-benchmark.md).
bool _drafting_pays(std::optional<bool> setting) { return setting ? *setting : _gpu_present(); }

// Flash attention. On a GPU llama.cpp's own choice ("auto": on where the back end supports it).
// On CPU cores it is off: ggml's CPU flash-attention kernel is faster only over a short cache,
// and our prompts start deep (a host's system prompt alone is ~1,500 tokens). Measured through
// our engine on a Qwen3-0.6B-shaped Q4_K_M model, 2 threads (bench/depth_bench.cpp,
// docs/engine-benchmark.md): with it on, generation at a depth of 2,000 tokens ran at 0.68 times
// the rate with it off (18.1 against 26.5 tokens/s) and prompt evaluation there at 0.87 times;
// its lead at depth 0 (1.18 times for the prompt) is gone by depth 500. Either way the KV cache
// stays F16, so answers do not change.
llama_flash_attn_type _flash_attention(FlashAttention choice) {
  switch (choice) {
    case FlashAttention::ON:
      return LLAMA_FLASH_ATTN_TYPE_ENABLED;
    case FlashAttention::OFF:
      return LLAMA_FLASH_ATTN_TYPE_DISABLED;
    case FlashAttention::BY_DEVICE:
      break;
  }
  return _gpu_present() ? LLAMA_FLASH_ATTN_TYPE_AUTO : LLAMA_FLASH_ATTN_TYPE_DISABLED;
}

// Units by line. A unit of a page that changes partway ends at the first line start once it
// holds this many tokens, so that a warm step evaluates what changed plus at most one such
// unit. Smaller units reuse more and cost more per token: on CPU cores the batch hardly
// matters above a few dozen tokens (ggml's quantized matrix products are computed a row at a
// time), so the CPU takes LINE_UNIT_TOKENS, chosen from bench/depth_bench.cpp's batch table
// (docs/engine-benchmark.md). A GPU is another matter: a batch of 64 leaves most of its cores
// idle and each evaluation has a fixed launch cost, so there a unit takes 128 tokens before a
// line may end it.
int _line_unit_tokens(int asked) {
  if (asked != 0) return asked;
  return _gpu_present() ? 128 : LINE_UNIT_TOKENS;
}

// llama.cpp's log while the model and its context load and warm up, read for where the work
// runs: the device each layer is given, the weights not put where their layer's device would
// have them first (the token embeddings, which stay in the CPU's memory, and any weight the
// device cannot take), and flash attention where llama.cpp decides it ("auto").
void _load_log(ggml_log_level, const char* text, void* placement_data) {
  LlamaPlacement& placement = *static_cast<LlamaPlacement*>(placement_data);
  int layer = 0;
  char device[128];
  if (std::sscanf(text, "load_tensors: layer %d assigned to device %127[^,]", &layer, device) == 2) {
    placement.layer_devices.emplace_back(layer, device);
  } else if (const char* others = std::strstr(text, ") (and "); others != nullptr &&
                                                              std::strstr(text, "cannot be used with preferred buffer type")) {
    placement.weights_moved += 1 + static_cast<int>(std::strtol(others + 7, nullptr, 10));
    char name[128];
    if (const char* quote = std::strchr(text, '\''); quote != nullptr && std::sscanf(quote, "'%127[^']'", name) == 1) {
      placement.first_weight_moved = name;
    }
  } else if (std::strstr(text, "Flash Attention enabled") != nullptr) {
    placement.flash_attention = true;
  } else if (std::strstr(text, "Flash Attention not supported") != nullptr) {
    placement.flash_attention = false;
  }
}

// mtmd's log while the projector loads, read for the encoder's back end and for whether its
// attention runs as flash attention (its warm-up says).
void _encoder_log(ggml_log_level, const char* text, void* placement_data) {
  LlamaPlacement& placement = *static_cast<LlamaPlacement*>(placement_data);
  char backend[128];
  if (std::strstr(text, "flash attention is enabled") != nullptr) placement.encoder_flash_attention = true;
  if (std::strstr(text, "flash attention is disabled") != nullptr) placement.encoder_flash_attention = false;
  if (const char* at = std::strstr(text, "CLIP using "); at != nullptr && std::sscanf(at, "CLIP using %127s", backend) == 1) {
    placement.encoder_device = backend;
  }
}

// The device most layers were given, and how many, from the load log's assignments (layer
// n_layer is the output layer, which llama.cpp assigns with the last).
void _settle_placement(LlamaPlacement& placement, int n_layer) {
  placement.layers = n_layer;
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& assigned : placement.layer_devices) {
    if (assigned.first >= n_layer) continue;
    const std::string& device = assigned.second;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == device; });
    if (it == counts.end()) counts.emplace_back(device, 1);
    else ++it->second;
  }
  placement.device = "CPU";
  placement.layers_on_device = 0;
  for (const auto& [device, count] : counts) {
    if (count <= placement.layers_on_device) continue;
    placement.device = device;
    placement.layers_on_device = count;
  }
  ggml_backend_dev_t dev = ggml_backend_dev_by_name(placement.device.c_str());
  placement.description = dev != nullptr ? ggml_backend_dev_description(dev) : "";
}

}  // namespace sidecar
