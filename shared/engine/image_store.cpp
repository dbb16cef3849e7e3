// The encoder's outputs for the last images (shared/engine/image_store.h says why).
#include "shared/engine/image_store.h"

#include <algorithm>

namespace sidecar {

StoredImage* _find_image(ImageStore& store, const Unit& unit) {
  if (unit.image_id.empty()) return nullptr;
  auto& images = store.images;
  const auto found = std::find_if(images.begin(), images.end(), [&](const StoredImage& image) {
    // The id alone is not enough: an entry whose token or position counts differ from the unit's
    // would not fill the place the prompt keeps for the image.
    return image.id == unit.image_id && image.n_tokens == unit.n_tokens && image.n_pos == unit.n_pos;
  });
  if (found == images.end()) return nullptr;
  // Moves the hit to the end and keeps the order of the rest: with [A, B, C] and A found, the list
  // becomes [B, C, A]. The entries shift, so the answer is taken from the back afterwards, not
  // from `found`.
  std::rotate(found, found + 1, images.end());
  return &images.back();
}

StoredImage& _store_image(ImageStore& store, const Unit& unit, const float* embeddings, size_t count,
                          StoredImage& unstored) {
  StoredImage image;
  image.id = unit.image_id;
  image.n_tokens = unit.n_tokens;
  image.n_pos = unit.n_pos;
  image.embeddings.assign(embeddings, embeddings + count);
  if (unit.image_id.empty()) {
    unstored = std::move(image);
    return unstored;
  }
  auto& images = store.images;
  // an image of the same id with other counts is replaced
  std::erase_if(images, [&](const StoredImage& kept) { return kept.id == image.id; });
  images.push_back(std::move(image));
  // Eviction starts at the front, the least recently used end. The size test comes first so that
  // the image just added survives even when it alone exceeds max_bytes.
  while (images.size() > 1 && (images.size() > store.max_images || _stored_bytes(store) > store.max_bytes)) {
    images.erase(images.begin());
  }
  return images.back();
}

size_t _stored_bytes(const ImageStore& store) {
  size_t bytes = 0;
  for (const StoredImage& image : store.images) bytes += image.embeddings.size() * sizeof(float);
  return bytes;
}

}  // namespace sidecar
