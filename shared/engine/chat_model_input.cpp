/*
 * Checks what a caller hands the chat model and tidies the text that comes out. Message content
 * becomes an ordered list of text and image parts; an image goes from data URL through strict
 * Base64 to JPEG bytes, whose headers are walked to check size and completeness without decoding a
 * pixel. Separate helpers check the token limit, find stop strings in growing text and repair
 * broken UTF-8. Input that cannot be used is thrown as InternalError, and the functions share no
 * state.
 */
#include "shared/engine/chat_model_input.h"

#include <cstdio>

#include "shared/text/render.h"
#include "shared/text/unicode.h"

namespace sidecar {

namespace {

// -1 for a byte outside the Base64 alphabet.
int _base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Printable ASCII is quoted and any other byte given in hex, so a line feed shows as "byte 0x0A"
// and cannot break up the error message.
std::string _byte_shown(unsigned char c) {
  char buf[16];
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
  }
  return buf;
}

// The caller must have checked that pos + 1 lies inside data. The casts through unsigned char keep
// bytes from 0x80 up from being sign-extended; 0x01 0x2C gives 300.
uint32_t _be16(std::string_view data, size_t pos) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(data[pos])) << 8) |
         static_cast<unsigned char>(data[pos + 1]);
}

}  // namespace

std::string _decode_base64(std::string_view text) {
  if (text.empty()) throw InternalError("image data is empty");
  if (text.size() % 4 != 0) {
    throw InternalError("image data is not valid Base64: its length " + std::to_string(text.size()) +
                        " is not a multiple of 4");
  }
  size_t padding = 0;
  // The text holds at least four characters here, so looking two from the end stays in bounds. At
  // most two '=' count as padding; a third stays in the data and is refused by the loop.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_end = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = _base64_value(c);
    if (v < 0) {
      throw InternalError("image data is not valid Base64: unexpected " + _byte_shown(c) + " at offset " +
                          std::to_string(i));
    }
    // At most 12 bits are ever pending, so old bits shifted off the top of acc no longer matter.
    // "TWE=" gives "Ma" with two zero bits left over; "TWF=" gives the same bytes but leaves 01
    // and is refused below.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Whatever bits are left over belong to no byte: strict Base64 has them zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    throw InternalError("image data is not valid Base64: nonzero bits in the padding");
  }
  return out;
}

ImageSize _jpeg_size(std::string_view data) {
  if (data.size() < 3 || static_cast<unsigned char>(data[0]) != 0xFF || static_cast<unsigned char>(data[1]) != 0xD8 ||
      static_cast<unsigned char>(data[2]) != 0xFF) {
    throw InternalError("image is not a JPEG file");
  }
  // The third byte, already checked as 0xFF, begins the first marker after the start of the image.
  size_t pos = 2;
  while (true) {
    // Markers may be preceded by any number of 0xFF fill bytes.
    if (pos >= data.size() || static_cast<unsigned char>(data[pos]) != 0xFF) {
      throw InternalError("JPEG image is damaged: no frame header before offset " + std::to_string(pos));
    }
    while (pos < data.size() && static_cast<unsigned char>(data[pos]) == 0xFF) ++pos;
    if (pos >= data.size()) throw InternalError("JPEG image is cut short before its frame header");
    const auto marker = static_cast<unsigned char>(data[pos]);
    ++pos;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length field
    // Image end, scan start, a second image start or a zero byte before any frame header means no
    // size can follow in good order.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) {
      throw InternalError("JPEG image is damaged: no frame header before offset " + std::to_string(pos - 1));
    }
    if (pos + 2 > data.size()) throw InternalError("JPEG image is cut short before its frame header");
    const uint32_t length = _be16(data, pos);
    // The length counts its own two bytes, so a smaller value would leave pos inside the length
    // field. The upper bound also covers the reads below.
    if (length < 2 || pos + length > data.size()) {
      throw InternalError("JPEG image is cut short before its frame header");
    }
    // 0xC4, 0xC8 and 0xCC fall in the same range but do not begin a frame.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Two bytes of length, one of precision, two each of height and width and one component
      // count make eight.
      if (length < 8) throw InternalError("JPEG image is damaged: frame header too short");
      ImageSize size;
      size.height = _be16(data, pos + 3);
      size.width = _be16(data, pos + 5);
      if (size.width == 0 || size.height == 0) {
        throw InternalError("JPEG image has no size in its frame header (" + std::to_string(size.width) + " x " +
                            std::to_string(size.height) + ")");
      }
      const uint64_t pixels = static_cast<uint64_t>(size.width) * size.height;
      if (pixels > MAX_IMAGE_PIXELS) {
        throw InternalError("image is " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                            " pixels, more than the limit of " + std::to_string(MAX_IMAGE_PIXELS));
      }
      // The decoder would fill a cut-off image with grey; a complete one has its end
      // marker (which the entropy-coded data cannot hold) after the frame header.
      const size_t end = data.rfind("\xFF\xD9");
      // An end marker before the frame header's end, such as a thumbnail's in an earlier segment,
      // does not count. Bytes after the last end marker are accepted.
      if (end == std::string_view::npos || end < pos + length) {
        throw InternalError("JPEG image is cut short: it has no end-of-image marker");
      }
      return size;
    }
    // With pos at 4 and a length of 16, the next marker is expected at 20.
    pos += length;
  }
}

std::string _image_from_url(std::string_view url) {
  if (url.substr(0, JPEG_DATA_PREFIX.size()) != JPEG_DATA_PREFIX) {
    // Only the first 100 bytes are quoted, since the URL may carry a whole image.
    throw InternalError("image url must start with \"" + std::string(JPEG_DATA_PREFIX) + "\", got " +
                        _shown(JsonValue(std::string(url.substr(0, 100)))));
  }
  std::string jpeg = _decode_base64(url.substr(JPEG_DATA_PREFIX.size()));
  // Called for its checks alone; the size is dropped.
  _jpeg_size(jpeg);
  return jpeg;
}

// A plain text gives one part, even when empty, and an empty array gives none. The first bad part
// ends the call, named by its index from 0.
std::vector<ContentPart> _content_parts(const JsonValue& content, const std::string& where) {
  std::vector<ContentPart> parts;
  if (content.is_string()) {
    parts.push_back({false, content.as_string()});
    return parts;
  }
  if (!content.is_array()) {
    throw InternalError(where + " content must be a text or an array of parts, got " + _shown(content));
  }
  const JsonArray& items = content.as_array();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string name = where + " part " + std::to_string(i);
    const JsonValue& item = items[i];
    if (!item.is_object()) throw InternalError(name + " is not an object: " + _shown(item));
    const JsonValue* type = item.get("type");
    if (type != nullptr && type->is_string() && type->as_string() == "text") {
      const JsonValue* text = item.get("text");
      if (text == nullptr || !text->is_string()) {
        throw InternalError(name + " of type \"text\" has no text" + (text ? ": " + _shown(*text) : ""));
      }
      parts.push_back({false, text->as_string()});
    } else if (type != nullptr && type->is_string() && type->as_string() == "image_url") {
      const JsonValue* image_url = item.get("image_url");
      const JsonValue* url = image_url ? image_url->get("url") : nullptr;
      if (url == nullptr || !url->is_string()) {
        throw InternalError(name + " of type \"image_url\" has no image_url.url text");
      }
      try {
        parts.push_back({true, _image_from_url(url->as_string())});
      } catch (const InternalError& e) {
        // Puts the part's name before the image fault, as in "message 1 part 0: image is not a
        // JPEG file" where `where` is "message 1".
        throw InternalError(name + ": " + e.what());
      }
    } else {
      throw InternalError(name + " has unknown type " + (type ? _shown(*type) : std::string("(none)")));
    }
  }
  return parts;
}

int64_t _max_tokens_value(const JsonValue& max_tokens) {
  if (max_tokens.is_int() && max_tokens.as_int() > 0) return max_tokens.as_int();
  throw InternalError("max_tokens must be a positive integer, got " + _shown(max_tokens));
}

// Returns the earliest match of any stop string. Text before new_from must have been searched
// already, as matches lying wholly within it are not looked for.
std::optional<size_t> _find_stop(std::string_view text, const std::vector<std::string>& stop, size_t new_from) {
  std::optional<size_t> best;
  for (const std::string& s : stop) {
    // An empty stop string would match at once and cut off the answer.
    if (s.empty()) continue;
    // Steps back far enough for a match that straddles the old and new text: with new_from 10 and
    // "END", the search starts at 8, since a match at 7 would end in old text.
    const size_t start = new_from >= s.size() ? new_from - s.size() + 1 : 0;
    const size_t at = text.find(s, start);
    if (at != std::string_view::npos && (!best || at < *best)) best = at;
  }
  return best;
}

std::string _clean_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Sequence sequence = decode_utf8(bytes, pos, Utf8Mode::Strict);
    if (sequence.truncated) break;  // a character whose last bytes never came
    if (sequence.length == 0) {
      out += "\xEF\xBF\xBD";  // one for each maximal subpart of an ill-formed sequence
      // Bytes after the bad subpart are decoded afresh, so a valid character right behind it
      // survives.
      pos += sequence.subpart;
      continue;
    }
    out.append(bytes.substr(pos, sequence.length));
    pos += sequence.length;
  }
  return out;
}

}  // namespace sidecar
