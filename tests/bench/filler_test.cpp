// The benchmarks' filler text is drawn twice from bench/prompts.json: by the C++ engine benchmarks
// (bench/filler.h, in the process that holds the model, which also counts its tokens) and by the
// Python serving benchmark (bench/serving/prompts.py, which builds its workloads without a build).
// Here both draw the same texts, word for word, for a spread of sizes and seeds.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bench/filler.h"
#include "shared/text/json.h"
#include "support/subprocess.h"

namespace {

// The Python side's filler for each (words, seed), as a JSON array of texts.
constexpr const char* PYTHON_FILLER = R"~(
import json, sys
sys.path.insert(0, sys.argv[1])
from serving.prompts import filler
print(json.dumps([filler(words, seed) for words, seed in json.load(sys.stdin)]))
)~";

TEST(BenchFiller, PythonDrawsTheSameTextsAsCpp) {
  const std::vector<size_t> sizes = {0, 1, 11, 12, 13, 24, 300, 1330};
  const std::vector<unsigned> seeds = {0, 1, 7, 99, 1000, 1031, 65535, 4294967295u};
  std::vector<std::pair<size_t, unsigned>> cases;
  std::string input = "[";
  for (size_t words : sizes) {
    for (unsigned seed : seeds) {
      if (!cases.empty()) input += ", ";
      input.append("[").append(std::to_string(words)).append(", ").append(std::to_string(seed)).append("]");
      cases.emplace_back(words, seed);
    }
  }
  input += "]";

  const testsupport::ProcessResult r =
      testsupport::run_process(SIDECARS_PYTHON, {"-c", PYTHON_FILLER, SIDECARS_SOURCE_DIR "/bench"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  const sidecar::JsonValue texts = sidecar::parse_json(r.out);
  ASSERT_EQ(texts.as_array().size(), cases.size()) << r.out;

  const bench::Filler filler("filler_words");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto [words, seed] = cases[i];
    EXPECT_EQ(texts.as_array()[i].as_string(), filler.text(words, seed)) << words << " words, seed " << seed;
  }
  // Not a trivial match: the texts differ by seed, and every twelfth word ends a sentence.
  EXPECT_NE(filler.text(300, 7), filler.text(300, 8));
  EXPECT_TRUE(filler.text(12, 7).ends_with(". "));
  EXPECT_TRUE(filler.text(13, 7).ends_with(" ") && !filler.text(13, 7).ends_with(". "));
}

}  // namespace
