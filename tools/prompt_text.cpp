// The prompt text the chat model builds for some messages, for comparing with llama-server's
// /apply-template: prompt-text MODEL [--mmproj FILE] [--no-thinking], the messages as a JSON
// array on standard input ({"role": ..., "content": ...} each); writes {"text": ...} with each
// image as "<__media__>" and without the BOS text the vocabulary adds itself (llama-server's
// /apply-template shows neither).
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "llama.h"
#include "shared/engine/llama/llama_chat_model.h"
#include "shared/text/json.h"

namespace {
const char* const USAGE = "usage: prompt-text MODEL [--mmproj FILE] [--no-thinking] < messages.json\n";
}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> model_file, mmproj;
  bool thinking = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mmproj" && i + 1 < argc) {
      mmproj = argv[++i];
    } else if (arg == "--no-thinking") {
      thinking = false;
    } else if (!model_file) {
      model_file = arg;
    } else {
      std::cerr << USAGE;
      return 2;
    }
  }
  if (!model_file) {
    std::cerr << USAGE;
    return 2;
  }
  try {
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const sidecar::JsonValue messages = sidecar::parse_json(input);
    std::vector<sidecar::ChatMessage> chat;
    for (const sidecar::JsonValue& message : messages.as_array()) {
      chat.push_back({message.get("role")->as_string(), *message.get("content")});
    }
    sidecar::LlamaOptions options;
    options.thinking = thinking;
    options.threads = 1;
    auto model = sidecar::LlamaChatModel::load(*model_file, mmproj, options);
    std::string text = model->view_prompt(chat).text;
    for (size_t at = text.find("<image>"); at != std::string::npos; at = text.find("<image>", at)) {
      text.replace(at, 7, "<__media__>");
      at += 11;
    }
    // The BOS text the vocabulary adds at tokenization.
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    llama_model* vocab_model = llama_model_load_from_file(model_file->c_str(), params);
    const llama_vocab* vocab = llama_model_get_vocab(vocab_model);
    if (llama_vocab_get_add_bos(vocab) && llama_vocab_bos(vocab) != LLAMA_TOKEN_NULL) {
      char buf[256];
      const int32_t n = llama_token_to_piece(vocab, llama_vocab_bos(vocab), buf, sizeof buf, 0, true);
      const std::string bos(buf, n > 0 ? static_cast<size_t>(n) : 0);
      if (!bos.empty() && text.starts_with(bos)) text.erase(0, bos.size());
    }
    llama_model_free(vocab_model);
    sidecar::JsonObject out;
    out.append("text", text);
    std::cout << sidecar::write_json(out) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "prompt-text: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
