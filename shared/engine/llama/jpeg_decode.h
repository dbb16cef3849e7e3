// JPEG decoding for the image path: libjpeg, strict about damaged data. A file whose entropy
// data is cut off or corrupt is refused (libjpeg's warnings about such data count as
// errors), where a lenient decoder would fill the missing part with grey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace sidecar {

struct DecodedJpeg {
  struct Free {
    void operator()(unsigned char* p) const;
  };
  uint32_t width = 0;
  uint32_t height = 0;
  std::unique_ptr<unsigned char[], Free> rgb;  // width * height * 3 bytes, rows top to bottom
};

// Decodes a JPEG file to 8-bit RGB. The size in the header is held to `max_pixels` before any
// pixel memory is taken. Throws InternalError naming the fault (libjpeg's own text).
DecodedJpeg _decode_jpeg(std::string_view data, uint64_t max_pixels);

}  // namespace sidecar
