// Pieces shared by the parts of make-test-models: GGUF writing with the real Qwen tokenizer,
// and the scripted 4-gram language model.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace test_models {

// A failure that ends the tool with a message on stderr and exit status 1.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The Qwen tokens that the tools emit around prompts and answers.
inline constexpr int32_t TOKEN_ENDOFTEXT = 151643;
inline constexpr int32_t TOKEN_IM_START = 151644;
inline constexpr int32_t TOKEN_IM_END = 151645;
inline constexpr int64_t QWEN_VOCAB_SIZE = 151936;

std::string read_file(const std::string& path);

// A GGUF file being built: key/values plus tensors whose data it owns.
class GgufWriter {
 public:
  GgufWriter();
  ~GgufWriter();
  GgufWriter(const GgufWriter&) = delete;
  GgufWriter& operator=(const GgufWriter&) = delete;

  gguf_context* kv() { return gguf_; }
  // Adds a tensor of ne[0] x ne[1] (x ne[2] x ne[3]) values given as floats, stored as type
  // (F32 or F16).
  void add_tensor(const std::string& name, std::vector<int64_t> ne, const std::vector<float>& values, ggml_type type);
  // Writes everything (or with only_meta, the key/values and tensor infos alone).
  void write(const std::string& path, bool only_meta = false);

 private:
  gguf_context* gguf_;
  ggml_context* ggml_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> data_;
};

// Copies the tokenizer of the llama.cpp tree's Qwen2 vocabulary into a model, with the added
// tokens of the Qwen3 family in the padding slots, <|im_end|> as end of sequence and Qwen3's
// chat template.
void set_qwen_tokenizer(gguf_context* dst);

// Token ids of text under the tokenizer written by set_qwen_tokenizer (parse_special reads
// control-token text as the control tokens).
std::vector<int32_t> tokenize(const std::string& text, bool parse_special);

// The shape of a scripted model. A zero width is fitted to the answer: the embedding and
// feed-forward widths as multiples of width_multiple (256 lets Q4_K quantize the matrices that
// read the residual stream; n_embd_min bounds the embedding width from below, as the vision
// model's projector needs), the heads as two of the smallest head_dim that holds a block.
// Fixed widths must hold the answer (a ToolError says when they do not).
struct ScriptedShape {
  int64_t n_embd = 0, n_ff = 0, n_head = 0, n_head_kv = 0, head_dim = 0;
  int64_t n_embd_min = 0;
  int64_t width_multiple = 64;
  int64_t n_layer = 1;  // the block count written; layers after the first are the caller's to add
  bool tied = false;    // the token embedding doubles as the output matrix
};

// Qwen3-0.6B: 28 layers, n_embd 1024, 16 query and 8 KV heads of 128, n_ff 3072, tied
// embeddings.
inline ScriptedShape qwen3_0_6b_shape() {
  return {.n_embd = 1024, .n_ff = 3072, .n_head = 16, .n_head_kv = 8, .head_dim = 128, .n_layer = 28, .tied = true};
}

// The shape of the layers of a random-weight Qwen3-family model.
struct RandomShape {
  int64_t n_embd, n_layer, n_head, n_head_kv, head_dim, n_ff;
};
inline constexpr RandomShape QWEN3_0_6B = {1024, 28, 16, 8, 128, 3072};

// Uniform values of the given standard deviation from a fast generator (splitmix64).
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed) {}
  void fill(std::vector<float>& values, float stddev);

 private:
  uint64_t next();
  uint64_t state_;
};

// Adds layer l of random weights (norm weights of one) under the Qwen3 tensor names, which
// qwen3vl shares. silent: attn_output and ffn_down are zero, so the layer computes all it
// would but adds nothing to the residual stream.
void add_random_layer(GgufWriter& writer, Noise& noise, const RandomShape& shape, int64_t l, bool silent);

// The scripted language model: a transformer layer whose greedy answer to any ChatML prompt
// is `answer` (endless: the answer repeated without end). Adds the token embedding, output and
// first-layer weights to the writer under the architecture's keys prefix `arch` ("qwen3" or
// "qwen3vl"), along with every hyperparameter key except the architecture name. Any further
// layers must add nothing to the residual stream for the answer to hold.
struct ScriptedModel {
  int64_t n_embd = 0;
  int64_t head_dim = 0;
};
ScriptedModel add_scripted_model(GgufWriter& writer, const std::string& arch, const std::string& answer, bool endless,
                                 const ScriptedShape& shape);

// Rewrites the model file at path in place, quantized to Q4_K_M by llama.cpp's quantizer
// (matrices whose rows do not fit Q4_K get its usual fallback types).
void quantize_q4_k_m(const std::string& path);

// Loads the model and checks that greedy decoding of a short ChatML prompt gives `answer`
// (the first `check_tokens` tokens of an endless answer). Throws ToolError otherwise.
void verify_text_model(const std::string& model_path, const std::string& answer, bool endless);

// The sizes of the vision pair. TINY: a language model as narrow as the answer allows and a
// one-layer projector 32 wide. REAL: a projector of the real Qwen3-VL-8B image encoder's
// shape with random weights, and a language model of the Qwen3-0.6B shape (always Q4_K_M)
// taking three deepstack levels as Qwen3-VL-8B does; for benchmarks of what the encoder costs.
enum class VisionSize { TINY, REAL };

// The vision model pair: a qwen3vl language model (quantized to Q4_K_M when asked) and its
// qwen3vl_merger projector, whose position embedding is stored as position_embd_type (F32 as
// llama.cpp needs it; F16 writes a projector the sidecar must refuse to load).
void write_vision_models(const std::string& model_path, const std::string& mmproj_path, const std::string& answer,
                         bool endless, bool quantized, ggml_type position_embd_type = GGML_TYPE_F32,
                         VisionSize size = VisionSize::TINY);

// A JPEG image of width x height with a colour gradient under a checkerboard; another seed
// shifts the checkerboard and the colours (seed 0: the image of earlier versions).
void write_jpeg(const std::string& path, int width, int height, int quality, int seed = 0);

}  // namespace test_models
