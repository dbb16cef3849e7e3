// The engine with and without prompt prefix reuse, on a sequence of requests that share a
// long system prompt (as the host sends it every time) and differ in the user part.
//
//   engine_bench MODEL.gguf [--requests N] [--system-tokens N] [--user-tokens N] [--max-tokens N]
//                           [--system-file FILE --user-file FILE]
//
// With --system-file and --user-file every request is those two messages (each request then
// repeats the last one: the generation rates of drafting and one-token-at-a-time decoding are
// compared within one process, request by request).
//
// Three instances of the model run the same requests in turn: one keeps its cache between
// requests, one starts every request from an empty cache, and one keeps its cache but
// decodes one token at a time (no prompt-lookup drafting). Prints a Markdown table of
// per-request times, the engine's prompt and generation rates, an identical repeat of the
// last request, whether warm and cold gave the same answers (they must), and how many answers
// drafting changed. Make a Qwen3-0.6B-shaped model with
//   make-test-models random qwen3-0.6b-random.gguf --size 0.6b
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/filler.h"
#include "shared/engine/llama/llama_chat_model.h"
#include "tests/support/engine_options.h"

using namespace sidecar;

namespace {

const bench::Filler FILLER("filler_words");

std::string _text_option(int argc, char** argv, const char* name) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) {
      std::FILE* f = std::fopen(argv[i + 1], "rb");
      if (f == nullptr) {
        std::fprintf(stderr, "engine_bench: cannot read %s\n", argv[i + 1]);
        std::exit(2);
      }
      std::string text;
      char buf[65536];
      size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
      return text;
    }
  }
  return "";
}

int _option(int argc, char** argv, const char* name, int fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: engine_bench MODEL.gguf [--requests N] [--system-tokens N] [--user-tokens N] "
                 "[--max-tokens N]\n");
    return 2;
  }
  const int requests = _option(argc, argv, "--requests", 10);
  const int system_tokens = _option(argc, argv, "--system-tokens", 1500);
  const int user_tokens = _option(argc, argv, "--user-tokens", 500);
  const int max_tokens = _option(argc, argv, "--max-tokens", 32);

  LlamaOptions cold_options = testsupport::engine_options();
  cold_options.prefix_reuse = false;
  LlamaOptions plain_options = testsupport::engine_options();
  plain_options.draft = false;
  auto warm = LlamaChatModel::load(argv[1], std::nullopt, testsupport::engine_options());
  auto cold = LlamaChatModel::load(argv[1], std::nullopt, cold_options);
  auto plain = LlamaChatModel::load(argv[1], std::nullopt, plain_options);
  std::printf("threads: %d, micro-batch: %d tokens\n\n", warm->threads(), MICRO_BATCH);

  // Settle allocations and graphs once on each, with an unrelated prompt.
  const std::vector<ChatMessage> settle = bench::warm_up_messages(FILLER);
  warm->complete(settle, JsonValue(8), 0.0, {});
  cold->complete(settle, JsonValue(8), 0.0, {});
  plain->complete(settle, JsonValue(8), 0.0, {});

  const std::string system_file = _text_option(argc, argv, "--system-file");
  const std::string user_file = _text_option(argc, argv, "--user-file");
  const std::string system =
      system_file.empty() ? FILLER.of_tokens(*warm, static_cast<size_t>(system_tokens), 1) : system_file;
  std::vector<std::string> users;
  for (int r = 0; r < requests; ++r) {
    users.push_back(user_file.empty()
                        ? FILLER.of_tokens(*warm, static_cast<size_t>(user_tokens), 1000 + static_cast<unsigned>(r))
                        : user_file);
  }
  double draft_generation = 0, plain_generation = 0;
  std::printf(
      "| request | prompt tokens | reused | evaluated | with reuse s | without reuse s | prompt s with / without |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  double warm_total = 0, cold_total = 0, cold_prompt_tokens = 0, cold_prompt_seconds = 0;
  double generated = 0, generation_seconds = 0, warm_evaluated = 0;
  int same = 0, same_without_drafts = 0;
  double plain_total = 0;
  int64_t drafted = 0, accepted = 0;
  std::vector<ChatMessage> last;
  for (int r = 0; r < requests; ++r) {
    const std::vector<ChatMessage> messages = {ChatMessage{"system", JsonValue(system)},
                                               ChatMessage{"user", JsonValue(users[static_cast<size_t>(r)])}};
    auto t0 = std::chrono::steady_clock::now();
    const ChatCompletion a = warm->complete(messages, JsonValue(max_tokens), 0.0, {});
    auto t1 = std::chrono::steady_clock::now();
    const LlamaStats warm_stats = warm->last_stats();
    const ChatCompletion b = cold->complete(messages, JsonValue(max_tokens), 0.0, {});
    auto t2 = std::chrono::steady_clock::now();
    const LlamaStats cold_stats = cold->last_stats();
    const ChatCompletion c = plain->complete(messages, JsonValue(max_tokens), 0.0, {});
    auto t3 = std::chrono::steady_clock::now();
    draft_generation += warm_stats.generation_seconds;
    plain_generation += plain->last_stats().generation_seconds;
    drafted += warm_stats.drafted_tokens;
    accepted += warm_stats.accepted_tokens;
    same_without_drafts += a.content == c.content;
    if (r > 0) plain_total += std::chrono::duration<double>(t3 - t2).count();
    last = messages;
    const double warm_seconds = std::chrono::duration<double>(t1 - t0).count();
    const double cold_seconds = std::chrono::duration<double>(t2 - t1).count();
    std::printf("| %d | %lld | %lld | %lld | %.2f | %.2f | %.2f / %.2f |\n", r + 1,
                static_cast<long long>(a.prompt_tokens), static_cast<long long>(warm_stats.reused_tokens),
                static_cast<long long>(warm_stats.evaluated_tokens), warm_seconds, cold_seconds,
                warm_stats.prompt_seconds, cold_stats.prompt_seconds);
    if (r > 0) {
      warm_total += warm_seconds;
      cold_total += cold_seconds;
      warm_evaluated += static_cast<double>(warm_stats.evaluated_tokens);
    }
    cold_prompt_tokens += static_cast<double>(cold_stats.evaluated_tokens);
    cold_prompt_seconds += cold_stats.prompt_seconds;
    generated += static_cast<double>(b.completion_tokens - 1);
    generation_seconds += cold_stats.generation_seconds;
    same += a.content == b.content && warm_stats.logits_digest == cold_stats.logits_digest;
  }
  // An identical repeat of the last request (a retry).
  auto t0 = std::chrono::steady_clock::now();
  const ChatCompletion repeat = warm->complete(last, JsonValue(max_tokens), 0.0, {});
  const double repeat_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("\nidentical repeat: %.2f s, %lld prompt tokens evaluated, %lld tokens generated\n", repeat_seconds,
              static_cast<long long>(warm->last_stats().evaluated_tokens),
              static_cast<long long>(repeat.completion_tokens));
  const double pp = cold_prompt_tokens / cold_prompt_seconds;
  const double tg = generated / generation_seconds;
  std::printf("\nrequests 2..%d, mean seconds per request: with reuse %.3f, without %.3f (%.2fx)\n", requests,
              warm_total / (requests - 1), cold_total / (requests - 1), cold_total / warm_total);
  std::printf("engine rates (without reuse): prompt %.1f tokens/s, generation %.1f tokens/s\n", pp, tg);
  std::printf("requests 2..%d evaluated %.0f prompt tokens each with reuse, %.0f without\n", requests,
              warm_evaluated / (requests - 1), cold_prompt_tokens / requests);
  std::printf("answers and logits equal with and without reuse: %d of %d requests\n", same, requests);
  std::printf("without drafting: %.3f s per request (requests 2..%d); answers equal to drafted ones: %d of %d; "
              "drafted tokens accepted: %lld of %lld\n",
              plain_total / (requests - 1), requests, same_without_drafts, requests, static_cast<long long>(accepted),
              static_cast<long long>(drafted));
  std::printf("generation seconds over all requests: with drafting %.2f, without %.2f (%.2fx)\n", draft_generation,
              plain_generation, plain_generation / draft_generation);
  return same == requests ? 0 : 1;
}
