// The store of the image encoder's outputs (shared/engine/llama/image_store.h) on made-up
// encodings: no model is loaded, so these run in every stage, the sanitizers' too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/engine/llama/image_store.h"
#include "shared/engine/llama/prompt_units.h"

namespace sidecar {
namespace {

Unit _image_unit(const std::string& id, int64_t n_tokens, llama_pos n_pos) {
  Unit unit;
  unit.image = true;
  unit.image_id = id;
  unit.n_tokens = n_tokens;
  unit.n_pos = n_pos;
  return unit;
}

// The encoder's output buffer of these tests: what the last encoded image wrote there.
struct FakeEncoder {
  std::vector<float> output;

  // Encodes the unit's image as `count` copies of `value`, as the sidecar does: the store makes
  // room first, then records the image the buffer now holds.
  void encode(ImageStore& store, const Unit& unit, size_t count, float value) {
    _before_encoding(store, unit, count, output.data());
    output.assign(count, value);
    _encoded(store, unit, count);
  }
};

std::vector<std::string> _ids(const ImageStore& store) {
  std::vector<std::string> kept;
  for (const StoredImage& image : store.images) kept.push_back(image.id);
  return kept;
}

TEST(ImageStore, FindsAnImageByItsIdAndCounts) {
  ImageStore store;
  FakeEncoder encoder;
  encoder.encode(store, _image_unit("a", 3, 2), 6, 1.0f);
  ASSERT_NE(_find_image(store, _image_unit("a", 3, 2)), nullptr);
  EXPECT_EQ(_find_image(store, _image_unit("a", 4, 2)), nullptr);
  EXPECT_EQ(_find_image(store, _image_unit("a", 3, 3)), nullptr);
  EXPECT_EQ(_find_image(store, _image_unit("b", 3, 2)), nullptr);
  EXPECT_EQ(_stored_bytes(store), 6 * sizeof(float));
}

// A screenshot cut into tiles is one image of the store's bound, however many tiles it has: two
// screenshots of four tiles each are kept whole, and a third drops the oldest with all its tiles.
TEST(ImageStore, TheTilesOfOneImageCountAsThatImage) {
  ImageStore store;
  FakeEncoder encoder;
  const std::vector<std::string> a = {"a", "a#1", "a#2", "a#3"}, b = {"b", "b#1", "b#2", "b#3"};
  for (const auto& tiles : {a, b}) {
    for (const std::string& tile : tiles) encoder.encode(store, _image_unit(tile, 2, 2), 4, 1.0f);
  }
  EXPECT_EQ(_ids(store), (std::vector<std::string>{"a", "a#1", "a#2", "a#3", "b", "b#1", "b#2", "b#3"}));
  for (const std::string& tile : a) EXPECT_NE(_find_image(store, _image_unit(tile, 2, 2)), nullptr) << tile;
  // found again, a's tiles are the most recent; a new image drops b whole
  encoder.encode(store, _image_unit("c", 2, 2), 4, 2.0f);
  EXPECT_EQ(_ids(store), (std::vector<std::string>{"a", "a#1", "a#2", "a#3", "c"}));
  EXPECT_EQ(_image_of("a#3"), "a");
  EXPECT_EQ(_image_of("a"), "a");
}

TEST(ImageStore, TheImageEncodedLastIsCopiedOnlyWhenTheNextIsEncoded) {
  ImageStore store;
  FakeEncoder encoder;
  encoder.encode(store, _image_unit("a", 2, 2), 4, 1.0f);
  StoredImage* a = _find_image(store, _image_unit("a", 2, 2));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(_embeddings(*a, encoder.output.data()), encoder.output.data());  // no copy
  EXPECT_EQ(_copied_bytes(store), 0u);

  encoder.encode(store, _image_unit("b", 3, 3), 6, 2.0f);
  a = _find_image(store, _image_unit("a", 2, 2));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::vector<float>(_embeddings(*a, encoder.output.data()), _embeddings(*a, encoder.output.data()) + 4),
            std::vector<float>(4, 1.0f));  // what the encoder wrote for a, not b
  StoredImage* b = _find_image(store, _image_unit("b", 3, 3));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(_embeddings(*b, encoder.output.data()), encoder.output.data());
  EXPECT_EQ(_copied_bytes(store), 4 * sizeof(float));
  EXPECT_EQ(_stored_bytes(store), 10 * sizeof(float));

  // an image without an id is not recorded, and the one it overwrites is copied out first
  encoder.encode(store, _image_unit("", 1, 1), 2, 3.0f);
  EXPECT_EQ(_ids(store), (std::vector<std::string>{"a", "b"}));
  b = _find_image(store, _image_unit("b", 3, 3));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::vector<float>(_embeddings(*b, encoder.output.data()), _embeddings(*b, encoder.output.data()) + 6),
            std::vector<float>(6, 2.0f));
  EXPECT_EQ(_find_image(store, _image_unit("", 1, 1)), nullptr);
}

TEST(ImageStore, DropsTheLeastRecentlyUsedBeyondItsBounds) {
  ImageStore store;
  FakeEncoder encoder;
  auto encode = [&](const std::string& id, size_t count = 4) {
    encoder.encode(store, _image_unit(id, 2, 2), count, 1.0f);
  };
  encode("a");
  encode("b");
  EXPECT_EQ(_ids(store), (std::vector<std::string>{"a", "b"}));
  ASSERT_NE(_find_image(store, _image_unit("a", 2, 2)), nullptr);  // now the most recent
  encode("c");
  EXPECT_EQ(_ids(store), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(_copied_bytes(store), 4 * sizeof(float));  // a's copy; c is the encoder's

  // by bytes: two images of 16 bytes do not fit in 24; one that alone exceeds them is kept
  store.max_bytes = 24;
  encode("d");
  EXPECT_EQ(_ids(store), (std::vector<std::string>{"d"}));
  EXPECT_EQ(_copied_bytes(store), 0u);
  encode("e", 100);
  EXPECT_EQ(_ids(store), (std::vector<std::string>{"e"}));
  // the same id with other counts replaces the stored one
  store.max_bytes = IMAGE_STORE_BYTES;
  encoder.encode(store, _image_unit("e", 3, 3), 4, 1.0f);
  EXPECT_EQ(_ids(store), (std::vector<std::string>{"e"}));
  EXPECT_EQ(_find_image(store, _image_unit("e", 2, 2)), nullptr);
  EXPECT_NE(_find_image(store, _image_unit("e", 3, 3)), nullptr);
}

}  // namespace
}  // namespace sidecar
