// The model's chat template (shared/engine/llama/chat_template.h). The inputs follow
// llama.cpp's server for a chat of plain messages (common/chat.cpp: the Jinja route of
// common_chat_templates_apply and common_chat_template_direct_apply): the messages in the
// content form the template reads (a text, or typed parts), a system message folded into the
// next one for a template that takes none, the BOS and EOS texts, enable_thinking, the dates,
// and add_generation_prompt only when asked.
#include "shared/engine/llama/chat_template.h"

#include <ctime>
#include <iomanip>
#include <sstream>

#include "jinja/caps.h"
#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/value.h"
#include "json.h"
#include "shared/engine/chat_model.h"
#include "shared/engine/llama/prompt_units.h"

namespace sidecar {

namespace {

// The server's ChatML template, for a model file that has none.
const char* const CHATML_SOURCE =
    "{%- for message in messages -%}\n"
    "  {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>\n' -}}\n"
    "{%- endfor -%}\n"
    "{%- if add_generation_prompt -%}\n"
    "  {{- '<|im_start|>assistant\n' -}}\n"
    "{%- endif -%}";

std::string _local_time(std::time_t now, const char* format) {
  // localtime_r fills this local struct, where localtime would share one static buffer between
  // threads.
  std::tm local{};
  localtime_r(&now, &local);
  std::ostringstream out;
  out << std::put_time(&local, format);
  return out.str();
}

// Text parts joined as the server joins them into one text: a line feed between two parts once
// some text stands before.
std::string _join_parts(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    // Tests the text so far, not the part: {"", "a"} gives "a", while {"a", "", "b"} gives "a", an
    // empty line, then "b".
    if (!text.empty()) text += '\n';
    text += part;
  }
  return text;
}

common_json _text_parts(const std::vector<std::string>& parts) {
  common_json array = common_json::array();
  for (const std::string& part : parts) array.push_back(common_json{{"type", "text"}, {"text", part}});
  return array;
}

}  // namespace

// Held behind a pointer so that the header needs no Jinja types. `program` and `caps` count for
// Kind::JINJA, `built_in` for Kind::BUILT_IN; from_text fills them, and rendering changes none of
// them.
struct ChatTemplate::State {
  Kind kind = Kind::JINJA;
  std::string source;
  std::string built_in;  // the built-in format's name
  std::string bos, eos;
  bool add_bos = false, add_eos = false;
  bool thinking = true;
  jinja::program program;
  jinja::caps caps;

  std::vector<RenderedPart> render_jinja(const std::vector<TemplateMessage>& messages, size_t n,
                                         bool generation_prompt) const;
  std::vector<RenderedPart> render_built_in(const std::vector<TemplateMessage>& messages, size_t n,
                                            bool generation_prompt) const;
};

ChatTemplate::ChatTemplate() : s_(std::make_unique<State>()) {}
// Defaulted here rather than in the header because unique_ptr can delete a State only where the
// type is complete. A template that was moved from has a null `s_`, so its other methods must not
// be called.
ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

std::vector<RenderedPart> ChatTemplate::State::render_jinja(const std::vector<TemplateMessage>& messages, size_t n,
                                                            bool generation_prompt) const {
  // Both flags are false when the template takes both forms or neither; each message then keeps
  // the form it came in.
  const bool only_string = caps.supports_string_content && !caps.supports_typed_content;
  const bool only_typed = !caps.supports_string_content && caps.supports_typed_content;
  common_json chat = common_json::array();
  for (size_t i = 0; i < n; ++i) {
    const TemplateMessage& message = messages[i];
    common_json content;
    if (message.typed && !only_string) {
      content = _text_parts(message.parts);
    } else if (message.typed) {
      content = _join_parts(message.parts);
    } else if (only_typed) {
      // A plain text becomes a list with one text part, since this template reads typed content
      // alone.
      content = _text_parts({message.text});
    } else {
      content = message.text;
    }
    chat.push_back(common_json{{"role", message.role}, {"content", content}});
  }
  // Runs after the contents are converted, because folding needs both as strings. System "s"
  // followed by user "u" becomes one user message "s\nu"; a system message that stands alone is
  // dropped, leaving an empty chat.
  if (!caps.supports_system_role && !chat.empty() && chat.at(0).at("role").get<std::string>() == "system") {
    if (chat.size() > 1) {
      if (!chat.at(0).at("content").is_string() || !chat.at(1).at("content").is_string()) {
        throw InternalError("the model's chat template takes no system message");
      }
      chat.at(1)["content"] =
          chat.at(0).at("content").get<std::string>() + "\n" + chat.at(1).at("content").get<std::string>();
    }
    chat.erase(0);
  }
  jinja::context ctx(source);
  common_json inputs = common_json{{"messages", chat}, {"bos_token", bos}, {"eos_token", eos},
                                   {"enable_thinking", thinking}};
  // Both dates derive from the context's one time value, so they cannot fall on different days
  // within a render.
  inputs["datetime"] = _local_time(ctx.current_time, "%b %d %Y");
  inputs["date_string"] = _local_time(ctx.current_time, "%d %b %Y");
  // Left undefined rather than set to false, which a template testing `is defined` can tell apart.
  if (generation_prompt) inputs["add_generation_prompt"] = true;
  std::vector<RenderedPart> parts;
  try {
    jinja::global_from_json(ctx, inputs, true);
    // Set again as plain strings, replacing the values just loaded with the inputs, which are
    // marked as input. Otherwise a BOS or EOS the template writes would look like message text,
    // and the trimming below would pass it by.
    ctx.set_val("bos_token", jinja::mk_val<jinja::value_string>(bos));
    ctx.set_val("eos_token", jinja::mk_val<jinja::value_string>(eos));
    jinja::runtime runtime(ctx);
    const jinja::value results = runtime.execute(program);
    const auto gathered = jinja::runtime::gather_string_parts(results);
    for (auto& part : gathered->val_str.parts) parts.push_back({std::move(part.val), part.is_input});
  } catch (const std::exception& e) {
    throw InternalError(std::string("the model's chat template failed: ") + e.what());
  }
  // Without this the tokenizer's own BOS would make two. The `input` test spares a message that
  // happens to begin with the same characters.
  if (add_bos && !parts.empty() && !parts.front().input && parts.front().text.starts_with(bos)) {
    parts.front().text.erase(0, bos.size());
  }
  // Matches at the very end only: an EOS followed by a line feed, or by a generation prompt,
  // stays.
  if (add_eos && !parts.empty() && !parts.back().input && parts.back().text.ends_with(eos)) {
    parts.back().text.resize(parts.back().text.size() - eos.size());
  }
  return parts;
}

std::vector<RenderedPart> ChatTemplate::State::render_built_in(const std::vector<TemplateMessage>& messages, size_t n,
                                                               bool generation_prompt) const {
  // Filled completely before any c_str() is taken: llama_chat_message holds bare pointers, and a
  // growing vector may move its strings and leave those pointers dangling.
  std::vector<std::string> contents;
  for (size_t i = 0; i < n; ++i) {
    contents.push_back(messages[i].typed ? _join_parts(messages[i].parts) : messages[i].text);
  }
  std::vector<llama_chat_message> chat;
  size_t size = 1024;
  for (size_t i = 0; i < n; ++i) {
    chat.push_back({messages[i].role.c_str(), contents[i].c_str()});
    // A first guess with room for role markers: one message of 1,000 bytes adds 64 + 1000 + 250,
    // giving a buffer of 2,338 bytes.
    size += 64 + contents[i].size() + contents[i].size() / 4;
  }
  std::string formatted(size, '\0');
  const char* name = built_in.c_str();
  int32_t length = llama_chat_apply_template(name, chat.data(), n, generation_prompt, formatted.data(),
                                             static_cast<int32_t>(formatted.size()));
  // The call answers the full length even when the buffer is too short, so a second call with
  // exactly that size is enough. A negative answer skips this and is caught below.
  if (length > static_cast<int32_t>(formatted.size())) {
    formatted.resize(static_cast<size_t>(length));
    length = llama_chat_apply_template(name, chat.data(), n, generation_prompt, formatted.data(),
                                       static_cast<int32_t>(formatted.size()));
  }
  if (length < 0) throw InternalError("the model's chat template is not supported");
  formatted.resize(static_cast<size_t>(length));
  // The formatter does not say which stretches came from messages, so the whole text counts as the
  // template's own.
  return {{std::move(formatted), false}};
}

ChatTemplate ChatTemplate::from_text(const std::string& source, const std::string& bos, const std::string& eos,
                                     bool add_bos, bool add_eos, bool thinking) {
  ChatTemplate tmpl;
  State& s = *tmpl.s_;
  s.source = source;
  s.bos = bos;
  s.eos = eos;
  s.add_bos = add_bos;
  s.add_eos = add_eos;
  s.thinking = thinking;
  // A trial chat with a system and a user message, the two roles a prompt commonly starts with. It
  // is rendered for its exceptions; the text is thrown away.
  const std::vector<TemplateMessage> probe = {{"system", "s", {}, false}, {"user", "u", {}, false}};
  try {
    jinja::lexer lexer;
    const jinja::lexer_result lexed = lexer.tokenize(source);
    s.program = jinja::parse_from_tokens(lexed);
    // Must precede the trial render, which reads the caps to choose the content form and to decide
    // on folding the system message.
    s.caps = jinja::caps_get(s.program);
    s.kind = Kind::JINJA;
    s.render_jinja(probe, probe.size(), true);
    return tmpl;
  } catch (const std::exception&) {
    // not a template the Jinja engine renders: a built-in format, if llama.cpp knows the text
  }
  // The failed attempt may have left a parsed program and caps behind, so they are reset along
  // with the kind.
  s.kind = Kind::BUILT_IN;
  s.program = jinja::program();
  s.caps = jinja::caps();
  char out[256];
  llama_chat_message chat[2] = {{"system", "s"}, {"user", "u"}};
  // Only the sign matters here: a negative answer means the text matches no known format, while a
  // result longer than `out` still counts as a match. The matched text itself then serves as the
  // name in later calls.
  s.built_in = llama_chat_apply_template(source.c_str(), chat, 2, true, out, sizeof out) >= 0 ? source : "chatml";
  return tmpl;
}

ChatTemplate ChatTemplate::for_model(const llama_model* model, bool thinking) {
  const char* text = llama_model_chat_template(model, nullptr);
  std::string source = text != nullptr ? text : "";
  // The bare name must be swapped for real template text: as Jinja source it is valid and would
  // render as the literal word "chatml", so the trial in from_text would accept it.
  if (source.empty() || source == "chatml") source = CHATML_SOURCE;
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const llama_token bos = llama_vocab_bos(vocab);
  const llama_token eos = llama_vocab_eos(vocab);
  // A vocabulary without a BOS or EOS token gives an empty text, which makes the trimming in
  // render_jinja a no-op.
  return from_text(source, bos == LLAMA_TOKEN_NULL ? "" : _piece(vocab, bos, true),
                   eos == LLAMA_TOKEN_NULL ? "" : _piece(vocab, eos, true), llama_vocab_get_add_bos(vocab),
                   llama_vocab_get_add_eos(vocab), thinking);
}

ChatTemplate::Kind ChatTemplate::kind() const { return s_->kind; }

std::string ChatTemplate::description() const {
  if (s_->kind == Kind::JINJA) return "jinja";
  // The two are equal when the model's own text was matched; they differ when from_text fell back
  // to ChatML.
  return s_->built_in == s_->source ? "built-in" : s_->built_in;
}

const std::string& ChatTemplate::source() const { return s_->source; }

std::vector<RenderedPart> ChatTemplate::render(const std::vector<TemplateMessage>& messages, size_t n,
                                               bool generation_prompt) const {
  // Both renderers index `messages` up to n without a check, so a larger n is cut to the whole
  // list here.
  if (n > messages.size()) n = messages.size();
  return s_->kind == Kind::JINJA ? s_->render_jinja(messages, n, generation_prompt)
                                 : s_->render_built_in(messages, n, generation_prompt);
}

// Drops the `input` marks, so the result no longer tells template text from message text.
std::string _joined(const std::vector<RenderedPart>& parts) {
  std::string text;
  for (const RenderedPart& part : parts) text += part.text;
  return text;
}

}  // namespace sidecar
