// Teacher forcing on the sidecars' engine: the answer tokens given are forced, one at a time, as
// the engine generates (its prompt units, then one evaluation per answer token), and the
// log-probability of each under the model is written with the model's own first choice there.
//   teacher-force MODEL [--mmproj FILE] [--no-thinking] [--threads N] [--unit-tokens N]
//                 [--line-units N] < request.json
// (--unit-tokens: the evaluation unit, batch and micro-batch; --line-units: the least tokens of a
// unit that a line start ends, -1 none; both default to the engine's own.)
// request.json: {"messages": [...], "tokens": [ids...]}, a message with "unit_starts" and
// "line_units_from" where the handler gives them; writes {"prompt_tokens": n,
// "positions": [{"token": id, "logprob": x, "top": id, "top_logprob": y}, ...]}.
// bench/teacher_force.py compares these with llama-server's for the same tokens.
#include <cmath>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "llama.h"
#include "shared/engine/llama/llama_chat_model.h"
#include "shared/text/json.h"

namespace {

struct Position {
  llama_token token;
  double logprob;
  llama_token top;
  double top_logprob;
};

struct Forcing {
  std::vector<llama_token> tokens;
  size_t next = 0;
  std::vector<Position> positions;
};

void _apply(llama_sampler* smpl, llama_token_data_array* cur_p) {
  Forcing& f = *static_cast<Forcing*>(smpl->ctx);
  double max_logit = -INFINITY;
  size_t top = 0;
  for (size_t i = 0; i < cur_p->size; ++i) {
    if (cur_p->data[i].logit > max_logit) {
      max_logit = cur_p->data[i].logit;
      top = i;
    }
  }
  double sum = 0.0;
  for (size_t i = 0; i < cur_p->size; ++i) sum += std::exp(cur_p->data[i].logit - max_logit);
  const double log_norm = max_logit + std::log(sum);
  const llama_token want = f.next < f.tokens.size() ? f.tokens[f.next] : cur_p->data[top].id;
  int64_t chosen = -1;
  for (size_t i = 0; i < cur_p->size; ++i) {
    if (cur_p->data[i].id == want) chosen = static_cast<int64_t>(i);
  }
  if (chosen < 0) chosen = static_cast<int64_t>(top);
  if (f.next < f.tokens.size()) {
    f.positions.push_back({want, cur_p->data[chosen].logit - log_norm, cur_p->data[top].id,
                           cur_p->data[top].logit - log_norm});
  }
  ++f.next;
  cur_p->selected = chosen;
}

const char* _name(const llama_sampler*) { return "forced"; }
llama_sampler_i _forced_interface() {
  llama_sampler_i iface{};
  iface.name = _name;
  iface.apply = _apply;
  return iface;
}
llama_sampler_i FORCED = _forced_interface();

const char* const USAGE =
    "usage: teacher-force MODEL [--mmproj FILE] [--no-thinking] [--threads N] [--unit-tokens N] [--line-units N] "
    "< request.json\n";

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> model_file, mmproj;
  bool thinking = true;
  int threads = 4;
  std::optional<int> unit_tokens, line_units;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mmproj" && i + 1 < argc) {
      mmproj = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::stoi(argv[++i]);
    } else if (arg == "--unit-tokens" && i + 1 < argc) {
      unit_tokens = std::stoi(argv[++i]);
    } else if (arg == "--line-units" && i + 1 < argc) {
      line_units = std::stoi(argv[++i]);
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
    const sidecar::JsonValue request = sidecar::parse_json(input);
    std::vector<sidecar::ChatMessage> chat;
    for (const sidecar::JsonValue& message : request.get("messages")->as_array()) {
      // where the handler lets units begin: "unit_starts" and "line_units_from", byte offsets
      std::vector<size_t> starts;
      if (const sidecar::JsonValue* at = message.get("unit_starts")) {
        for (const sidecar::JsonValue& start : at->as_array()) starts.push_back(static_cast<size_t>(start.as_int()));
      }
      const sidecar::JsonValue* lines = message.get("line_units_from");
      chat.push_back({message.get("role")->as_string(), *message.get("content"), starts,
                      lines ? static_cast<size_t>(lines->as_int()) : sidecar::ChatMessage::NO_LINE_UNITS});
    }
    Forcing forcing;
    for (const sidecar::JsonValue& token : request.get("tokens")->as_array()) {
      forcing.tokens.push_back(static_cast<llama_token>(token.as_int()));
    }
    sidecar::LlamaOptions options;
    options.thinking = thinking;
    options.threads = threads;
    options.draft = false;
    if (unit_tokens) options.unit_tokens = *unit_tokens;
    if (line_units) options.line_unit_tokens = *line_units;
    options.sampler_hook = [&forcing] { return llama_sampler_init(&FORCED, &forcing); };
    auto model = sidecar::LlamaChatModel::load(*model_file, mmproj, options);
    const sidecar::ChatCompletion done =
        model->complete(chat, sidecar::JsonValue(static_cast<int64_t>(forcing.tokens.size())), 0.0, {});
    sidecar::JsonArray positions;
    for (const Position& p : forcing.positions) {
      sidecar::JsonObject entry;
      entry.append("token", static_cast<int64_t>(p.token));
      entry.append("logprob", p.logprob);
      entry.append("top", static_cast<int64_t>(p.top));
      entry.append("top_logprob", p.top_logprob);
      positions.push_back(std::move(entry));
    }
    sidecar::JsonObject out;
    out.append("prompt_tokens", done.prompt_tokens);
    out.append("positions", std::move(positions));
    std::cout << sidecar::write_json(out) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "teacher-force: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
