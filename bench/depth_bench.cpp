// Prompt evaluation and generation rates of our engine at the depths our requests run, for
// each engine setting that keeps answers as they are (F16 KV cache): flash attention on and
// off, evaluation units (batch and micro-batch) of 256 and 512 tokens, one thread or all cores,
// and the smaller batches of 32 to 128 tokens that units cut by line evaluate.
//
//   depth_bench MODEL.gguf [--depths 0,500,1000,2000,4000] [--prompt-tokens N] [--gen-tokens N]
//               [--repeats N] [--settings TEXT|TEXT...]   (only the settings whose name holds a TEXT)
//
// At each depth D the model gets a system prompt of D tokens, then (timed) a new user message
// of --prompt-tokens tokens after it, the system prompt taken from the cache, and generates
// --gen-tokens tokens greedily without drafting. Use a model that does not stop early, e.g.
//   make-test-models text M.gguf --answer "..." --endless --size 0.6b --type q4_k_m
// Prints a Markdown table: prompt tokens/s and generated tokens/s per setting and depth (the
// median of --repeats runs; the settings take turns request by request).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/filler.h"
#include "shared/engine/llama/llama_chat_model.h"
#include "tests/support/engine_options.h"

using namespace sidecar;

namespace {

const bench::Filler FILLER("depth_filler_words");

std::string _arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return argv[i + 1];
  }
  return fallback;
}

// True when `only` is empty or one of its '|'-separated parts occurs in the setting's name.
bool _chosen(const std::string& name, const std::string& only) {
  if (only.empty()) return true;
  std::stringstream parts(only);
  for (std::string part; std::getline(parts, part, '|');) {
    if (!part.empty() && name.find(part) != std::string::npos) return true;
  }
  return false;
}

double _median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: depth_bench MODEL.gguf [--depths 0,500,...] [--prompt-tokens N] [--gen-tokens N]"
                 " [--repeats N]\n");
    return 2;
  }
  std::vector<int> depths;
  std::stringstream list(_arg(argc, argv, "--depths", "0,500,1000,2000,4000"));
  for (std::string item; std::getline(list, item, ',');) depths.push_back(std::atoi(item.c_str()));
  const int prompt_tokens = std::atoi(_arg(argc, argv, "--prompt-tokens", "256").c_str());
  const int gen_tokens = std::atoi(_arg(argc, argv, "--gen-tokens", "32").c_str());
  const int repeats = std::atoi(_arg(argc, argv, "--repeats", "3").c_str());

  struct Setting {
    const char* name;
    FlashAttention flash;
    int unit;
    int threads;  // 0: the machine's physical cores
  };
  const Setting settings[] = {{"FA off, units 256", FlashAttention::OFF, 256, 0},
                              {"FA on, units 256", FlashAttention::ON, 256, 0},
                              {"FA off, units 512", FlashAttention::OFF, 512, 0},
                              {"FA on, units 512", FlashAttention::ON, 512, 0},
                              {"FA off, units 256, 1 thread", FlashAttention::OFF, 256, 1},
                              // the small batches of units cut by line
                              {"FA off, batch 128", FlashAttention::OFF, 128, 0},
                              {"FA off, batch 64", FlashAttention::OFF, 64, 0},
                              {"FA off, batch 32", FlashAttention::OFF, 32, 0}};
  const std::string only = _arg(argc, argv, "--settings", "");
  // Every setting's model is loaded at once and the settings take turns, request by request, so
  // that the machine's drift (large on a shared virtual machine) hits them all alike.
  std::vector<const Setting*> chosen;
  std::vector<std::unique_ptr<LlamaChatModel>> models;
  for (const Setting& setting : settings) {
    if (!_chosen(setting.name, only)) continue;
    LlamaOptions options = testsupport::engine_options();
    options.threads = setting.threads;
    options.draft = false;
    options.flash_attention = setting.flash;
    options.unit_tokens = setting.unit;
    models.push_back(LlamaChatModel::load(argv[1], std::nullopt, options));
    models.back()->complete(bench::warm_up_messages(FILLER), JsonValue(8), 0.0, {});
    chosen.push_back(&setting);
  }
  std::printf("| depth | setting | prompt tok/s | generation tok/s |\n|---:|---|---:|---:|\n");
  for (int depth : depths) {
    const std::string system = FILLER.of_tokens(*models[0], static_cast<size_t>(depth), 7);
    std::vector<std::vector<double>> prompt_rates(chosen.size()), gen_rates(chosen.size());
    for (int r = 0; r < repeats; ++r) {
      const std::string user = FILLER.of_tokens(*models[0], static_cast<size_t>(prompt_tokens), 100 + r);
      for (size_t m = 0; m < models.size(); ++m) {
        // The system prompt into the cache, then the timed request after it.
        models[m]->complete({ChatMessage{"system", JsonValue(system)}, ChatMessage{"user", JsonValue("x")}},
                            JsonValue(1), 0.0, {});
        models[m]->complete({ChatMessage{"system", JsonValue(system)}, ChatMessage{"user", JsonValue(user)}},
                            JsonValue(gen_tokens), 0.0, {});
        const LlamaStats& stats = models[m]->last_stats();
        prompt_rates[m].push_back(static_cast<double>(stats.evaluated_tokens) / stats.prompt_seconds);
        gen_rates[m].push_back(static_cast<double>(gen_tokens) / stats.generation_seconds);
      }
    }
    for (size_t m = 0; m < models.size(); ++m) {
      std::printf("| %d | %s | %.1f | %.1f |\n", depth, chosen[m]->name, _median(prompt_rates[m]),
                  _median(gen_rates[m]));
    }
    std::fflush(stdout);
  }
  return 0;
}
