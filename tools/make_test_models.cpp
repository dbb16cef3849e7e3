// make-test-models: writes the small GGUF models and JPEG images that the tests, the demo
// and the benchmarks run on (no model weights can be downloaded where they run).
//
//   make-test-models text OUT.gguf (--answer TEXT | --answer-file FILE) [--endless] [--type f16|q4_k_m]
//                    [--size tiny|0.6b]
//       a qwen3 model with the real Qwen tokenizer and Qwen3 chat template whose greedy
//       answer to any chat prompt is TEXT (endless: TEXT repeated without end); q4_k_m
//       quantizes it the way real model files are, and checks the answer survives.
//       tiny (the default): one layer as narrow as the answer allows. 0.6b: the exact shape of
//       Qwen3-0.6B, always Q4_K_M, so that it costs what the real model costs: the scripted
//       layer first, then 27 layers of random weights whose attention and feed-forward outputs
//       are zero (all their work done, nothing added to the answer)
//   make-test-models vision OUTDIR (--answer TEXT | --answer-file FILE) [--endless] [--type f16|q4_k_m]
//                    [--position-embd-type f32|f16] [--size tiny|real]
//       OUTDIR/qwen3vl-test.gguf and OUTDIR/mmproj-qwen3vl-test.gguf: the same for a
//       qwen3vl language model, with a tiny qwen3vl_merger image projector; its position
//       embedding in F16 makes a projector llama.cpp cannot run, which the sidecar refuses.
//       real: OUTDIR/qwen3vl-real.gguf and OUTDIR/mmproj-qwen3vl-real.gguf instead, a projector
//       of the real Qwen3-VL-8B image encoder's shape (random weights, F16) and a language model
//       of the Qwen3-0.6B shape, always Q4_K_M, taking three deepstack levels (one to two
//       minutes to write on 2 cores)
//   make-test-models jpeg OUT.jpg WIDTH HEIGHT [QUALITY] [--seed N]
//       a JPEG image with a colour gradient; another seed gives another image of the same size
//   make-test-models random OUT.gguf [--size small|0.6b] [--type q4_k_m|f16]
//       a random-weight model of the Qwen3 family (0.6b: the exact Qwen3-0.6B shape),
//       quantized to Q4_K_M (or left in F16); for benchmarks and batch-invariance tests only
//
// Exit status 0 on success, 1 on failure (message on stderr), 2 on a usage error.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>

#include "ggml-backend.h"
#include "llama.h"
#include "test_models.h"

using namespace test_models;

namespace {

const char* USAGE =
    "usage: make-test-models text OUT.gguf (--answer TEXT | --answer-file FILE) [--endless] [--type f16|q4_k_m]\n"
    "                        [--size tiny|0.6b]\n"
    "       make-test-models vision OUTDIR (--answer TEXT | --answer-file FILE) [--endless] [--type f16|q4_k_m]\n"
    "                        [--position-embd-type f32|f16] [--size tiny|real]\n"
    "       make-test-models jpeg OUT.jpg WIDTH HEIGHT [QUALITY] [--seed N]\n"
    "       make-test-models random OUT.gguf [--size small|0.6b] [--type q4_k_m|f16]\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void write_random_model(const std::string& path, const std::string& size, const std::string& type) {
  if (type != "q4_k_m" && type != "f16") throw UsageError("unknown type " + type);
  RandomShape shape;
  if (size == "0.6b") {
    shape = QWEN3_0_6B;
  } else if (size == "small") {
    shape = {256, 4, 4, 2, 64, 768};
  } else {
    throw UsageError("unknown size " + size);
  }
  GgufWriter writer;
  gguf_context* kv = writer.kv();
  gguf_set_val_str(kv, "general.architecture", "qwen3");
  gguf_set_val_str(kv, "general.name", ("random-qwen3-" + size).c_str());
  gguf_set_val_u32(kv, "general.file_type", 1);
  gguf_set_val_u32(kv, "qwen3.context_length", 40960);
  gguf_set_val_u32(kv, "qwen3.embedding_length", static_cast<uint32_t>(shape.n_embd));
  gguf_set_val_u32(kv, "qwen3.block_count", static_cast<uint32_t>(shape.n_layer));
  gguf_set_val_u32(kv, "qwen3.feed_forward_length", static_cast<uint32_t>(shape.n_ff));
  gguf_set_val_u32(kv, "qwen3.attention.head_count", static_cast<uint32_t>(shape.n_head));
  gguf_set_val_u32(kv, "qwen3.attention.head_count_kv", static_cast<uint32_t>(shape.n_head_kv));
  gguf_set_val_u32(kv, "qwen3.attention.key_length", static_cast<uint32_t>(shape.head_dim));
  gguf_set_val_u32(kv, "qwen3.attention.value_length", static_cast<uint32_t>(shape.head_dim));
  gguf_set_val_f32(kv, "qwen3.rope.freq_base", 1000000.0f);
  gguf_set_val_f32(kv, "qwen3.attention.layer_norm_rms_epsilon", 1e-6f);
  set_qwen_tokenizer(kv);
  const int64_t n_vocab = QWEN_VOCAB_SIZE;

  Noise noise(20240601);
  std::vector<float> values(static_cast<size_t>(shape.n_embd * n_vocab));
  noise.fill(values, 0.02f);
  writer.add_tensor("token_embd.weight", {shape.n_embd, n_vocab}, values, GGML_TYPE_F16);  // tied, as in Qwen3-0.6B
  writer.add_tensor("output_norm.weight", {shape.n_embd}, std::vector<float>(shape.n_embd, 1.0f), GGML_TYPE_F32);
  for (int64_t l = 0; l < shape.n_layer; ++l) add_random_layer(writer, noise, shape, l, false);
  writer.write(path);
  if (type == "q4_k_m") quantize_q4_k_m(path);
}

// The options of the scripted models: the answer, --endless, --type (f16, the default, or
// q4_k_m), which quantized tells, and where size is given, --size (tiny, the default, or 0.6b,
// which is always q4_k_m).
std::string answer_option(const std::vector<std::string>& args, size_t from, bool& endless, bool& quantized,
                          std::string* size = nullptr) {
  std::optional<std::string> answer, type;
  endless = false;
  for (size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--endless") {
      endless = true;
    } else if (args[i] == "--type" && i + 1 < args.size()) {
      type = args[++i];
      if (type != "q4_k_m" && type != "f16") throw UsageError("unknown type " + *type);
    } else if (size != nullptr && args[i] == "--size" && i + 1 < args.size()) {
      *size = args[++i];
      if (*size != "tiny" && *size != "0.6b") throw UsageError("unknown size " + *size);
    } else if (args[i] == "--answer" && i + 1 < args.size()) {
      answer = args[++i];
    } else if (args[i] == "--answer-file" && i + 1 < args.size()) {
      answer = read_file(args[++i]);
    } else {
      throw UsageError("unexpected argument " + args[i]);
    }
  }
  if (!answer) throw UsageError("--answer or --answer-file is required");
  if (size != nullptr && *size == "0.6b") {
    if (type == "f16") throw UsageError("--size 0.6b is always q4_k_m");
    type = "q4_k_m";
  }
  quantized = type == "q4_k_m";
  return *answer;
}

int parse_int(const std::string& text, const char* what) {
  try {
    size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value > 0) return value;
  } catch (const std::exception&) {
  }
  throw UsageError(std::string(what) + " must be a positive integer");
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("no command");
  const std::string& command = args[0];
  if (command == "text" && args.size() >= 2) {
    bool endless = false, quantized = false;
    std::string size = "tiny";
    const std::string answer = answer_option(args, 2, endless, quantized, &size);
    const bool full = size == "0.6b";
    GgufWriter writer;
    gguf_set_val_str(writer.kv(), "general.architecture", "qwen3");
    gguf_set_val_str(writer.kv(), "general.name", full ? "scripted-qwen3-0.6b" : "scripted-qwen3");
    set_qwen_tokenizer(writer.kv());
    if (full) {
      add_scripted_model(writer, "qwen3", answer, endless, qwen3_0_6b_shape());
      Noise noise(20240601);
      for (int64_t l = 1; l < QWEN3_0_6B.n_layer; ++l) add_random_layer(writer, noise, QWEN3_0_6B, l, true);
    } else {
      add_scripted_model(writer, "qwen3", answer, endless, {.width_multiple = quantized ? 256 : 64});
    }
    writer.write(args[1]);
    try {
      if (quantized) quantize_q4_k_m(args[1]);
      verify_text_model(args[1], answer, endless);
    } catch (...) {
      std::filesystem::remove(args[1]);
      throw;
    }
    return 0;
  }
  if (command == "vision" && args.size() >= 2) {
    // --position-embd-type and --size are the vision command's own; the rest are the scripted
    // model's
    std::vector<std::string> rest;
    ggml_type position_embd_type = GGML_TYPE_F32;
    VisionSize size = VisionSize::TINY;
    bool f16_asked = false;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i >= 2 && args[i] == "--position-embd-type" && i + 1 < args.size()) {
        const std::string type = args[++i];
        if (type != "f32" && type != "f16") throw UsageError("unknown position embedding type " + type);
        position_embd_type = type == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
      } else if (i >= 2 && args[i] == "--size" && i + 1 < args.size()) {
        const std::string name = args[++i];
        if (name != "tiny" && name != "real") throw UsageError("unknown size " + name);
        size = name == "real" ? VisionSize::REAL : VisionSize::TINY;
      } else {
        if (i >= 3 && args[i - 1] == "--type" && args[i] == "f16") f16_asked = true;
        rest.push_back(args[i]);
      }
    }
    bool endless = false, quantized = false;
    const std::string answer = answer_option(rest, 2, endless, quantized);
    const bool real = size == VisionSize::REAL;
    if (real && f16_asked) throw UsageError("--size real is always q4_k_m");
    const std::string stem = real ? "qwen3vl-real.gguf" : "qwen3vl-test.gguf";
    std::filesystem::create_directories(args[1]);
    write_vision_models(args[1] + "/" + stem, args[1] + "/mmproj-" + stem, answer, endless, quantized || real,
                        position_embd_type, size);
    return 0;
  }
  if (command == "jpeg" && args.size() >= 4) {
    std::vector<std::string> positional;
    int seed = 0;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--seed" && i + 1 < args.size()) {
        const std::string text = args[++i];
        try {
          seed = text == "0" ? 0 : parse_int(text, "--seed");
        } catch (const UsageError&) {
          throw UsageError("--seed must be a whole number of 0 or more");
        }
      } else {
        positional.push_back(args[i]);
      }
    }
    if (positional.size() != 3 && positional.size() != 4) throw UsageError("jpeg takes OUT.jpg WIDTH HEIGHT [QUALITY]");
    const int quality = positional.size() == 4 ? parse_int(positional[3], "QUALITY") : 90;
    write_jpeg(positional[0], parse_int(positional[1], "WIDTH"), parse_int(positional[2], "HEIGHT"),
               std::min(quality, 100), seed);
    return 0;
  }
  if (command == "random" && args.size() >= 2) {
    std::string size = "small", type = "q4_k_m";
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--size" && i + 1 < args.size()) {
        size = args[++i];
      } else if (args[i] == "--type" && i + 1 < args.size()) {
        type = args[++i];
      } else {
        throw UsageError("unexpected argument " + args[i]);
      }
    }
    write_random_model(args[1], size, type);
    return 0;
  }
  throw UsageError("unknown command or missing arguments");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
#if defined(GGML_BACKEND_DL)
  ggml_backend_load_all();  // the CPU back-end modules beside the tool
#endif
  try {
    return run(args);
  } catch (const UsageError& e) {
    std::cerr << "make-test-models: " << e.what() << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "make-test-models: " << e.what() << "\n";
    return 1;
  }
}
