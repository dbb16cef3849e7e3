// Model and projector files the engine cannot run, through the real sidecars: each is a damaged
// copy of a generated file (tests/support/gguf_rewrite.h), and each must end as the documented
// load failure: exit status 1, the report line naming the file and the cause, nothing on
// standard output, no signal and no backtrace. The kinds: norm weights, embeddings and matrices
// in types the engine cannot compute with, block counts outside llama.cpp's bound, projector
// keys of another type than clip reads, projector tensors of the wrong shape or type, projectors
// of other families, values the encoder cannot run with, files cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/generated_models.h"
#include "support/gguf_rewrite.h"
#include "support/sidecars.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::GgufEdit;
using testsupport::lines_of;
using testsupport::run_process;
using testsupport::BRAIN;
using testsupport::VISION;

const std::string ANSWER = "{\"action\": \"click\"}";
const std::string MODEL = "qwen3vl-test.gguf";
const std::string PROJECTOR = "mmproj-qwen3vl-test.gguf";

// Which file of which sidecar a case damages.
enum class Target { BRAIN_MODEL, VISION_MODEL, PROJECTOR };

// One row of the table. The name serves as the googletest parameter name and as the case's folder
// name, so it must be unique and hold only letters, digits and underscores.
struct Damage {
  std::string name;
  // Decides which sidecar is started and which file is rewritten; for the vision sidecar the other
  // file of the pair stays intact.
  Target target;
  GgufEdit edit;
  // The cause in the report, after "failed to load the model: ". "{file}" stands for the
  // damaged file's path, "{size}" for its size, "{last}" for its last tensor in data order.
  std::string cause;
};

// A case is shown by its name (in test listings and failure messages).
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

// Changes the declared type of one tensor and leaves its shape alone. A name that matches no
// tensor changes nothing, so a misspelt name shows up as a case whose expected report never comes.
GgufEdit retype(const std::string& tensor, ggml_type to) {
  GgufEdit edit;
  // Captures by value because the function is stored in the edit and called long after retype has
  // returned.
  edit.tensors = [=](const std::string& name, ggml_type& type, std::vector<int64_t>&) {
    if (name == tensor) type = to;
    return true;
  };
  return edit;
}

// Changes one dimension of one tensor, in ggml's order with ne[0] first: dim 1 and size 16 turn
// [32, 32] into [32, 16]. The index is not checked, so dim must exist in that tensor: a bias has
// only dim 0.
GgufEdit reshape(const std::string& tensor, int dim, int64_t size) {
  GgufEdit edit;
  edit.tensors = [=](const std::string& name, ggml_type&, std::vector<int64_t>& ne) {
    if (name == tensor) ne[static_cast<size_t>(dim)] = size;
    return true;
  };
  return edit;
}

// Wraps a change to the key/values. The gguf_set_val functions replace an existing key whatever
// its type was, which is how the cases below turn an f32 or a string key into a u32.
GgufEdit keys(std::function<void(gguf_context*)> change) {
  GgufEdit edit;
  edit.keys = std::move(change);
  return edit;
}

GgufEdit cut(uint64_t bytes) {
  GgufEdit edit;
  edit.cut_bytes = bytes;
  return edit;
}

const std::string CANNOT_MODEL = "the model cannot be used: ";
const std::string CANNOT_PROJECTOR = "the projector cannot be used: ";
const std::string BEYOND_END =
    "{last}'s data ends beyond the end of the file ({size} bytes): the file is cut short or damaged ({file})";
// A load failure whose message is mtmd's (or an assertion's it stopped on), the file named.
const std::string ANY_NAMING_THE_FILE = "(any load failure naming the file)";

std::vector<Damage> damages() {
  std::vector<Damage> d;
  // language model: tensor types each operation takes, the block count
  d.push_back({"NormF16", Target::BRAIN_MODEL, retype("blk.0.attn_norm.weight", GGML_TYPE_F16),
               CANNOT_MODEL + "blk.0.attn_norm.weight is F16, expected F32 ({file})"});
  d.push_back({"NormBF16", Target::BRAIN_MODEL, retype("output_norm.weight", GGML_TYPE_BF16),
               CANNOT_MODEL + "output_norm.weight is BF16, expected F32 ({file})"});
  d.push_back({"NormI32", Target::BRAIN_MODEL, retype("blk.0.ffn_norm.weight", GGML_TYPE_I32),
               CANNOT_MODEL + "blk.0.ffn_norm.weight is I32, expected F32 ({file})"});
  d.push_back({"NormQ8_0", Target::VISION_MODEL, retype("blk.0.attn_norm.weight", GGML_TYPE_Q8_0),
               CANNOT_MODEL + "blk.0.attn_norm.weight is Q8_0, expected F32 ({file})"});
  d.push_back({"EmbeddingI16", Target::BRAIN_MODEL, retype("token_embd.weight", GGML_TYPE_I16),
               CANNOT_MODEL + "token_embd.weight is I16, which the engine cannot read embeddings from ({file})"});
  d.push_back({"MatrixI32", Target::BRAIN_MODEL, retype("blk.0.attn_q.weight", GGML_TYPE_I32),
               CANNOT_MODEL + "blk.0.attn_q.weight is I32, which the engine's matrix product does not take ({file})"});
  d.push_back(
      {"MatrixF64", Target::VISION_MODEL, retype("blk.0.attn_output.weight", GGML_TYPE_F64),
       CANNOT_MODEL + "blk.0.attn_output.weight is F64, which the engine's matrix product does not take ({file})"});
  d.push_back({"BlockCount0", Target::BRAIN_MODEL,
               keys([](gguf_context* g) { gguf_set_val_u32(g, "qwen3.block_count", 0); }),
               CANNOT_MODEL + "qwen3.block_count is 0, expected 1 to 512 ({file})"});
  d.push_back({"BlockCount2Pow31", Target::BRAIN_MODEL,
               keys([](gguf_context* g) { gguf_set_val_u32(g, "qwen3.block_count", 1u << 31); }),
               CANNOT_MODEL + "qwen3.block_count is 2147483648, expected 1 to 512 ({file})"});
  d.push_back({"RopeSections0", Target::VISION_MODEL, keys([](gguf_context* g) {
                 const int32_t zero[4] = {0, 0, 0, 0};
                 gguf_set_arr_data(g, "qwen3vl.rope.dimension_sections", GGUF_TYPE_INT32, zero, 4);
               }),
               CANNOT_MODEL +
                   "qwen3vl.rope.dimension_sections is [0, 0, 0, 0], expected sections of 0 or more with a positive "
                   "sum ({file})"});
  d.push_back({"ModelCutShort", Target::VISION_MODEL, cut(100), CANNOT_MODEL + BEYOND_END});
  GgufEdit header_cut;
  header_cut.max_length = 100000;  // inside the vocabulary
  d.push_back({"ModelHeaderCut", Target::BRAIN_MODEL, header_cut, "Failed to load model from {file}"});
  header_cut.max_length = 1000;  // inside the key/values
  d.push_back({"ProjectorHeaderCut", Target::PROJECTOR, header_cut, "Failed to load mmproj from {file}"});

  // projector: keys clip reads, in another type
  d.push_back({"EpsilonU32", Target::PROJECTOR,
               keys([](gguf_context* g) { gguf_set_val_u32(g, "clip.vision.attention.layer_norm_epsilon", 1); }),
               CANNOT_PROJECTOR + "clip.vision.attention.layer_norm_epsilon is u32, expected f32 ({file})"});
  d.push_back({"FeedForwardString", Target::PROJECTOR,
               keys([](gguf_context* g) { gguf_set_val_str(g, "clip.vision.feed_forward_length", "64"); }),
               CANNOT_PROJECTOR + "clip.vision.feed_forward_length is string, expected u32 ({file})"});
  d.push_back({"MinPixelsF32", Target::PROJECTOR,
               keys([](gguf_context* g) { gguf_set_val_f32(g, "clip.vision.image_min_pixels", 4096.0f); }),
               CANNOT_PROJECTOR + "clip.vision.image_min_pixels is f32, expected u32 ({file})"});
  d.push_back({"HasVisionU8", Target::PROJECTOR,
               keys([](gguf_context* g) { gguf_set_val_u8(g, "clip.has_vision_encoder", 1); }),
               CANNOT_PROJECTOR + "clip.has_vision_encoder is u8, expected bool ({file})"});
  d.push_back({"NameU32", Target::PROJECTOR, keys([](gguf_context* g) { gguf_set_val_u32(g, "general.name", 7); }),
               CANNOT_PROJECTOR + "general.name is u32, expected string ({file})"});
  // projector: shapes of what the graph multiplies and adds
  d.push_back({"AttnOutShape", Target::PROJECTOR, reshape("v.blk.0.attn_out.weight", 1, 16),
               CANNOT_PROJECTOR + "v.blk.0.attn_out.weight is [32, 16], expected [32, 32] ({file})"});
  d.push_back({"AttnOutBiasShape", Target::PROJECTOR, reshape("v.blk.0.attn_out.bias", 0, 16),
               CANNOT_PROJECTOR + "v.blk.0.attn_out.bias is [16], expected [32] ({file})"});
  d.push_back({"FfnUpBiasShape", Target::PROJECTOR, reshape("v.blk.0.ffn_up.bias", 0, 32),
               CANNOT_PROJECTOR + "v.blk.0.ffn_up.bias is [32], expected [64] ({file})"});
  d.push_back({"FfnDownShape", Target::PROJECTOR, reshape("v.blk.0.ffn_down.weight", 0, 32),
               CANNOT_PROJECTOR + "v.blk.0.ffn_down.weight is [32, 32], expected [64, 32] ({file})"});
  d.push_back({"DimensionOf0", Target::PROJECTOR, reshape("v.blk.0.ffn_down.bias", 0, 0),
               CANNOT_PROJECTOR + "v.blk.0.ffn_down.bias has a dimension of 0 ({file})"});
  // projector: matrices in types the matrix product does not take
  d.push_back(
      {"ProjectorMatrixI32", Target::PROJECTOR, retype("v.blk.0.attn_qkv.weight", GGML_TYPE_I32),
       CANNOT_PROJECTOR + "v.blk.0.attn_qkv.weight is I32, which the encoder's matrix product does not take ({file})"});
  d.push_back({"ProjectorMatrixF64", Target::PROJECTOR, retype("mm.0.weight", GGML_TYPE_F64),
               CANNOT_PROJECTOR + "mm.0.weight is F64, which the encoder's matrix product does not take ({file})"});
  // projector: values the encoder cannot run with
  d.push_back(
      {"MinPixels0", Target::PROJECTOR,
       keys([](gguf_context* g) { gguf_set_val_u32(g, "clip.vision.image_min_pixels", 0); }),
       CANNOT_PROJECTOR + "clip.vision.image_min_pixels is 0, less than one image token (1024 pixels) ({file})"});
  d.push_back({"ProjectorBlockCount0", Target::PROJECTOR,
               keys([](gguf_context* g) { gguf_set_val_u32(g, "clip.vision.block_count", 0); }),
               CANNOT_PROJECTOR + "clip.vision.block_count is 0 ({file})"});
  d.push_back({"EpsilonNaN", Target::PROJECTOR, keys([](gguf_context* g) {
                 gguf_set_val_f32(g, "clip.vision.attention.layer_norm_epsilon",
                                  std::numeric_limits<float>::quiet_NaN());
               }),
               CANNOT_PROJECTOR +
                   "clip.vision.attention.layer_norm_epsilon is not a finite number, expected a small positive number "
                   "({file})"});
  // A Qwen3-VL file that names another type (or one mtmd does not know): its tensors are not
  // what that type's loader or graph takes, and mtmd refuses the file or stops on it while it
  // loads; either is a load failure naming the file.
  for (const char* type : {"mlp", "qwen2vl_merger", "phi4", "yasa2", "idefics3", "gemma3", "no_such_type"}) {
    d.push_back({std::string("Type_") + type, Target::PROJECTOR,
                 keys([type](gguf_context* g) { gguf_set_val_str(g, "clip.projector_type", type); }),
                 ANY_NAMING_THE_FILE});
  }
  d.push_back({"NoType", Target::PROJECTOR, keys([](gguf_context* g) { gguf_remove_key(g, "clip.projector_type"); }),
               CANNOT_PROJECTOR + "it names no projector type (clip.projector_type) ({file})"});
  // projector: data beyond the end of the file
  for (uint64_t bytes : {1, 4, 100}) {
    d.push_back({"ProjectorCut" + std::to_string(bytes), Target::PROJECTOR, cut(bytes), CANNOT_PROJECTOR + BEYOND_END});
  }
  GgufEdit huge = reshape("v.blk.0.ffn_up.weight", 1, int64_t{1} << 28);  // 32 GiB of F32
  huge.original_length = true;
  d.push_back({"Declared32GiB", Target::PROJECTOR, huge,
               CANNOT_PROJECTOR + "v.blk.0.ffn_up.weight's data ends beyond the end of the file ({size} bytes): the "
                                  "file is cut short or damaged ({file})"});
  return d;
}

// The generated pair and the text model, once per test binary.
struct Originals {
  // A path to one file, whereas vision_folder is a directory holding both the model and the
  // projector.
  std::string text_model;
  std::string vision_folder;
};
const Originals& originals() {
  // Generated on the first call, so listing the tests does not build any model. The cases only
  // read these files and write to copies.
  static const Originals files{sidecar::generated::text_model(ANSWER), sidecar::generated::vision_models(ANSWER)};
  return files;
}

// The last tensor of a file, in data order, for the cut cases' message.
std::string last_tensor(const std::string& path) {
  gguf_init_params params{};
  // With no ggml context requested, only the header is read, so this also works on a copy whose
  // tensor data is cut short.
  params.no_alloc = true;
  // Null when the header itself cannot be read; the loop condition then stops at once and the name
  // stays empty, which is harmless because those rows have no {last} slot.
  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_from_file(path.c_str(), params), gguf_free);
  std::string name;
  uint64_t offset = 0;
  for (int64_t id = 0; g && id < gguf_get_n_tensors(g.get()); ++id) {
    // Tensors need not be listed in data order, so the highest offset decides: with offsets 0, 64,
    // 32 the second is taken. The comparison includes equality so that a tensor at offset 0 is
    // accepted while offset is still 0.
    if (gguf_get_tensor_offset(g.get(), id) >= offset) {
      offset = gguf_get_tensor_offset(g.get(), id);
      name = gguf_get_tensor_name(g.get(), id);
    }
  }
  return name;
}

class DamagedFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, IsTheDocumentedLoadFailure) {
  const Damage& damage = GetParam();
  const Originals& files = originals();
  const fs::path folder = fs::path(SIDECARS_TEST_DATA_DIR) / "engine" / "damaged" / damage.name;
  fs::remove_all(folder);
  fs::create_directories(folder);

  std::string program, prog, damaged;
  std::vector<std::string> args;
  if (damage.target == Target::BRAIN_MODEL) {
    program = BRAIN;
    prog = "brain-sidecar";
    damaged = (folder / "model.gguf").string();
    testsupport::rewrite_gguf(files.text_model, damaged, damage.edit);
    args = {"--model-path", folder.string(), "--model-file", "model.gguf"};
  } else {
    program = VISION;
    prog = "vision-sidecar";
    const bool model = damage.target == Target::VISION_MODEL;
    const std::string name = model ? MODEL : PROJECTOR;
    damaged = (folder / name).string();
    testsupport::rewrite_gguf(files.vision_folder + "/" + name, damaged, damage.edit);
    const std::string other = model ? PROJECTOR : MODEL;
    fs::create_symlink(files.vision_folder + "/" + other, folder / other);
    args = {"--model-path", folder.string(), "--model-file", MODEL, "--mmproj-file", PROJECTOR};
  }

  const auto result = run_process(program, args, "{\"id\": 1, \"method\": \"health\"}\n", 300);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> err = lines_of(result.err);
  ASSERT_EQ(err.size(), 3u) << result.err;
  EXPECT_EQ(err[1], "[sidecar] Model path set to: " + folder.string());

  std::string cause = damage.cause;
  auto fill = [&](const std::string& slot, const std::string& text) {
    if (const size_t at = cause.find(slot); at != std::string::npos) cause.replace(at, slot.size(), text);
  };
  fill("{last}", last_tensor(damaged));
  fill("{size}", std::to_string(fs::file_size(damaged)));
  fill("{file}", damaged);
  if (cause == ANY_NAMING_THE_FILE) {
    // mtmd's own refusal of the file, or an assertion it stopped on, named with the file
    EXPECT_TRUE(err[2].starts_with(prog + ": failed to load the model: ") &&
                err[2].find(damaged) != std::string::npos)
        << err[2];
  } else {
    EXPECT_EQ(err[2], prog + ": failed to load the model: " + cause);
  }
  if (!HasFailure()) fs::remove_all(folder);  // kept to look at when the case fails
}

// Without this name function googletest would number the cases, and a failure could not be matched
// to its row or folder by name.
INSTANTIATE_TEST_SUITE_P(Kinds, DamagedFile, ::testing::ValuesIn(damages()),
                         [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

}  // namespace
