// Random weights: the generator, and Qwen3-family layers of random weights that give a
// scripted model or a benchmark model the cost of a real one.
#include <cmath>

#include "test_models.h"

namespace test_models {

// Produces repeatable uniform noise and builds the tensors of one transformer layer from it. The
// layers share the state of one Noise, so the order of the calls decides which weights a matrix
// gets.
void Noise::fill(std::vector<float>& values, float stddev) {
  // A uniform spread of width w has standard deviation w / sqrt(12), hence 2 * sqrt(3): stddev
  // 0.02 gives values within about 0.0346 of zero.
  const float scale = stddev * std::sqrt(3.0f) * 2.0f;
  // The top 24 bits fit a float exactly, so the quotient stays below 1.
  for (float& v : values) v = (static_cast<float>(next() >> 40) / static_cast<float>(1 << 24) - 0.5f) * scale;
}

uint64_t Noise::next() {  // splitmix64
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void add_random_layer(GgufWriter& writer, Noise& noise, const RandomShape& shape, int64_t l, bool silent) {
  std::vector<float> values;
  auto random = [&](const std::string& name, int64_t in, int64_t out, bool zero) {
    values.assign(static_cast<size_t>(in * out), 0.0f);
    // A zeroed matrix draws no noise, so silent also shifts the numbers that later matrices get.
    if (!zero) noise.fill(values, 0.02f);
    writer.add_tensor(name, {in, out}, values, GGML_TYPE_F16);
  };
  auto ones = [&](const std::string& name, int64_t n) {
    writer.add_tensor(name, {n}, std::vector<float>(static_cast<size_t>(n), 1.0f), GGML_TYPE_F32);
  };
  const int64_t q_dim = shape.n_head * shape.head_dim, kv_dim = shape.n_head_kv * shape.head_dim;
  const std::string b = "blk." + std::to_string(l) + ".";
  ones(b + "attn_norm.weight", shape.n_embd);
  random(b + "attn_q.weight", shape.n_embd, q_dim, false);
  random(b + "attn_k.weight", shape.n_embd, kv_dim, false);
  random(b + "attn_v.weight", shape.n_embd, kv_dim, false);
  // Zero here and in ffn_down makes both residual additions zero, so a silent layer passes its
  // input on unchanged.
  random(b + "attn_output.weight", q_dim, shape.n_embd, silent);
  ones(b + "attn_q_norm.weight", shape.head_dim);
  ones(b + "attn_k_norm.weight", shape.head_dim);
  ones(b + "ffn_norm.weight", shape.n_embd);
  random(b + "ffn_gate.weight", shape.n_embd, shape.n_ff, false);
  random(b + "ffn_up.weight", shape.n_embd, shape.n_ff, false);
  random(b + "ffn_down.weight", shape.n_ff, shape.n_embd, silent);
}

}  // namespace test_models
