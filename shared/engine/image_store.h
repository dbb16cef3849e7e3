// The encoder's outputs for the last images, so that a screenshot seen before is not encoded
// again. The image encoder is the costliest step of a vision request, and its output depends on
// the image alone (not on the text around it, nor on where the image stands in the prompt): the
// same screenshot in the next request (the next step of an episode, a stateless prediction or a
// grounding of the same screen, a retry) only has its stored embeddings evaluated by the
// language model. Images are known by the SHA-256 of their files (Unit::image_id); an image
// without one is never stored. Used by shared/engine/chat_model.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "llama.h"
#include "shared/engine/prompt_units.h"

namespace sidecar {

// The images kept, and the bytes their embeddings may take together. A phone screenshot is
// about 2,500 image tokens (10,000 patches merged 2 x 2), and a Qwen3-VL 4B model takes 10,240
// floats per token (its width of 2,560 for the main embedding and each of three deepstack
// levels): about 100 MB an image, 160 MB with an 8B model. Two images cover the screenshot of
// one step taken up again by the next request, and a request with two screenshots.
inline constexpr size_t IMAGE_STORE_IMAGES = 2;
inline constexpr size_t IMAGE_STORE_BYTES = size_t{512} << 20;

// One encoded image: n_tokens rows of the language model's input width.
struct StoredImage {
  std::string id;
  int64_t n_tokens = 0;
  llama_pos n_pos = 0;
  std::vector<float> embeddings;
};

// The stored images, the most recently used last, and their bounds.
struct ImageStore {
  size_t max_images = IMAGE_STORE_IMAGES;
  size_t max_bytes = IMAGE_STORE_BYTES;
  std::vector<StoredImage> images;
};

// The stored encoding of the image unit, or nullptr: an image without an id, one not stored, or
// one stored with other token or position counts. A found image becomes the most recent.
StoredImage* _find_image(ImageStore& store, const Unit& unit);

// Copies `count` floats of the encoder's output for the unit's image. The copy is stored as the
// most recent image when the image has an id (the least recently used are then dropped beyond
// the store's bounds; the newest is kept whatever its size), or else held in `unstored`;
// answers the copy, valid until the store or `unstored` changes.
StoredImage& _store_image(ImageStore& store, const Unit& unit, const float* embeddings, size_t count,
                          StoredImage& unstored);

// The bytes the store's embeddings take.
size_t _stored_bytes(const ImageStore& store);

}  // namespace sidecar
