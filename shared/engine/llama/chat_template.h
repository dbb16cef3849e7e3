// The model's chat template, rendered as llama.cpp's server renders it: the template text the
// model file holds, run by llama.cpp's Jinja engine (common/jinja) with the inputs the server
// gives it (the messages in the content form the template takes, the BOS and EOS texts, the
// thinking switch `enable_thinking`, the date texts, the generation prompt). Where the file's
// text cannot be rendered, llama.cpp's built-in list of formats takes it (matched by the
// text), and where that knows it not, ChatML. A file without a template is ChatML, as the server
// has it. Used by the prompt's pieces (shared/engine/llama/prompt_units.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "llama.h"

namespace sidecar {

// One message as the template gets it: its role, and its content as a text (`text`) or, for
// a content of several text parts, those parts (`parts`, `typed` true).
struct TemplateMessage {
  std::string role;
  std::string text;
  std::vector<std::string> parts;
  bool typed = false;
};

// A stretch of rendered text: the template's own (`input` false), or a string that came from
// a message (`input` true; the Jinja engine tracks where each string came from).
struct RenderedPart {
  std::string text;
  bool input = false;
};

class ChatTemplate {
 public:
  enum class Kind { JINJA, BUILT_IN };

  ChatTemplate();
  ~ChatTemplate();
  ChatTemplate(ChatTemplate&&) noexcept;
  ChatTemplate& operator=(ChatTemplate&&) noexcept;

  // The model's template; `thinking` is the value of the template's `enable_thinking`. Never
  // fails: ChatML is the last resort.
  static ChatTemplate for_model(const llama_model* model, bool thinking);
  Kind kind() const;
  // "jinja", or the built-in format's name ("chatml" for ChatML)
  std::string description() const;
  // The template text (for a built-in format, the text it was matched by, or its name).
  const std::string& source() const;
  // The first `n` messages rendered, with the generation prompt when asked. A BOS text that
  // the vocabulary adds itself is taken off the front, an EOS text it adds off the end, as the
  // server does. A built-in format gives one part, marked as the template's own. Throws
  // InternalError when the template fails on the messages (a Jinja template may refuse them).
  std::vector<RenderedPart> render(const std::vector<TemplateMessage>& messages, size_t n,
                                   bool generation_prompt) const;

 private:
  // A template from its text, with the BOS and EOS texts and whether the vocabulary adds them
  // itself.
  static ChatTemplate from_text(const std::string& source, const std::string& bos, const std::string& eos,
                                bool add_bos, bool add_eos, bool thinking);

  struct State;
  std::unique_ptr<State> s_;
};

// The text of rendered parts, joined.
std::string _joined(const std::vector<RenderedPart>& parts);

}  // namespace sidecar
