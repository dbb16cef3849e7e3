// GGUF writing, the Qwen tokenizer, and the scripted 4-gram language model.
//
// The scripted model answers one text, chosen when it is written, to any ChatML prompt,
// with greedy sampling. One transformer layer holds a table of 4-grams:
// - The residual stream has one constant dimension (1 in every token embedding), three
//   blocks of K+1 dimensions (the K tokens of the script plus one for any other token):
//   the current token, the token before it, the token before that, and a block of K for
//   the code of the next token (always a scripted one). Dimensions past these stay zero.
// - A look-back of h (h = 1, 2) tokens is an attention head whose query is the constant
//   dimension turned into a vector whose rotary pairs stand at angle -h*theta_i, its key
//   the same dimension at angle 0, both RMS-normed with weight 4. After RoPE the score of
//   a key d positions back is proportional to sum_i cos((d - h) theta_i); with the rotary
//   frequencies spread over 0.5..1 radian its peak at d = h beats every other distance in
//   the context by a wide margin, so the softmax takes the value of that one token. The
//   value copies the current-token block; the output projection writes look-back 1 into
//   the previous-token block and look-back 2 into the block before it. A block wider than
//   a head is copied in head-wide slices, one head per slice and look-back: look-back h of
//   slice s is query head 2s + h - 1, and with two query heads per KV head (grouped-query
//   attention) both look-backs of a slice share one KV head, whose value is the slice.
//   Heads past these are zero.
// - The feed-forward layer has one unit per transition (t-2, t-1, t) -> next: its gate
//   reads the three one-hots with weight 4 each and the constant with -10, so only a unit
//   whose three tokens all match opens (SiLU(2) against SiLU(-2) for two matches); it
//   writes into the code dimension of its next token. Units past these are zero.
// - The output reads each scripted token's code dimension with weight 5; <|im_end|> also
//   reads the constant dimension with weight 0.5, so when no transition fires the answer
//   ends. With tied embeddings (the output matrix is the token embedding) a scripted
//   token's embedding also holds 0.1 in its own code dimension, output_norm's weight reads
//   only the code block (weight 50), and one always-open feed-forward unit writes a standing
//   0.5 into the code of <|im_end|>.
// The chain is the prompt's last three tokens ("<|im_start|>", "assistant", "\n"; or those of
// the empty thinking block that Qwen3's template adds after them with thinking off), the
// answer's own tokens, then <|im_end|> (or, for an endless answer, its first tokens again).
// The layer fits the widths to the answer, or takes a real model's widths (Qwen3-0.6B) and
// leaves the rest of them zero; later layers that add nothing to the residual stream keep
// the answer.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "llama.h"
#include "test_models.h"

namespace test_models {

namespace {

const char* QWEN_VOCAB = LLAMA_SOURCE_DIR "/models/ggml-vocab-qwen2.gguf";
const char* QWEN3_TEMPLATE = LLAMA_SOURCE_DIR "/models/templates/Qwen-Qwen3-0.6B.jinja";

// The added tokens of Qwen3 (and Qwen3-VL) that the Qwen2 vocabulary file holds as padding.
struct AddedToken {
  int32_t id;
  const char* text;
  bool control;  // special in the original tokenizer: never read from plain text
};
const AddedToken QWEN3_ADDED[] = {
    {151646, "<|object_ref_start|>", true},
    {151647, "<|object_ref_end|>", true},
    {151648, "<|box_start|>", true},
    {151649, "<|box_end|>", true},
    {151650, "<|quad_start|>", true},
    {151651, "<|quad_end|>", true},
    {151652, "<|vision_start|>", true},
    {151653, "<|vision_end|>", true},
    {151654, "<|vision_pad|>", true},
    {151655, "<|image_pad|>", true},
    {151656, "<|video_pad|>", true},
    {151657, "<tool_call>", false},
    {151658, "</tool_call>", false},
    {151659, "<|fim_prefix|>", false},
    {151660, "<|fim_middle|>", false},
    {151661, "<|fim_suffix|>", false},
    {151662, "<|fim_pad|>", false},
    {151663, "<|repo_name|>", false},
    {151664, "<|file_sep|>", false},
    {151665, "<tool_response>", false},
    {151666, "</tool_response>", false},
    {151667, "<think>", false},
    {151668, "</think>", false},
};
constexpr int32_t TOKEN_TYPE_CONTROL = 3;
constexpr int32_t TOKEN_TYPE_USER_DEFINED = 4;

void _silent(ggml_log_level, const char*, void*) {}

llama_model* _vocab_model() {
  static llama_model* model = [] {
    llama_log_set(_silent, nullptr);
    llama_backend_init();
    GgufWriter writer;
    gguf_context* kv = writer.kv();
    gguf_set_val_str(kv, "general.architecture", "qwen3");
    gguf_set_val_u32(kv, "qwen3.block_count", 1);
    gguf_set_val_u32(kv, "qwen3.context_length", 4096);
    gguf_set_val_u32(kv, "qwen3.embedding_length", 64);
    gguf_set_val_u32(kv, "qwen3.feed_forward_length", 64);
    gguf_set_val_u32(kv, "qwen3.attention.head_count", 1);
    gguf_set_val_u32(kv, "qwen3.attention.head_count_kv", 1);
    gguf_set_val_f32(kv, "qwen3.attention.layer_norm_rms_epsilon", 1e-6f);
    set_qwen_tokenizer(kv);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("make-test-models-vocab-" + std::to_string(::getpid()) + ".gguf"))
            .string();
    writer.write(path, true);
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    llama_model* loaded = llama_model_load_from_file(path.c_str(), params);
    std::filesystem::remove(path);
    if (loaded == nullptr) throw ToolError("the Qwen tokenizer could not be loaded from " + std::string(QWEN_VOCAB));
    return loaded;
  }();
  return model;
}

std::string _token_text(llama_token token) {
  const llama_vocab* vocab = llama_model_get_vocab(_vocab_model());
  char buf[256];
  const int n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, true);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string _quoted(llama_token token) { return "\"" + _token_text(token) + "\""; }

int64_t _round_up(int64_t value, int64_t to) { return (value + to - 1) / to * to; }

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

GgufWriter::GgufWriter() {
  gguf_ = gguf_init_empty();
  ggml_init_params params = {4096 * ggml_tensor_overhead(), nullptr, true};
  ggml_ = ggml_init(params);
}

GgufWriter::~GgufWriter() {
  gguf_free(gguf_);
  ggml_free(ggml_);
}

void GgufWriter::add_tensor(const std::string& name, std::vector<int64_t> ne, const std::vector<float>& values,
                            ggml_type type) {
  ne.resize(4, 1);
  ggml_tensor* tensor = ggml_new_tensor_4d(ggml_, type, ne[0], ne[1], ne[2], ne[3]);
  ggml_set_name(tensor, name.c_str());
  const int64_t count = ggml_nelements(tensor);
  if (static_cast<int64_t>(values.size()) != count) {
    throw ToolError("tensor " + name + " has " + std::to_string(values.size()) + " values, needs " +
                    std::to_string(count));
  }
  auto data = std::make_unique<std::vector<uint8_t>>(ggml_nbytes(tensor));
  if (type == GGML_TYPE_F32) {
    std::memcpy(data->data(), values.data(), data->size());
  } else if (type == GGML_TYPE_F16) {
    ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(data->data()), count);
  } else {
    throw ToolError("unsupported tensor type for " + name);
  }
  gguf_add_tensor(gguf_, tensor);
  gguf_set_tensor_data(gguf_, name.c_str(), data->data());
  data_.push_back(std::move(data));
}

void GgufWriter::write(const std::string& path, bool only_meta) {
  // Written next to the target and renamed, so a reader never sees half a file.
  const std::string partial = path + ".partial-" + std::to_string(::getpid());
  if (!gguf_write_to_file(gguf_, partial.c_str(), only_meta)) {
    std::filesystem::remove(partial);
    throw ToolError("cannot write " + path);
  }
  std::filesystem::rename(partial, path);
}

void set_qwen_tokenizer(gguf_context* dst) {
  gguf_init_params params = {true, nullptr};
  gguf_context* src = gguf_init_from_file(QWEN_VOCAB, params);
  if (src == nullptr) throw ToolError(std::string("cannot read the Qwen vocabulary ") + QWEN_VOCAB);
  for (int64_t i = 0; i < gguf_get_n_kv(src); ++i) {
    const std::string key = gguf_get_key(src, i);
    if (key.rfind("tokenizer.", 0) != 0 || key == "tokenizer.chat_template") continue;
    switch (gguf_get_kv_type(src, i)) {
      case GGUF_TYPE_STRING:
        gguf_set_val_str(dst, key.c_str(), gguf_get_val_str(src, i));
        break;
      case GGUF_TYPE_UINT32:
        gguf_set_val_u32(dst, key.c_str(), gguf_get_val_u32(src, i));
        break;
      case GGUF_TYPE_INT32:
        gguf_set_val_i32(dst, key.c_str(), gguf_get_val_i32(src, i));
        break;
      case GGUF_TYPE_BOOL:
        gguf_set_val_bool(dst, key.c_str(), gguf_get_val_bool(src, i));
        break;
      case GGUF_TYPE_ARRAY: {
        const size_t n = gguf_get_arr_n(src, i);
        const gguf_type type = gguf_get_arr_type(src, i);
        if (type == GGUF_TYPE_STRING) {
          std::vector<std::string> values(n);
          for (size_t j = 0; j < n; ++j) values[j] = gguf_get_arr_str(src, i, j);
          if (key == "tokenizer.ggml.tokens") {
            for (const AddedToken& added : QWEN3_ADDED) values.at(static_cast<size_t>(added.id)) = added.text;
          }
          std::vector<const char*> pointers;
          for (const std::string& value : values) pointers.push_back(value.c_str());
          gguf_set_arr_str(dst, key.c_str(), pointers.data(), pointers.size());
        } else if (type == GGUF_TYPE_INT32 && key == "tokenizer.ggml.token_type") {
          const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(src, i));
          std::vector<int32_t> values(data, data + n);
          for (const AddedToken& added : QWEN3_ADDED) {
            values.at(static_cast<size_t>(added.id)) = added.control ? TOKEN_TYPE_CONTROL : TOKEN_TYPE_USER_DEFINED;
          }
          gguf_set_arr_data(dst, key.c_str(), type, values.data(), values.size());
        } else {
          gguf_set_arr_data(dst, key.c_str(), type, gguf_get_arr_data(src, i), n);
        }
        break;
      }
      default:
        gguf_free(src);
        throw ToolError("unexpected tokenizer key type for " + key);
    }
  }
  gguf_free(src);
  gguf_set_val_u32(dst, "tokenizer.ggml.eos_token_id", TOKEN_IM_END);
  gguf_set_val_u32(dst, "tokenizer.ggml.bos_token_id", TOKEN_ENDOFTEXT);
  gguf_set_val_u32(dst, "tokenizer.ggml.padding_token_id", TOKEN_ENDOFTEXT);
  gguf_set_val_bool(dst, "tokenizer.ggml.add_bos_token", false);
  gguf_set_val_str(dst, "tokenizer.chat_template", read_file(QWEN3_TEMPLATE).c_str());
}

std::vector<int32_t> tokenize(const std::string& text, bool parse_special) {
  const llama_vocab* vocab = llama_model_get_vocab(_vocab_model());
  std::vector<llama_token> tokens(text.size() + 8);
  int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                             static_cast<int32_t>(tokens.size()), false, parse_special);
  if (n < 0) throw ToolError("text could not be tokenized");
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

ScriptedModel add_scripted_model(GgufWriter& writer, const std::string& arch, const std::string& answer, bool endless,
                                 const ScriptedShape& shape) {
  const std::vector<int32_t> prefix = tokenize("<|im_start|>assistant\n", true);
  if (prefix.size() != 3) throw ToolError("unexpected tokenization of the assistant header");
  // Qwen3's template with its thinking switch off (enable_thinking false) ends the prompt with an
  // empty thinking block after the header: the script starts from its last three tokens too.
  std::vector<int32_t> no_think = tokenize("<|im_start|>assistant\n<think>\n\n</think>\n\n", true);
  if (no_think.size() < 3) throw ToolError("unexpected tokenization of the empty thinking block");
  no_think.erase(no_think.begin(), no_think.end() - 3);
  const std::vector<int32_t> text = tokenize(answer, false);
  // An answer that opens with an empty thinking block goes on after the block there, as Qwen3
  // does when its prompt holds the block.
  const std::vector<int32_t> think_block = tokenize("<think>\n\n</think>\n\n", false);
  const bool opens_with_block =
      text.size() > think_block.size() && std::equal(think_block.begin(), think_block.end(), text.begin());
  std::vector<std::vector<int32_t>> chains;
  for (const bool after_block : {false, true}) {
    std::vector<int32_t> chain = after_block ? no_think : prefix;
    const bool skip = after_block && opens_with_block;
    chain.insert(chain.end(), text.begin() + (skip ? static_cast<long>(think_block.size()) : 0), text.end());
    if (endless) {
      if (text.size() < 3) throw ToolError("an endless answer needs at least 3 tokens");
      chain.insert(chain.end(), text.begin(), text.begin() + 3);
    } else {
      chain.push_back(TOKEN_IM_END);
    }
    chains.push_back(std::move(chain));
  }

  // The transitions, each key once.
  std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> transitions;
  std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> units;
  for (const std::vector<int32_t>& chain : chains) {
    for (size_t j = 2; j + 1 < chain.size(); ++j) {
      const auto key = std::make_tuple(chain[j - 2], chain[j - 1], chain[j]);
      auto [it, inserted] = transitions.emplace(key, chain[j + 1]);
      if (!inserted && it->second != chain[j + 1]) {
        throw ToolError("the answer cannot be scripted: the tokens " + _quoted(chain[j - 2]) + ", " +
                        _quoted(chain[j - 1]) + ", " + _quoted(chain[j]) + " are followed once by " +
                        _quoted(it->second) + " and once by " + _quoted(chain[j + 1]) +
                        "; change the text around them");
      }
      if (inserted) units.emplace_back(chain[j - 2], chain[j - 1], chain[j], chain[j + 1]);
    }
  }

  std::map<int32_t, int64_t> index;  // scripted token -> its place in each block
  for (const std::vector<int32_t>& chain : chains) {
    for (int32_t token : chain) index.emplace(token, static_cast<int64_t>(index.size()));
  }
  const int64_t k = static_cast<int64_t>(index.size());
  const int64_t block = k + 1;  // the scripted tokens and "any other"
  if (block > 256) {
    throw ToolError("the answer uses " + std::to_string(k) + " distinct tokens; at most 255 can be scripted");
  }
  // The code block needs no "any other" place: the next token is always a scripted one.
  const int64_t width = 1 + 3 * block + k;
  const int64_t head_dim = shape.head_dim > 0 ? shape.head_dim : block <= 64 ? 64 : block <= 128 ? 128 : 256;
  const int64_t half = head_dim / 2;
  const int64_t slices = (block + head_dim - 1) / head_dim;  // head-wide slices of a block
  const int64_t n_head = shape.n_head > 0 ? shape.n_head : 2 * slices;
  const int64_t n_head_kv = shape.n_head_kv > 0 ? shape.n_head_kv : n_head;
  const int64_t group = n_head / n_head_kv;  // query heads per KV head
  if (2 * slices > n_head || n_head % n_head_kv != 0 || group > 2) {
    throw ToolError("the answer uses " + std::to_string(k) + " distinct tokens; too many for " +
                    std::to_string(n_head) + " heads of " + std::to_string(head_dim));
  }
  int64_t n_embd = shape.n_embd;
  if (n_embd == 0) {
    n_embd = _round_up(std::max(width, shape.n_embd_min), shape.width_multiple);
  } else if (width > n_embd) {
    throw ToolError("the answer uses " + std::to_string(k) + " distinct tokens; at most " +
                    std::to_string((n_embd - 4) / 4) + " fit an embedding width of " + std::to_string(n_embd));
  }
  // With tied embeddings one feed-forward unit more gives <|im_end|> its standing score.
  const bool end_unit = shape.tied && !endless;
  const int64_t n_units = static_cast<int64_t>(units.size()) + (end_unit ? 1 : 0);
  int64_t n_ff = shape.n_ff;
  if (n_ff == 0) {
    n_ff = _round_up(std::max<int64_t>(n_units, 1), shape.width_multiple);
  } else if (n_units > n_ff) {
    throw ToolError("the answer has " + std::to_string(units.size()) + " distinct 4-grams; at most " +
                    std::to_string(n_ff - (end_unit ? 1 : 0)) + " can be scripted");
  }
  const int64_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(_vocab_model()));
  const int64_t cur = 1, prev = 1 + block, prev2 = 1 + 2 * block, code = 1 + 3 * block;
  auto slot = [&](int32_t token) {
    auto it = index.find(token);
    return it == index.end() ? k : it->second;
  };
  // Rotary frequencies theta_i = base^(-2i/head_dim) from 1 down to 0.5 radian per position.
  const double freq_base = std::pow(2.0, static_cast<double>(head_dim) / static_cast<double>(head_dim - 2));

  gguf_context* kv = writer.kv();
  const std::string p = arch + ".";
  gguf_set_val_u32(kv, (p + "context_length").c_str(), 40960);
  gguf_set_val_u32(kv, (p + "embedding_length").c_str(), static_cast<uint32_t>(n_embd));
  gguf_set_val_u32(kv, (p + "block_count").c_str(), static_cast<uint32_t>(shape.n_layer));
  gguf_set_val_u32(kv, (p + "feed_forward_length").c_str(), static_cast<uint32_t>(n_ff));
  gguf_set_val_u32(kv, (p + "attention.head_count").c_str(), static_cast<uint32_t>(n_head));
  gguf_set_val_u32(kv, (p + "attention.head_count_kv").c_str(), static_cast<uint32_t>(n_head_kv));
  gguf_set_val_u32(kv, (p + "attention.key_length").c_str(), static_cast<uint32_t>(head_dim));
  gguf_set_val_u32(kv, (p + "attention.value_length").c_str(), static_cast<uint32_t>(head_dim));
  gguf_set_val_f32(kv, (p + "rope.freq_base").c_str(), static_cast<float>(freq_base));
  gguf_set_val_f32(kv, (p + "attention.layer_norm_rms_epsilon").c_str(), 1e-6f);

  // Tied: a scripted token's embedding also holds TIED_CODE in its code dimension, which the
  // output reads through output_norm's weight TIED_READ (zero on every other dimension). The
  // current token's own code then scores TIED_CODE times what the next token's code scores.
  constexpr float TIED_CODE = 0.1f, TIED_READ = 50.0f;
  std::vector<float> embd(static_cast<size_t>(n_embd * n_vocab), 0.0f);
  for (int64_t v = 0; v < n_vocab; ++v) {
    embd[v * n_embd + 0] = 1.0f;
    embd[v * n_embd + cur + slot(static_cast<int32_t>(v))] = 1.0f;
  }
  if (shape.tied) {
    for (const auto& [token, i] : index) embd[token * n_embd + code + i] = TIED_CODE;
  }
  writer.add_tensor("token_embd.weight", {n_embd, n_vocab}, embd, GGML_TYPE_F16);
  embd = std::vector<float>();
  std::vector<float> output_norm(n_embd, 1.0f);
  if (shape.tied) {
    std::fill(output_norm.begin(), output_norm.end(), 0.0f);
    std::fill(output_norm.begin() + code, output_norm.begin() + code + k, TIED_READ);
  } else {
    std::vector<float> output(static_cast<size_t>(n_embd * n_vocab), 0.0f);
    for (const auto& [token, i] : index) output[token * n_embd + code + i] = 5.0f;
    output[TOKEN_IM_END * n_embd + 0] += 0.5f;
    writer.add_tensor("output.weight", {n_embd, n_vocab}, output, GGML_TYPE_F16);
  }
  writer.add_tensor("output_norm.weight", {n_embd}, output_norm, GGML_TYPE_F32);

  // Look-back h of slice s is query head 2s + h - 1; its KV head holds the constant key and
  // the slice's value (with two query heads per KV head, one KV head serves both look-backs).
  const int64_t q_dim = n_head * head_dim, kv_dim = n_head_kv * head_dim;
  std::vector<float> wq(n_embd * q_dim, 0.0f), wk(n_embd * kv_dim, 0.0f), wv(n_embd * kv_dim, 0.0f);
  std::vector<float> wo(q_dim * n_embd, 0.0f);
  // attn_norm leaves the two ones of a token embedding at sqrt(n_embd / 2).
  const float undo_attn_norm = static_cast<float>(1.0 / std::sqrt(static_cast<double>(n_embd) / 2.0));
  for (int64_t s = 0; s < slices; ++s) {
    const int64_t slice_width = std::min(head_dim, block - s * head_dim);
    for (int64_t back = 1; back <= 2; ++back) {
      const int64_t q_head = 2 * s + back - 1, kv_head = q_head / group;
      for (int64_t i = 0; i < half; ++i) {
        const double theta = std::pow(freq_base, -2.0 * static_cast<double>(i) / static_cast<double>(head_dim));
        const double angle = static_cast<double>(back) * theta;
        wq[(q_head * head_dim + i) * n_embd + 0] = static_cast<float>(std::cos(angle));
        wq[(q_head * head_dim + i + half) * n_embd + 0] = static_cast<float>(-std::sin(angle));
        wk[(kv_head * head_dim + i) * n_embd + 0] = 1.0f;
      }
      const int64_t to = back == 1 ? prev : prev2;
      for (int64_t d = 0; d < slice_width; ++d) {
        wv[(kv_head * head_dim + d) * n_embd + cur + s * head_dim + d] = undo_attn_norm;
        wo[(to + s * head_dim + d) * q_dim + q_head * head_dim + d] = 1.0f;
      }
    }
  }
  writer.add_tensor("blk.0.attn_norm.weight", {n_embd}, std::vector<float>(n_embd, 1.0f), GGML_TYPE_F32);
  writer.add_tensor("blk.0.attn_q.weight", {n_embd, q_dim}, wq, GGML_TYPE_F32);
  writer.add_tensor("blk.0.attn_k.weight", {n_embd, kv_dim}, wk, GGML_TYPE_F32);
  writer.add_tensor("blk.0.attn_v.weight", {n_embd, kv_dim}, wv, GGML_TYPE_F32);
  writer.add_tensor("blk.0.attn_output.weight", {q_dim, n_embd}, wo, GGML_TYPE_F32);
  writer.add_tensor("blk.0.attn_q_norm.weight", {head_dim}, std::vector<float>(head_dim, 4.0f), GGML_TYPE_F32);
  writer.add_tensor("blk.0.attn_k_norm.weight", {head_dim}, std::vector<float>(head_dim, 4.0f), GGML_TYPE_F32);

  // ffn_norm leaves the four ones (constant and three one-hots) at sqrt(n_embd / 4).
  const float undo_ffn_norm = static_cast<float>(1.0 / std::sqrt(static_cast<double>(n_embd) / 4.0));
  std::vector<float> gate(n_embd * n_ff, 0.0f), up(n_embd * n_ff, 0.0f), down(n_ff * n_embd, 0.0f);
  for (size_t u = 0; u < units.size(); ++u) {
    const auto& [t2, t1, t0, next] = units[u];
    float* g = &gate[u * n_embd];
    g[prev2 + slot(t2)] = 4.0f;
    g[prev + slot(t1)] = 4.0f;
    g[cur + slot(t0)] = 4.0f;
    g[0] = -10.0f;
    up[u * n_embd + 0] = 1.0f;
    down[(code + slot(next)) * n_ff + static_cast<int64_t>(u)] = 1.0f;
  }
  if (end_unit) {
    // Always open (SiLU(4) = 3.93): <|im_end|> scores 0.5 against a fired unit's SiLU(2) = 1.76.
    const int64_t u = static_cast<int64_t>(units.size());
    gate[u * n_embd + 0] = 4.0f;
    up[u * n_embd + 0] = 1.0f;
    down[(code + slot(TOKEN_IM_END)) * n_ff + u] = static_cast<float>(0.5 / (4.0 / (1.0 + std::exp(-4.0))));
  }
  writer.add_tensor("blk.0.ffn_norm.weight", {n_embd}, std::vector<float>(n_embd, undo_ffn_norm), GGML_TYPE_F32);
  writer.add_tensor("blk.0.ffn_gate.weight", {n_embd, n_ff}, gate, GGML_TYPE_F32);
  writer.add_tensor("blk.0.ffn_up.weight", {n_embd, n_ff}, up, GGML_TYPE_F32);
  writer.add_tensor("blk.0.ffn_down.weight", {n_ff, n_embd}, down, GGML_TYPE_F32);
  return {n_embd, head_dim};
}

void verify_text_model(const std::string& model_path, const std::string& answer, bool endless) {
  _vocab_model();  // back end and logging set up
  llama_model_params model_params = llama_model_default_params();
  llama_model* model = llama_model_load_from_file(model_path.c_str(), model_params);
  if (model == nullptr) throw ToolError("the written model does not load: " + model_path);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = 1024;
  context_params.n_batch = 512;
  llama_context* ctx = llama_init_from_model(model, context_params);
  std::vector<llama_token> prompt;
  for (const char* piece : {"<|im_start|>system\nCheck.<|im_end|>\n<|im_start|>user\n", "Answer the test.",
                            "<|im_end|>\n<|im_start|>assistant\n"}) {
    const auto part = tokenize(piece, piece[0] == '<');
    prompt.insert(prompt.end(), part.begin(), part.end());
  }
  const size_t answer_tokens = tokenize(answer, false).size();
  const size_t limit = endless ? 2 * answer_tokens + 2 : answer_tokens + 1;
  std::string text;
  bool ended = false;
  llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
  llama_token token = 0;
  for (size_t n = 0; n < limit; ++n) {
    if (llama_decode(ctx, batch) != 0) throw ToolError("the written model fails to decode");
    const float* logits = llama_get_logits_ith(ctx, -1);
    token = static_cast<llama_token>(std::max_element(logits, logits + llama_vocab_n_tokens(vocab)) - logits);
    if (llama_vocab_is_eog(vocab, token)) {
      ended = true;
      break;
    }
    char buf[256];
    const int len = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, false);
    if (len > 0) text.append(buf, static_cast<size_t>(len));
    batch = llama_batch_get_one(&token, 1);
  }
  llama_free(ctx);
  llama_model_free(model);
  const bool good = endless ? !ended && text.rfind(answer + answer.substr(0, 1), 0) == 0 : ended && text == answer;
  if (!good) {
    throw ToolError("the written model answers \"" + text + "\"" + (ended ? "" : " without end") +
                    " instead of the script; the answer may be too hard to script");
  }
}

void quantize_q4_k_m(const std::string& path) {
  const std::string source = path + ".f16-" + std::to_string(::getpid());
  std::filesystem::rename(path, source);
  llama_model_quantize_params params = llama_model_quantize_default_params();
  params.ftype = LLAMA_FTYPE_MOSTLY_Q4_K_M;
  params.nthread = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string partial = path + ".partial-" + std::to_string(::getpid());
  const uint32_t result = llama_model_quantize(source.c_str(), partial.c_str(), &params);
  std::filesystem::remove(source);
  if (result != 0) {
    std::filesystem::remove(partial);
    throw ToolError("quantizing " + path + " failed");
  }
  std::filesystem::rename(partial, path);
}

}  // namespace test_models
