// The encoder's outputs for the last images, so that a screenshot seen before is not encoded
// again. The image encoder is the costliest step of a vision request, and its output depends on
// the image alone (not on the text around it, nor on where the image stands in the prompt): the
// same screenshot in the next request (the next step of an episode, a stateless prediction or a
// grounding of the same screen, a retry) only has its stored embeddings evaluated by the
// language model. Images are known by the SHA-256 of their files (Unit::image_id); an image
// without one is never stored. Used by the llama.cpp side: the image encoder
// (shared/engine/llama/image_encoder.cpp) stores and finds images, the model and its progress
// (shared/engine/llama/work_progress.h) ask which are held.
//
// The image encoded last needs no copy: the encoder's own output buffer holds it until the next
// image is encoded, so it is copied out only then, and only if the store keeps it. The store
// thus adds at most max_images - 1 images to what the encoder holds anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "llama.h"
#include "shared/engine/llama/prompt_units.h"

namespace sidecar {

// The images kept, and the bytes their embeddings may take together. A phone screenshot is
// about 2,500 image tokens (10,000 patches merged 2 x 2), and a Qwen3-VL 4B model takes 10,240
// floats per token (its width of 2,560 for the main embedding and each of three deepstack
// levels): about 100 MB an image, 160 MB with an 8B model. Two images cover the screenshot of
// one step taken up again by the next request, and a request with two screenshots.
inline constexpr size_t IMAGE_STORE_IMAGES = 2;
inline constexpr size_t IMAGE_STORE_BYTES = size_t{512} << 20;

// One encoded image: n_tokens rows of the language model's input width, `count` floats.
struct StoredImage {
  std::string id;
  int64_t n_tokens = 0;
  llama_pos n_pos = 0;
  size_t count = 0;
  bool in_encoder = false;        // held by the encoder's output buffer, not copied
  std::vector<float> embeddings;  // the copy, once the image is no longer the encoder's last
};

// The stored images, the most recently used last, and their bounds (which count the image the
// encoder holds too).
struct ImageStore {
  size_t max_images = IMAGE_STORE_IMAGES;
  size_t max_bytes = IMAGE_STORE_BYTES;
  std::vector<StoredImage> images;
};

// The image an id names: a tile's id ("{id}#{k}", shared/engine/llama/prompt_units.cpp) names
// the image it was cut from; the store's bound counts images, each with all its tiles.
std::string _image_of(const std::string& id);

// The stored encoding of the image unit, or nullptr: an image without an id, one not stored, or
// one stored with other token or position counts. A found image becomes the most recent.
StoredImage* _find_image(ImageStore& store, const Unit& unit);

// Whether the store holds the unit's image (as _find_image finds it), without touching its order.
bool _holds_image(const ImageStore& store, const Unit& unit);

// Makes room for the unit's image, of `count` floats, which the encoder is about to write over
// `encoder_output` (the image it encoded last): drops the least recently used images that would
// not fit beside the new one within the bounds, and an image of the same id, then copies the
// image the encoder holds into its own memory if it is kept.
void _before_encoding(ImageStore& store, const Unit& unit, size_t count, const float* encoder_output);

// Records the unit's image, just encoded into the encoder's output buffer, as the most recent
// (an image without an id is not recorded).
void _encoded(ImageStore& store, const Unit& unit, size_t count);

// Where the stored image's embeddings are.
float* _embeddings(StoredImage& image, float* encoder_output);

// The bytes the store's images take, the one the encoder holds included.
size_t _stored_bytes(const ImageStore& store);

// The bytes of the store's own copies.
size_t _copied_bytes(const ImageStore& store);

}  // namespace sidecar
