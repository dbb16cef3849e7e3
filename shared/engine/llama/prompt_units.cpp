// Prompt formatting for the chat model on llama.cpp: pieces and evaluation units.
#include "shared/engine/llama/prompt_units.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "hash/hash.h"
#include "mtmd-helper.h"
#include "shared/engine/chat_model.h"
#include "shared/engine/chat_model_input.h"
#include "shared/engine/llama/chat_template.h"
#include "shared/engine/llama/jpeg_decode.h"
#include "shared/text/render.h"
#include "shared/text/unicode.h"

namespace sidecar {

namespace {

// Appends plain text, joining the plain text before it; `unit_starts` and `lines_from` are
// offsets in `text`: every line start from `lines_from` on (npos: none) may begin a unit.
// Line starts are found among the token starts later, so that a text of many short lines
// costs nothing here.
void _append_text(std::vector<Piece>& pieces, const std::string& text, const std::vector<size_t>& unit_starts = {},
                  size_t lines_from = std::string::npos) {
  if (text.empty()) return;
  if (pieces.empty() || pieces.back().kind != Piece::TEXT) pieces.push_back({Piece::TEXT, ""});
  Piece& piece = pieces.back();
  for (size_t start : unit_starts) {
    if (start <= text.size()) piece.unit_starts.push_back(piece.text.size() + start);
  }
  if (lines_from < text.size()) {
    piece.line_ranges.push_back({piece.text.size() + lines_from, piece.text.size() + text.size()});
  }
  piece.text += text;
}

// The byte offset in `text` at which each token begins, and the text's length last; nothing
// when the tokens do not spell the text back byte for byte.
std::vector<size_t> _token_offsets(const llama_vocab* vocab, const std::vector<llama_token>& tokens,
                                   const std::string& text) {
  std::vector<size_t> offsets;
  offsets.reserve(tokens.size() + 1);
  size_t offset = 0;
  for (llama_token token : tokens) {
    offsets.push_back(offset);
    offset += _piece(vocab, token, false).size();
  }
  if (offset != text.size()) return {};
  offsets.push_back(offset);
  return offsets;
}

// The indexes of the tokens that begin a line of `text` inside one of the byte ranges
// (offsets from _token_offsets).
std::vector<size_t> _line_tokens(const std::vector<size_t>& offsets, const std::string& text,
                                 const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::vector<size_t> found;
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    const size_t at = offsets[i];
    if (at == 0 || text[at - 1] != '\n') continue;
    for (const auto& [first, second] : ranges) {
      if (at >= first && at < second) {
        found.push_back(i);
        break;
      }
    }
  }
  return found;
}

// The indexes of the tokens that begin at one of the byte offsets `starts` (offsets from
// _token_offsets): a start inside a token is no token boundary and gives nothing.
std::vector<size_t> _token_starts(const std::vector<size_t>& offsets, std::vector<size_t> starts) {
  std::sort(starts.begin(), starts.end());
  std::vector<size_t> found;
  auto next = starts.begin();
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    while (next != starts.end() && *next < offsets[i]) ++next;
    if (next != starts.end() && *next == offsets[i] && (found.empty() || found.back() != i)) found.push_back(i);
  }
  return found;
}

// Splits template framing into control tokens and plain text, so that the plain text can
// join the message text next to it and be tokenized together, exactly as llama.cpp would
// tokenize the whole formatted prompt had the messages held no control-token text. The first
// control token at or after byte `opening` of the framing (npos: none) opens a stretch.
void _append_framing(std::vector<Piece>& pieces, const llama_vocab* vocab, const std::string& framing, size_t opening) {
  if (framing.empty()) return;
  std::vector<Piece> split;
  std::string rebuilt;
  for (llama_token token : _tokenize(vocab, framing, true)) {
    const std::string piece = _piece(vocab, token, true);
    if (llama_vocab_get_attr(vocab, token) & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)) {
      const bool opens = opening != std::string::npos && rebuilt.size() >= opening;
      if (opens) opening = std::string::npos;
      split.push_back({Piece::SPECIAL, piece, 0, opens});
    } else {
      _append_text(split, piece);
    }
    rebuilt += piece;
  }
  if (rebuilt != framing) {
    // A vocabulary whose pieces do not spell the text back: keep the framing whole.
    pieces.push_back({Piece::SPECIAL, framing});
    return;
  }
  for (Piece& piece : split) {
    if (piece.kind == Piece::TEXT) {
      _append_text(pieces, piece.text);
    } else {
      pieces.push_back(std::move(piece));
    }
  }
}

// The stem "[[sidecar-message-{salt}-" of the smallest salt whose stem occurs in none of the
// texts. One scan collects the salts in use: a page written to hold many stems costs no more
// than any other text of its size.
std::string _placeholder_stem(const std::vector<std::string_view>& texts) {
  static constexpr std::string_view PREFIX = "[[sidecar-message-";
  std::vector<uint64_t> in_use;
  for (std::string_view text : texts) {
    for (size_t at = text.find(PREFIX); at != std::string_view::npos; at = text.find(PREFIX, at)) {
      at += PREFIX.size();
      size_t end = at;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      const size_t digits = end - at;
      // The stem of a salt spells it as std::to_string does: no leading zero. Salts of more
      // than 18 digits are beyond any salt chosen below.
      if (digits == 0 || digits > 18 || end == text.size() || text[end] != '-') continue;
      if (digits > 1 && text[at] == '0') continue;
      uint64_t salt = 0;
      for (size_t i = at; i < end; ++i) salt = salt * 10 + static_cast<uint64_t>(text[i] - '0');
      in_use.push_back(salt);
    }
  }
  // Among in_use.size() + 1 salts one is free.
  std::vector<bool> taken(in_use.size() + 1, false);
  for (uint64_t salt : in_use)
    if (salt < taken.size()) taken[salt] = true;
  const size_t salt = static_cast<size_t>(std::find(taken.begin(), taken.end(), false) - taken.begin());
  return std::string(PREFIX) + std::to_string(salt) + "-";
}

}  // namespace

std::vector<llama_token> _tokenize(const llama_vocab* vocab, const std::string& text, bool parse_special) {
  if (text.size() > static_cast<size_t>(INT32_MAX / 2)) throw InternalError("prompt text is too long");
  const auto length = static_cast<int32_t>(text.size());
  std::vector<llama_token> tokens(text.size() / 2 + 8);
  int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), false,
                             parse_special);
  if (n == INT32_MIN) throw InternalError("prompt text is too long");
  if (n < 0) {
    tokens.resize(static_cast<size_t>(-n));
    n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), false,
                       parse_special);
    if (n < 0) throw InternalError("prompt could not be tokenized");
  }
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

std::string _piece(const llama_vocab* vocab, llama_token token, bool special) {
  char buf[256];
  int32_t n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, special);
  if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(-n), '\0');
  n = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, special);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

namespace {

// One stretch of a message's content as the template gets it: a placeholder in the rendering
// that stands for message parts (texts, images, and the line feeds the server joins the parts
// of a content with images by).
struct Slot {
  std::string placeholder;
  size_t message = 0;
  struct Item {
    enum { TEXT, IMAGE, JOINER } kind;
    size_t part = 0;  // into the message's parts
  };
  std::vector<Item> items;
};

// The pieces of a rendering made with the message texts themselves, where the placeholders'
// rendering is not that rendering once filled in (a template that changes a message's text,
// or decides by it): the strings the Jinja engine knows to come from a message are plain
// text, the rest is the template's framing; `marker` stands for each image, in order.
std::vector<Piece> _pieces_of_rendering(const std::vector<RenderedPart>& rendered, const std::string& marker,
                                        const llama_vocab* vocab, const std::vector<ChatMessage>& messages,
                                        std::vector<std::vector<ContentPart>>& contents,
                                        std::vector<std::string>& images) {
  std::vector<std::string*> image_texts;
  for (auto& parts : contents) {
    for (ContentPart& part : parts)
      if (part.is_image) image_texts.push_back(&part.text);
  }
  std::vector<Piece> pieces;
  size_t next_image = 0;
  // The text message an input text was last found in (a text content, in message order), and
  // where in it the search goes on.
  size_t message = 0;
  size_t message_from = 0;
  bool after_input = false;
  for (const RenderedPart& part : rendered) {
    size_t pos = 0;
    while (pos <= part.text.size()) {
      const size_t at = part.text.find(marker, pos);
      const std::string text = part.text.substr(pos, at == std::string::npos ? std::string::npos : at - pos);
      if (part.input) {
        // A text as the template took it from a message (whole, trimmed, or a piece of it): the
        // handler's unit starts and line units where it stands in that message's text.
        std::vector<size_t> starts;
        size_t lines_from = std::string::npos;
        for (size_t i = message; i < messages.size() && !text.empty(); ++i) {
          if (!messages[i].content.is_string() || contents[i].size() != 1) continue;
          const std::string& whole = contents[i][0].text;
          // The message text's bytes [begin, end) stand in this part from byte `at` on.
          size_t begin = 0, end = 0, at = 0;
          if (const size_t found = whole.find(text, i == message ? message_from : 0); found != std::string::npos) {
            begin = found, end = found + text.size(), at = 0;  // a piece of the text, or all of it
          } else if (const std::string_view trimmed = trim_white_space(whole); !trimmed.empty()) {
            // the text (or the text trimmed), the template's own words around it
            const size_t lead = static_cast<size_t>(trimmed.data() - whole.data());
            if (const size_t in = text.find(whole); in != std::string::npos) {
              begin = 0, end = whole.size(), at = in;
            } else if (const size_t in_trimmed = text.find(trimmed); in_trimmed != std::string::npos) {
              begin = lead, end = lead + trimmed.size(), at = in_trimmed;
            } else {
              continue;
            }
          } else {
            continue;
          }
          for (size_t start : messages[i].unit_starts) {
            if (start >= begin && start <= end) starts.push_back(at + start - begin);
          }
          if (messages[i].line_units_from != ChatMessage::NO_LINE_UNITS && messages[i].line_units_from < end) {
            lines_from = at + (messages[i].line_units_from <= begin ? 0 : messages[i].line_units_from - begin);
          }
          message = i;
          message_from = end;
          break;
        }
        _append_text(pieces, text, starts, lines_from);
        after_input = !text.empty() || after_input;
      } else {
        // The framing after a message's text: its first control token opens the next message, and
        // a stretch of units with it (as where the messages are rendered around placeholders).
        _append_framing(pieces, vocab, text, after_input ? 0 : std::string::npos);
        if (!text.empty()) after_input = false;
      }
      if (at == std::string::npos) break;
      if (next_image == image_texts.size()) throw InternalError("the model's chat template repeats an image");
      pieces.push_back({Piece::IMAGE, "", images.size()});
      images.push_back(std::move(*image_texts[next_image++]));
      pos = at + marker.size();
    }
  }
  if (next_image != image_texts.size()) throw InternalError("the model's chat template leaves out an image");
  return pieces;
}

// The BOS token a vocabulary adds itself, as the first piece, where the rendering does not
// begin with it already.
std::vector<Piece> _bos_piece(const llama_vocab* vocab, const std::string& formatted) {
  std::vector<Piece> pieces;
  if (llama_vocab_get_add_bos(vocab)) {
    const llama_token bos = llama_vocab_bos(vocab);
    const std::string bos_text = _piece(vocab, bos, true);
    if (bos != LLAMA_TOKEN_NULL && formatted.compare(0, bos_text.size(), bos_text) != 0) {
      pieces.push_back({Piece::SPECIAL, bos_text});
    }
  }
  return pieces;
}

}  // namespace

// The messages as pieces: the chat template applied around placeholders that are then
// replaced by the message parts, so no message text is ever read as template syntax or
// control tokens. A Jinja template is also rendered on the texts themselves, as the server
// renders it; where the two differ, that rendering gives the pieces (_pieces_of_rendering).
std::vector<Piece> _prompt_pieces(const std::vector<ChatMessage>& messages, const llama_vocab* vocab,
                                  const mtmd_context* mctx, const ChatTemplate& chat_template,
                                  std::vector<std::string>& images) {
  std::vector<std::vector<ContentPart>> contents;
  for (const ChatMessage& message : messages) {
    if (message.role != "system" && message.role != "user" && message.role != "assistant") {
      throw InternalError("unknown message role " + _shown(JsonValue(message.role)));
    }
    const std::string where = message.role + " message";
    if (mctx == nullptr && message.content.is_array()) {
      for (const JsonValue& item : message.content.as_array()) {
        const JsonValue* type = item.get("type");
        if (type != nullptr && *type == JsonValue("image_url")) {
          throw InternalError(where + " holds an image, but this model has no image projector");
        }
      }
    }
    contents.push_back(_content_parts(message.content, where));
  }
  // Every image is decoded before the prompt is built: the pixel limit holds for all of
  // them together, so many small files cannot add up to what one is refused for.
  uint64_t pixels = 0;
  for (const auto& parts : contents) {
    for (const ContentPart& part : parts) {
      if (!part.is_image) continue;
      const ImageSize size = _jpeg_size(part.text);
      pixels += static_cast<uint64_t>(size.width) * size.height;
    }
  }
  if (pixels > MAX_IMAGE_PIXELS) {
    throw InternalError("the images of one request hold " + std::to_string(pixels) +
                        " pixels, more than the limit of " + std::to_string(MAX_IMAGE_PIXELS));
  }

  // Placeholders that occur in no message text and not in the template.
  std::vector<std::string_view> texts = {chat_template.source()};
  for (const auto& parts : contents) {
    for (const ContentPart& part : parts)
      if (!part.is_image) texts.push_back(part.text);
  }
  const std::string stem = _placeholder_stem(texts);
  const std::string marker = stem + "image]]";

  // Each message as the template gets it, with placeholders and with its own texts: a text
  // content is a text; a content with images one text, its parts joined as the server joins
  // them (a line feed between two text parts once some text stands before, none next to an
  // image), the images standing as a marker; a content of text parts alone, those parts.
  std::vector<Slot> slots;
  std::vector<TemplateMessage> with_placeholders, with_texts;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::vector<ContentPart>& parts = contents[i];
    TemplateMessage held{messages[i].role, "", {}, false};
    TemplateMessage own{messages[i].role, "", {}, false};
    const bool has_image = std::any_of(parts.begin(), parts.end(), [](const ContentPart& p) { return p.is_image; });
    if (messages[i].content.is_string() || has_image) {
      Slot slot{stem + std::to_string(i) + "]]", i, {}};
      bool after_image = false;
      for (size_t j = 0; j < parts.size(); ++j) {
        if (parts[j].is_image) {
          slot.items.push_back({Slot::Item::IMAGE, j});
          own.text += marker;
          after_image = true;
          continue;
        }
        if (!after_image && !own.text.empty()) {
          slot.items.push_back({Slot::Item::JOINER, j});
          own.text += '\n';
        }
        slot.items.push_back({Slot::Item::TEXT, j});
        own.text += parts[j].text;
        after_image = false;
      }
      held.text = slot.placeholder;
      slots.push_back(std::move(slot));
    } else {
      held.typed = own.typed = true;
      for (size_t j = 0; j < parts.size(); ++j) {
        Slot slot{stem + std::to_string(i) + "." + std::to_string(j) + "]]", i, {{Slot::Item::TEXT, j}}};
        held.parts.push_back(slot.placeholder);
        own.parts.push_back(parts[j].text);
        slots.push_back(std::move(slot));
      }
    }
    with_placeholders.push_back(std::move(held));
    with_texts.push_back(std::move(own));
  }

  const std::string formatted = _joined(chat_template.render(with_placeholders, messages.size(), true));
  if (chat_template.kind() == ChatTemplate::Kind::JINJA) {
    // The placeholders' rendering filled in must be the rendering of the texts themselves.
    std::string filled;
    size_t from = 0;
    bool same = true;
    for (const Slot& slot : slots) {
      const size_t at = formatted.find(slot.placeholder, from);
      if (at == std::string::npos) {
        same = false;
        break;
      }
      filled.append(formatted, from, at - from);
      for (const Slot::Item& item : slot.items) {
        const ContentPart& part = contents[slot.message][item.part];
        filled += item.kind == Slot::Item::TEXT ? part.text : item.kind == Slot::Item::IMAGE ? marker : "\n";
      }
      from = at + slot.placeholder.size();
    }
    filled.append(formatted, std::min(from, formatted.size()));
    const std::vector<RenderedPart> rendered = chat_template.render(with_texts, messages.size(), true);
    if (!same || filled != _joined(rendered)) {
      std::vector<Piece> pieces = _bos_piece(vocab, _joined(rendered));
      for (Piece& piece : _pieces_of_rendering(rendered, marker, vocab, messages, contents, images)) {
        pieces.push_back(std::move(piece));
      }
      return pieces;
    }
  }
  // Where each message ends as the template ends it: the length of the template applied to the
  // messages up to it without a generation prompt, where that is how the whole prompt begins
  // (a template that writes the last message differently gets no cut there). The end of the
  // last message is where the generation prompt begins.
  std::vector<size_t> message_ends(messages.size(), std::string::npos);
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string head = _joined(chat_template.render(with_placeholders, i + 1, false));
    if (formatted.compare(0, head.size(), head) == 0) message_ends[i] = head.size();
  }

  std::vector<Piece> pieces = _bos_piece(vocab, formatted);
  size_t pos = 0;
  size_t last_message = std::string::npos;  // the message of the slot before
  for (size_t k = 0; k <= slots.size(); ++k) {
    size_t at = formatted.size();
    if (k < slots.size()) {
      at = formatted.find(slots[k].placeholder, pos);
      if (at == std::string::npos) throw InternalError("the model's chat template leaves out a message");
    }
    const std::string framing = formatted.substr(pos, at - pos);
    if (framing.find(stem) != std::string::npos) {
      throw InternalError("the model's chat template repeats or reorders the messages");
    }
    size_t opening = std::string::npos;
    const bool new_message = k == slots.size() || slots[k].message != last_message;
    if (new_message && last_message != std::string::npos && message_ends[last_message] != std::string::npos &&
        message_ends[last_message] >= pos && message_ends[last_message] <= at) {
      opening = message_ends[last_message] - pos;
    }
    _append_framing(pieces, vocab, framing, opening);
    if (k == slots.size()) break;
    const size_t i = slots[k].message;
    const bool whole_text = messages[i].content.is_string();  // unit starts are offsets in it
    for (const Slot::Item& item : slots[k].items) {
      ContentPart& part = contents[i][item.part];
      if (item.kind == Slot::Item::IMAGE) {
        pieces.push_back({Piece::IMAGE, "", images.size()});
        images.push_back(std::move(part.text));
      } else if (item.kind == Slot::Item::JOINER) {
        _append_text(pieces, "\n");
      } else {
        _append_text(pieces, part.text, whole_text ? messages[i].unit_starts : std::vector<size_t>{},
                     whole_text ? messages[i].line_units_from : std::string::npos);
      }
    }
    last_message = i;
    pos = at + slots[k].placeholder.size();
  }
  return pieces;
}

// Tokenizes the pieces and cuts the prompt into evaluation units, stretch by stretch.
std::vector<Unit> _prompt_units(const std::vector<Piece>& pieces, const std::vector<std::string>& images,
                                const llama_vocab* vocab, const mtmd_context* mctx,
                                std::vector<mtmd::input_chunks_ptr>& chunks, int unit_tokens, int line_unit_tokens) {
  std::vector<Unit> units;
  int64_t cell = 0;
  llama_pos pos = 0;
  int64_t stretch_start = 0;  // the cell where the current stretch began
  size_t stretch_index = 0;   // the stretch the units being cut belong to
  // Text tokens into units of at most unit_tokens, counted from the start of the stretch; a
  // unit that holds line_unit_tokens or more also ends before a token that begins a line
  // (`lines`: sorted indexes into `tokens`). Each cut depends only on the tokens before it, so
  // two prompts that share their first k tokens share every unit that ends by then.
  auto add_text = [&](const llama_token* tokens, size_t n, const std::vector<size_t>& lines) {
    size_t i = 0;
    auto line = lines.begin();
    while (i < n) {
      const size_t room = static_cast<size_t>(unit_tokens - (cell - stretch_start) % unit_tokens);
      size_t take = std::min(room, n - i);
      if (line_unit_tokens > 0) {
        // the tokens this unit holds before a line may end it
        const size_t held = static_cast<size_t>((cell - stretch_start) % unit_tokens);
        const size_t least =
            std::max<size_t>(1, static_cast<size_t>(line_unit_tokens) - std::min<size_t>(held, line_unit_tokens));
        while (line != lines.end() && *line < i + least) ++line;
        if (line != lines.end() && *line < i + take) {
          take = *line - i;
          stretch_start = cell + static_cast<int64_t>(take);  // the next unit is counted from the line
        }
      }
      Unit unit;
      unit.tokens.assign(tokens + i, tokens + i + take);
      unit.n_tokens = static_cast<int64_t>(take);
      unit.n_pos = static_cast<llama_pos>(take);
      unit.cell_start = cell;
      unit.pos_start = pos;
      unit.stretch = stretch_index;
      units.push_back(std::move(unit));
      cell += static_cast<int64_t>(take);
      pos += static_cast<llama_pos>(take);
      i += take;
    }
  };
  // The pieces [begin, end) of each stretch.
  std::vector<std::pair<size_t, size_t>> stretches;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (stretches.empty() || (pieces[i].opens_stretch && i > stretches.back().first)) stretches.push_back({i, i});
    stretches.back().second = i + 1;
  }

  if (mctx == nullptr) {
    for (const auto& [begin, end] : stretches) {
      std::vector<llama_token> tokens;
      std::vector<size_t> starts;  // token indexes in the stretch where a run of units begins
      std::vector<size_t> lines;   // token indexes in the stretch that begin a line
      for (size_t i = begin; i < end; ++i) {
        const std::vector<llama_token> part = _tokenize(vocab, pieces[i].text, pieces[i].kind == Piece::SPECIAL);
        if (!pieces[i].unit_starts.empty() || !pieces[i].line_ranges.empty()) {
          const std::vector<size_t> offsets = _token_offsets(vocab, part, pieces[i].text);
          for (size_t at : _token_starts(offsets, pieces[i].unit_starts)) starts.push_back(tokens.size() + at);
          for (size_t at : _line_tokens(offsets, pieces[i].text, pieces[i].line_ranges)) {
            lines.push_back(tokens.size() + at);
          }
        }
        tokens.insert(tokens.end(), part.begin(), part.end());
      }
      starts.push_back(tokens.size());
      size_t from = 0;
      auto line = lines.begin();
      for (size_t to : starts) {
        if (to <= from) continue;
        std::vector<size_t> run_lines;  // the line starts inside this run, from its start
        for (; line != lines.end() && *line < to; ++line) {
          if (*line > from) run_lines.push_back(*line - from);
        }
        stretch_start = cell;
        const size_t first = units.size();
        add_text(tokens.data() + from, to - from, run_lines);
        if (from > 0 && first < units.size()) units[first].after_same = true;
        from = to;
      }
      ++stretch_index;
    }
    return units;
  }

  // Each image is decoded here, strictly (a damaged file is refused, never filled in), and
  // known to the cache by the SHA-256 of its file.
  std::vector<mtmd::bitmap> bitmaps;
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& data = images[i];
    DecodedJpeg decoded;
    try {
      decoded = _decode_jpeg(data, MAX_IMAGE_PIXELS);
    } catch (const InternalError& e) {
      throw InternalError("image " + std::to_string(i) + " could not be decoded as a JPEG image: " + e.what());
    }
    mtmd::bitmap bitmap(mtmd_bitmap_init(decoded.width, decoded.height, decoded.rgb.get()));
    if (bitmap.ptr == nullptr) throw InternalError("image " + std::to_string(i) + " could not be prepared");
    decoded.rgb.reset();
    bitmap.set_id(hash_sha256_hex(data.data(), data.size()).c_str());
    bitmaps.push_back(std::move(bitmap));
  }
  std::vector<mtmd_input_text> texts(pieces.size());
  std::vector<mtmd_input_part> parts(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].kind == Piece::IMAGE) {
      parts[i] = {nullptr, bitmaps[pieces[i].image].ptr.get()};
    } else {
      texts[i] = {pieces[i].text.data(), pieces[i].text.size(), false, pieces[i].kind == Piece::SPECIAL};
      parts[i] = {&texts[i], nullptr};
    }
  }
  const size_t first_chunks = chunks.size();
  for (const auto& [begin, end] : stretches) {
    std::vector<const mtmd_input_part*> part_ptrs;
    for (size_t i = begin; i < end; ++i) part_ptrs.push_back(&parts[i]);
    chunks.emplace_back(mtmd_input_chunks_init());
    const int32_t result =
        mtmd_tokenize_from_parts(mctx, chunks.back().get(), part_ptrs.data(), part_ptrs.size(), false);
    if (result != 0) {
      throw InternalError("the prompt's images could not be prepared for the model (code " + std::to_string(result) +
                          ")");
    }
  }
  // An image that mtmd cuts into tiles (SmolVLM's 512-pixel tiles and overview) gives several
  // image chunks under its one id, each encoded on its own: each tile is known by the image's id
  // and its place among the image's tiles ("{id}#{k}", the first tile by the id alone), so that
  // the encodings of one tile never stand in for another's. An image of one chunk keeps its id.
  std::map<std::string, size_t> occurrences, image_chunks, seen;
  for (const Piece& piece : pieces) {
    if (piece.kind == Piece::IMAGE) ++occurrences[mtmd_bitmap_get_id(bitmaps[piece.image].ptr.get())];
  }
  for (size_t c = first_chunks; c < chunks.size(); ++c) {
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks[c].get()); ++i) {
      const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks[c].get(), i);
      const char* id = mtmd_input_chunk_get_id(chunk);
      if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_IMAGE && id != nullptr) ++image_chunks[id];
    }
  }
  for (size_t c = first_chunks; c < chunks.size(); ++c) {
    const mtmd::input_chunks_ptr& stretch = chunks[c];
    stretch_start = cell;
    for (size_t i = 0; i < mtmd_input_chunks_size(stretch.get()); ++i) {
      const mtmd_input_chunk* chunk = mtmd_input_chunks_get(stretch.get(), i);
      const auto type = mtmd_input_chunk_get_type(chunk);
      if (type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
        size_t n = 0;
        const llama_token* tokens = mtmd_input_chunk_get_tokens_text(chunk, &n);
        add_text(tokens, n, {});
      } else if (type == MTMD_INPUT_CHUNK_TYPE_IMAGE) {
        Unit unit;
        unit.image = true;
        unit.chunk = chunk;
        const char* id = mtmd_input_chunk_get_id(chunk);
        unit.image_id = id ? id : "";
        if (!unit.image_id.empty()) {
          const size_t of_image = occurrences[unit.image_id] > 0 ? occurrences[unit.image_id] : 1;
          const size_t tiles = image_chunks[unit.image_id] / of_image;
          if (image_chunks[unit.image_id] % of_image != 0) {
            unit.image_id.clear();  // tiles that cannot be told apart: never stored
          } else if (tiles > 1) {
            const size_t k = seen[unit.image_id]++ % tiles;
            if (k > 0) unit.image_id += "#" + std::to_string(k);
          }
        }
        unit.n_tokens = static_cast<int64_t>(mtmd_input_chunk_get_n_tokens(chunk));
        unit.n_pos = mtmd_input_chunk_get_n_pos(chunk);
        unit.cell_start = cell;
        unit.pos_start = pos;
        unit.stretch = stretch_index;
        cell += unit.n_tokens;
        pos += unit.n_pos;
        units.push_back(std::move(unit));
      } else {
        throw InternalError("the prompt holds media this model cannot take");
      }
    }
    ++stretch_index;
  }
  return units;
}

}  // namespace sidecar
