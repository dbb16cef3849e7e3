// The checks and decodings the chat model runs before llama.cpp sees a request.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <jpeglib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/channel/failure.h"
#include "shared/engine/chat_model_input.h"
#include "shared/engine/llama/jpeg_decode.h"

namespace sidecar {
namespace {

using ::testing::HasSubstr;

// Feeds handmade bytes and JSON to the input checks and compares either the result or the text of
// the InternalError. This helper turns a throwing call into a string, so tables of cases can match
// a fault by substring; a call that does not throw yields "(no error)", which matches none of the
// expected faults, and an exception of another type escapes and fails the test. JPEG input comes
// from two builders: one writes a bare header for the size checks, the other runs libjpeg for
// files that are really decoded.
std::string _error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Base64, DecodesStandardAlphabetWithPadding) {
  EXPECT_EQ(_decode_base64("TWFu"), "Man");
  EXPECT_EQ(_decode_base64("TWE="), "Ma");
  EXPECT_EQ(_decode_base64("TQ=="), "M");
  // The last two letters of the alphabet are 62 and 63, so the bits 111110 111111 111110 111111
  // regroup into FB FF BF.
  EXPECT_EQ(_decode_base64("+/+/"), "\xfb\xff\xbf");
}

TEST(Base64, NamesEachFault) {
  struct Case {
    const char* input;
    const char* fault;
  };
  // Length is judged before content: "TW Fu" has five characters and so fails on its length, not
  // on the space. In "TR==" the R is 17, binary 010001, and its low four bits belong to no byte,
  // so they must be zero; in "TWF=" the same holds for the low two bits of F, 000101.
  const Case cases[] = {
      {"", "image data is empty"},
      {"TWF", "is not a multiple of 4"},
      {"TW Fu", "is not a multiple of 4"},
      {"TW\nu", "unexpected byte 0x0A at offset 2"},
      {"TW-u", "unexpected '-' at offset 2"},  // the URL-safe alphabet is not standard Base64
      {"T=Fu", "unexpected '=' at offset 1"},
      {"TW=u", "unexpected '=' at offset 2"},
      {"TWF=TWFu", "unexpected '=' at offset 3"},
      {"TR==", "nonzero bits in the padding"},
      {"TWF=", "nonzero bits in the padding"},
      {"TWE\xc3", "unexpected byte 0xC3 at offset 3"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(_error_of([&] { _decode_base64(c.input); }), HasSubstr(c.fault)) << "input: " << c.input;
  }
}

// A JPEG header: SOI, an APP0 segment, SOFn of the given size, then EOI.
std::string _jpeg_header(uint8_t sof, uint32_t width, uint32_t height) {
  std::string data = "\xFF\xD8";
  // The length 18 is passed because the segment contains zero bytes, at which a plain C string
  // would end. The 00 10 inside is the segment's own length, 16, which leaves out the two marker
  // bytes.
  data += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  data += "\xFF\xFF";  // fill bytes before a marker are allowed
  data += static_cast<char>(sof);
  // The segment length 0x11 is 17: two bytes for itself, one for the precision, four for the size,
  // one for the component count and three for each of three components.
  data += std::string("\x00\x11\x08", 3);
  // Height comes before width, high byte first. Each has 16 bits, so a size above 65535 would be
  // cut.
  data += static_cast<char>(height >> 8);
  data += static_cast<char>(height & 0xFF);
  data += static_cast<char>(width >> 8);
  data += static_cast<char>(width & 0xFF);
  data += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  data += "\xFF\xD9";  // the image data is left out; the end-of-image marker closes the file
  return data;
}

TEST(JpegSize, ReadsBaselineAndProgressiveFrames) {
  ImageSize size = _jpeg_size(_jpeg_header(0xC0, 1280, 720));
  EXPECT_EQ(size.width, 1280u);
  EXPECT_EQ(size.height, 720u);
  // 0xC2 marks a progressive frame. The unequal sides would reveal a swap of width and height.
  size = _jpeg_size(_jpeg_header(0xC2, 3, 5));
  EXPECT_EQ(size.width, 3u);
  EXPECT_EQ(size.height, 5u);
}

TEST(JpegSize, RefusesBombsAndDamage) {
  struct Case {
    std::string data;
    const char* fault;
  };
  const std::string good = _jpeg_header(0xC0, 100, 100);
  // 8000 x 5001 is 40008000, just past the limit. Cutting 14 bytes removes the end marker, the
  // component data and the width, so the frame header itself is incomplete; cutting 2 removes the
  // end marker alone. In the last case an empty segment is followed by 0x12 where a marker should
  // begin.
  const Case cases[] = {
      {_jpeg_header(0xC0, 65535, 65535), "65535 x 65535 pixels, more than the limit of 40000000"},
      {_jpeg_header(0xC0, 8000, 5001), "more than the limit"},
      {_jpeg_header(0xC0, 0, 10), "no size"},
      {_jpeg_header(0xC0, 10, 0), "no size"},
      {"\x89PNG\r\n\x1a\n", "not a JPEG file"},
      {"", "not a JPEG file"},
      {good.substr(0, 10), "cut short"},
      {good.substr(0, good.size() - 14), "cut short"},
      {good.substr(0, good.size() - 2), "cut short: it has no end-of-image marker"},
      {std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), "no frame header"},
      {std::string("\xFF\xD8\xFF\xD9", 4), "no frame header"},
      {std::string("\xFF\xD8\xFF\xE0\x00\x02\x12", 7), "no frame header"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(_error_of([&] { _jpeg_size(c.data); }), HasSubstr(c.fault)) << "case: " << c.fault;
  }
  // 40 megapixels exactly is still accepted.
  EXPECT_NO_THROW(_jpeg_size(_jpeg_header(0xC0, 8000, 5000)));
}

// A legal 64 x 64 grayscale progressive JPEG of `scans` scans (2 to 127), written by libjpeg:
// the DC coefficients, then the 63 AC coefficients one by one at half precision, then their
// last bit one by one. Every scan is a pass over the whole image.
std::string _progressive_jpeg(int scans) {
  // The numbers after the component list are the first and last coefficient, then the previous and
  // the current bit position. The DC coefficient must be sent before AC scans may follow.
  std::vector<jpeg_scan_info> script;
  script.push_back({1, {0}, 0, 0, 0, 0});
  // The final 1 holds back the lowest bit, which the next loop sends with the pair 1, 0. With the
  // DC scan that makes 1 + 63 + 63 = 127 scans.
  for (int k = 1; k <= 63; ++k) script.push_back({1, {0}, k, k, 0, 1});
  for (int k = 1; k <= 63; ++k) script.push_back({1, {0}, k, k, 1, 0});
  // Shortening drops scans from the end, so 10 leaves the DC scan and coefficients 1 to 9. A count
  // above 127 would append zeroed entries, which are no valid scans.
  script.resize(static_cast<size_t>(scans));
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  // The error handler has to be in place before the compressor is created, since creation can
  // already report an error.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  // Starting from null and 0 makes libjpeg allocate the output itself. The memory then belongs to
  // this function, which copies and frees it at the end.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = 64;
  info.image_height = 64;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the input colour space set just above, and they clear the scan script,
  // so the script must be assigned afterwards.
  jpeg_set_defaults(&info);
  info.scan_info = script.data();
  info.num_scans = scans;
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(64);
  while (info.next_scanline < info.image_height) {
    for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<unsigned char>((x * 4 + info.next_scanline * 7) % 256);
    JSAMPROW pointer = row.data();
    // Each call advances next_scanline by the row written, which is what ends the loop.
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  // Buffer and size are final after this call, because the output may have moved to a larger block
  // while it grew.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string data(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return data;
}

// Each scan of a progressive file costs a pass over the image; a file of hundreds of them is
// legal but refused, past a limit far above what cameras and browsers write.
TEST(JpegDecode, RefusesMoreScansThanTheLimit) {
  struct Case {
    int scans;
    const char* fault;  // nullptr: decoded
  };
  // 100 and 101 pin the limit from both sides: 100 scans still decode.
  const Case cases[] = {
      {10, nullptr},
      {100, nullptr},
      {101, "JPEG image has more than the limit of 100 scans"},
      {127, "JPEG image has more than the limit of 100 scans"},
  };
  for (const Case& c : cases) {
    const std::string jpeg = _progressive_jpeg(c.scans);
    if (c.fault == nullptr) {
      const DecodedJpeg decoded = _decode_jpeg(jpeg, MAX_IMAGE_PIXELS);
      EXPECT_EQ(decoded.width, 64u) << c.scans << " scans";
      EXPECT_EQ(decoded.height, 64u) << c.scans << " scans";
    } else {
      EXPECT_EQ(_error_of([&] { _decode_jpeg(jpeg, MAX_IMAGE_PIXELS); }), c.fault) << c.scans << " scans";
    }
  }
}

TEST(ImageUrl, NeedsTheJpegDataPrefix) {
  // The payload here is valid Base64, so the fault comes from the prefix alone.
  EXPECT_THAT(_error_of([] { _image_from_url("data:image/png;base64,AAAA"); }),
              HasSubstr("image url must start with \"data:image/jpeg;base64,\""));
  EXPECT_THAT(_error_of([] { _image_from_url("http://example.com/a.jpg"); }), HasSubstr("must start with"));
  // An empty payload passes the prefix check and is refused by the Base64 decoder.
  EXPECT_THAT(_error_of([] { _image_from_url("data:image/jpeg;base64,"); }), HasSubstr("image data is empty"));
  // Valid Base64 of something that is no JPEG.
  EXPECT_THAT(_error_of([] { _image_from_url("data:image/jpeg;base64,aGVsbG8="); }), HasSubstr("not a JPEG"));
}

TEST(ContentParts, TextOrPartsInOrder) {
  auto parts = _content_parts(JsonValue("hello"), "user message");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_FALSE(parts[0].is_image);
  EXPECT_EQ(parts[0].text, "hello");

  const std::string jpeg = _jpeg_header(0xC0, 4, 4);
  // Base64 of the header bytes (length padded to a multiple of 3 for a simple encoding).
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The header built above is 42 bytes long, a multiple of 3, so the padding loop adds nothing for
  // it.
  std::string padded = jpeg;
  while (padded.size() % 3) padded += '\0';
  std::string b64;
  for (size_t i = 0; i < padded.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xFF would otherwise widen to a
    // negative number and spoil the other bits.
    const uint32_t v = (static_cast<unsigned char>(padded[i]) << 16) |
                       (static_cast<unsigned char>(padded[i + 1]) << 8) | static_cast<unsigned char>(padded[i + 2]);
    // Takes six bits at a time from the top. The first bytes FF D8 FF give 63, 61, 35, 63, which
    // is "/9j/".
    for (int s = 18; s >= 0; s -= 6) b64 += ALPHABET[(v >> s) & 63];
  }
  JsonArray items;
  items.push_back(JsonObject{{"type", "text"}, {"text", "before"}});
  items.push_back(
      JsonObject{{"type", "image_url"}, {"image_url", JsonObject{{"url", "data:image/jpeg;base64," + b64}}}});
  items.push_back(JsonObject{{"type", "text"}, {"text", "after"}});
  parts = _content_parts(JsonValue(items), "user message");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text, "before");
  EXPECT_TRUE(parts[1].is_image);
  // For an image part, text holds the decoded JPEG bytes, not the URL.
  EXPECT_EQ(parts[1].text, padded);
  EXPECT_EQ(parts[2].text, "after");
}

TEST(ContentParts, WrongShapesAreInternalFailures) {
  struct Case {
    JsonValue content;
    const char* fault;
  };
  // Parts are counted from 0, so a bad second part is reported as part 1. An image_url given as a
  // bare text is refused, since the URL must sit in an object, and a Base64 fault is passed on
  // with the message and part named in front.
  const Case cases[] = {
      {JsonValue(nullptr), "user message content must be a text or an array of parts"},
      {JsonValue(7), "content must be a text or an array of parts"},
      {JsonValue(JsonArray{JsonValue("x")}), "user message part 0 is not an object"},
      {JsonValue(JsonArray{JsonObject{{"type", "text"}}}), "part 0 of type \"text\" has no text"},
      {JsonValue(JsonArray{JsonObject{{"type", "text"}, {"text", 3}}}), "has no text"},
      {JsonValue(JsonArray{JsonObject{{"type", "image_url"}, {"image_url", "data:image/jpeg;base64,AA=="}}}),
       "has no image_url.url text"},
      {JsonValue(JsonArray{JsonObject{{"type", "text"}, {"text", "a"}}, JsonObject{{"type", "video"}}}),
       "user message part 1 has unknown type"},
      {JsonValue(JsonArray{JsonObject{{"text", "a"}}}), "part 0 has unknown type (none)"},
      {JsonValue(JsonArray{
           JsonObject{{"type", "image_url"}, {"image_url", JsonObject{{"url", "data:image/jpeg;base64,%%%%"}}}}}),
       "user message part 0: image data is not valid Base64"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(_error_of([&] { _content_parts(c.content, "user message"); }), HasSubstr(c.fault));
  }
}

TEST(MaxTokens, OnlyPositiveIntegers) {
  EXPECT_EQ(_max_tokens_value(JsonValue(1)), 1);
  // 2^40 does not fit in 32 bits, so this shows that the value is not narrowed.
  EXPECT_EQ(_max_tokens_value(JsonValue(int64_t{1} << 40)), int64_t{1} << 40);
  // The type counts as well as the value: 2.0 is refused although it is whole, and true does not
  // pass as 1.
  for (const JsonValue& bad : {JsonValue(0), JsonValue(-5), JsonValue(2.0), JsonValue("10"), JsonValue(nullptr),
                               JsonValue(true), JsonValue(JsonArray{JsonValue(3)})}) {
    EXPECT_THAT(_error_of([&] { _max_tokens_value(bad); }), HasSubstr("max_tokens must be a positive integer, got "));
  }
}

TEST(FindStop, EarliestMatchAcrossPieces) {
  // The third argument is the offset at which the newly added text begins, and the result is the
  // position where the stop string starts.
  const std::vector<std::string> stop = {"</tool_call>", "END"};
  EXPECT_EQ(_find_stop("abc", stop, 0), std::nullopt);
  EXPECT_EQ(_find_stop("x</tool_call>y", stop, 0), 1u);
  // Only matches reaching into the new part are looked for; a stop string split over pieces is found.
  EXPECT_EQ(_find_stop("xx</tool_", stop, 5), std::nullopt);
  // Nine bytes were there before. The match starts at 2, inside the old part, but ends beyond 9,
  // so a search that began at 9 would miss it.
  EXPECT_EQ(_find_stop("xx</tool_call>", stop, 9), 2u);
  // Position decides, not the order of the list: "END" stands second but matches at 0.
  EXPECT_EQ(_find_stop("END </tool_call>", stop, 0), 0u);
  // An empty stop string would match at once and end each answer before it began, so it is
  // ignored.
  EXPECT_EQ(_find_stop("anything", {""}, 0), std::nullopt);
  EXPECT_EQ(_find_stop("anything", {}, 0), std::nullopt);
}

// Each maximal subpart of an ill-formed sequence (the longest beginning of a valid sequence,
// or a byte that begins none) becomes one U+FFFD, as Unicode's recommended practice has it
// and as Python's bytes.decode("utf-8", "replace") gives for every case below but the cut end.
TEST(CleanUtf8, ReplacesEachMaximalSubpartOnceAndDropsACutEnd) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"valid of every length", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"a NUL byte", std::string("a\0b", 3), std::string("a\0b", 3)},
      // Cut short at the very end: a character whose last bytes were never generated.
      {"cut end, four bytes", "ab\xF0\x9F\x98", "ab"},
      {"cut end, three bytes", "ab\xE2\x9C", "ab"},
      {"cut end, two bytes", "ab\xC3", "ab"},
      // Cut short inside the text: the valid beginning is one subpart.
      {"truncated three-byte", "\xE9\x9F" "a", R + "a"},
      {"truncated four-byte", "a\xF0\x9F\x98" "x", "a" + R + "x"},
      {"truncated two-byte", "a\xC3(b", "a" + R + "(b"},
      {"truncated, then a valid character", "\xE2\x9C\xC3\xA9", R + "\xC3\xA9"},
      {"two truncated in a row", "\xE9\x9F\xE9\x9F\xE9\x9F\x8A", R + R + "\xE9\x9F\x8A"},
      // Overlong forms: the lead byte begins no valid sequence with that second byte.
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"overlong three-byte", "\xE0\x80\x80", R + R + R},
      {"overlong three-byte, high second", "\xE0\x9F\x80", R + R + R},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
      // Surrogates.
      {"high surrogate", "\xED\xA0\x80", R + R + R},
      {"low surrogate", "\xED\xBF\xBF", R + R + R},
      // Above U+10FFFF.
      {"U+110000", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead byte F5", "\xF5\x80", R + R},
      {"five-byte form", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
      // Stray continuation bytes and bytes that start nothing.
      {"one stray continuation", "a\x80" "b", "a" + R + "b"},
      {"stray continuations", "\x80\x80", R + R},
      {"after a valid character", "\xC3\xA9\x80", "\xC3\xA9" + R},
      {"after a four-byte character", "\xF0\x9F\x98\x80\x98", "\xF0\x9F\x98\x80" + R},
      {"byte FF", "a\xFF" "b", "a" + R + "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(_clean_utf8(c.bytes), c.text) << c.what;
}

}  // namespace
}  // namespace sidecar
