// JPEG fixtures through libjpeg.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "test_models.h"

namespace test_models {

// Draws a synthetic RGB picture row by row, colour gradients with a blue checkerboard that the
// seed varies, and compresses it into a partial file named after the process. The rename to path
// comes only after the file is closed, so a reader never sees half an image.
void write_jpeg(const std::string& path, int width, int height, int quality, int seed) {
  const std::string partial = path + ".partial-" + std::to_string(::getpid());
  FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr) throw ToolError("cannot write " + path);
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; they also reset the quality, so
  // jpeg_set_quality has to follow.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  // The seed moves the checkerboard (5 pixels right and 15 down a step, so seeds 0 to 31 all
  // differ) and turns the colours.
  const int shift = (seed % 32) * 5, turn = (seed % 256) * 37 % 256;
  // jpeg_write_scanlines advances next_scanline, which both supplies y and ends the loop.
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    for (int x = 0; x < width; ++x) {
      // The max avoids dividing by zero at width 1. With width 101 and seed 1, x = 50 gives 127 +
      // 37 = 164.
      row[x * 3 + 0] = static_cast<unsigned char>((255 * x / std::max(width - 1, 1) + turn) % 256);
      row[x * 3 + 1] = static_cast<unsigned char>(255 * y / std::max(height - 1, 1));
      row[x * 3 + 2] = static_cast<unsigned char>((((x + shift) / 16 + (y + 3 * shift) / 16) % 2) * 200);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
  if (std::rename(partial.c_str(), path.c_str()) != 0) throw ToolError("cannot write " + path);
}

}  // namespace test_models
