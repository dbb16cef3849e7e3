// The encoder's outputs for the last images (shared/engine/llama/image_store.h says why).
#include "shared/engine/llama/image_store.h"

#include <algorithm>

namespace sidecar {

// Keeps encoder outputs in a vector ordered from least to most recently used, so that eviction is
// erasing its front. A new encoding takes three steps in order: _before_encoding while the buffer
// still holds the previous image, the encoder's write, then _encoded. In that order at most one
// entry has in_encoder set, and _embeddings reads that one from the buffer and the others from
// their copies.
std::string _image_of(const std::string& id) { return id.substr(0, id.find('#')); }

StoredImage* _find_image(ImageStore& store, const Unit& unit) {
  if (unit.image_id.empty()) return nullptr;
  auto& images = store.images;
  const auto found = std::find_if(images.begin(), images.end(), [&](const StoredImage& image) {
    return image.id == unit.image_id && image.n_tokens == unit.n_tokens && image.n_pos == unit.n_pos;
  });
  if (found == images.end()) return nullptr;
  // Moves the match to the back and keeps the others in order: finding A in [A, B, C] leaves [B,
  // C, A]. Pointers returned earlier may then show another image.
  std::rotate(found, found + 1, images.end());
  return &images.back();
}

bool _holds_image(const ImageStore& store, const Unit& unit) {
  if (unit.image_id.empty()) return false;
  return std::any_of(store.images.begin(), store.images.end(), [&](const StoredImage& image) {
    return image.id == unit.image_id && image.n_tokens == unit.n_tokens && image.n_pos == unit.n_pos;
  });
}

void _before_encoding(ImageStore& store, const Unit& unit, size_t count, const float* encoder_output) {
  auto& images = store.images;
  if (!unit.image_id.empty()) {
    // Matches by id alone, so an entry whose counts differ, which _find_image passes over, leaves
    // no duplicate.
    std::erase_if(images, [&](const StoredImage& kept) { return kept.id == unit.image_id; });
  }
  // the most recent images that fit beside the new one (an image without an id takes no room);
  // the tiles of one image count as that one image
  const bool recorded = !unit.image_id.empty();
  size_t kept = 0;
  size_t bytes = recorded ? count * sizeof(float) : 0;
  std::vector<std::string> held;  // the images kept so far, the new one's first
  if (recorded && store.max_images > 0) held.push_back(_image_of(unit.image_id));
  while (kept < images.size()) {
    const StoredImage& image = images[images.size() - 1 - kept];
    const std::string of = _image_of(image.id);
    const bool counted = std::find(held.begin(), held.end(), of) != held.end();
    // With max_images 2, a new "a#1" and "b#0" fill the bound; an older "a#0" still passes, but
    // "c" ends the walk.
    if (!counted && held.size() >= store.max_images) break;
    const size_t image_bytes = image.count * sizeof(float);
    if (bytes + image_bytes > store.max_bytes) break;
    bytes += image_bytes;
    if (!counted) held.push_back(of);
    ++kept;
  }
  // Erasing before the loop below spares copying an image about to be dropped.
  images.erase(images.begin(), images.end() - static_cast<std::ptrdiff_t>(kept));
  for (StoredImage& image : images) {
    if (!image.in_encoder) continue;
    image.embeddings.assign(encoder_output, encoder_output + image.count);
    image.in_encoder = false;
  }
}

void _encoded(ImageStore& store, const Unit& unit, size_t count) {
  if (unit.image_id.empty()) return;
  StoredImage image;
  image.id = unit.image_id;
  image.n_tokens = unit.n_tokens;
  image.n_pos = unit.n_pos;
  image.count = count;
  image.in_encoder = true;
  // Bounds are not checked here; the next _before_encoding applies them.
  store.images.push_back(std::move(image));
}

float* _embeddings(StoredImage& image, float* encoder_output) {
  return image.in_encoder ? encoder_output : image.embeddings.data();
}

size_t _stored_bytes(const ImageStore& store) {
  size_t bytes = 0;
  for (const StoredImage& image : store.images) bytes += image.count * sizeof(float);
  return bytes;
}

size_t _copied_bytes(const ImageStore& store) {
  size_t bytes = 0;
  for (const StoredImage& image : store.images) bytes += image.embeddings.size() * sizeof(float);
  return bytes;
}

}  // namespace sidecar
