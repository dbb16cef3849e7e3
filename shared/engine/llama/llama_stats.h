// What the last completion of the chat model on llama.cpp did (LlamaChatModel::last_stats, in
// shared/engine/llama/llama_chat_model.h): its prompt's units, what of them was reused, kept,
// restored, encoded and evaluated, and the time each step took. Filled by the model, its prompt
// cache and its image encoder; read by tests and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

namespace sidecar {

// What the last completion did.
struct LlamaStats {
  int64_t prompt_tokens = 0;     // prompt positions, image tokens included
  int64_t reused_tokens = 0;     // taken from the cache as they were
  int64_t evaluated_tokens = 0;  // prompt tokens computed
  int units = 0;                 // evaluation units of the prompt
  int reused_units = 0;
  struct UnitShape {
    int64_t cells = 0;
    bool image = false;
    bool operator==(const UnitShape&) const = default;
  };
  std::vector<UnitShape> unit_shapes;  // the prompt's units in order
  int64_t drafts = 0;                  // answer batches that carried a draft
  int64_t drafted_tokens = 0;
  int64_t accepted_tokens = 0;    // drafted tokens greedy decoding agreed with
  uint64_t logits_digest = 0;     // FNV-1a of the bits of the logits the first token is sampled from
  double prompt_seconds = 0;      // evaluating the prompt (after tokenizing and image decoding)
  // The live prompt kept before this one replaced it, and a kept prompt brought back for it
  // (shared/engine/llama/prompt_store.h): their cells, and the time their copies took.
  int64_t kept_tokens = 0;
  double keep_seconds = 0;
  int64_t restored_tokens = 0;
  double restore_seconds = 0;
  double generation_seconds = 0;  // sampling and evaluating the answer
  // The images of the prompt's evaluated units: run through the image encoder, or taken from
  // the encodings of the last images (shared/engine/llama/image_store.h).
  int encoded_images = 0;
  int stored_images = 0;
  double encode_seconds = 0;        // in the image encoder (part of prompt_seconds)
  double image_decode_seconds = 0;  // evaluating the images' embeddings (part of prompt_seconds)
  // The threads of the last evaluation of the language model, and the image encoder's.
  int threads = 0;
  int encoder_threads = 0;
};

}  // namespace sidecar
