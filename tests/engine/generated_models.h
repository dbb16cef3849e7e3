// Models and images written by make-test-models for the engine tests, cached in the test
// data folder under a name derived from the arguments (and rewritten when the tool is newer).
#pragma once

#include <gtest/gtest.h>

#include "shared/channel/failure.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace sidecar::generated {

inline std::string _shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `make-test-models COMMAND OUT ARGS...` unless OUT exists and is newer than the tool;
// returns OUT. `extension` is ".gguf", ".jpg" or "" (a folder, which counts once its stamp is
// written). Tests in other processes ask for the same files at the same time: a file or folder
// is written under a name of this process's own and renamed into place once the tool has
// finished with it (written, quantized, checked), so that no test ever takes one half made.
inline std::string generated(const std::string& command, const std::string& args, const std::string& extension) {
  namespace fs = std::filesystem;
  const fs::path tool = fs::path(SIDECARS_BIN_DIR) / "make-test-models";
  const fs::path folder = fs::path(SIDECARS_TEST_DATA_DIR) / "engine";
  fs::create_directories(folder);
  std::ostringstream name;
  name << command << "-" << std::hex << std::hash<std::string>{}(args);
  const fs::path out = folder / (name.str() + extension);
  const auto ready = [&] {
    const fs::path stamp = extension.empty() ? out / "done" : out;
    std::error_code ec;
    return fs::exists(stamp) && fs::last_write_time(stamp, ec) >= fs::last_write_time(tool, ec);
  };
  if (ready()) return out.string();
  const fs::path written = folder / (name.str() + ".partial-" + std::to_string(::getpid()) + extension);
  std::error_code ec;
  fs::remove_all(written, ec);
  const std::string line =
      _shell_quote(tool.string()) + " " + command + " " + _shell_quote(written.string()) + " " + args;
  const int status = std::system(line.c_str());
  if (status != 0) {
    fs::remove_all(written, ec);
    ADD_FAILURE() << "make-test-models failed (" << status << "): " << line;
    return out.string();
  }
  if (extension.empty()) {
    std::ofstream(written / "done") << "done\n";
    // A folder is not renamed over another: one left from an older tool goes first, and one
    // that another process has just put in place is taken as it is.
    if (fs::exists(out) && !ready()) fs::remove_all(out, ec);
  }
  fs::rename(written, out, ec);
  if (ec) {
    std::error_code removed;
    fs::remove_all(written, removed);
    if (!ready()) ADD_FAILURE() << "could not put " << written << " in place of " << out << ": " << ec.message();
  }
  return out.string();
}

// The message of the InternalError that the call raises; another failure kind or none at all
// is shown as such, so that an assertion on the message fails with a clear text.
inline std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const InternalError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong failure kind: ") + e.what();
  }
  return "(no error)";
}

// quantized: Q4_K_M, as real model files are (the scripted answer survives quantization).
inline std::string text_model(const std::string& answer, bool endless = false, bool quantized = false) {
  return generated(
      "text", "--answer " + _shell_quote(answer) + (endless ? " --endless" : "") + (quantized ? " --type q4_k_m" : ""),
      ".gguf");
}

inline std::string random_model() { return generated("random", "--size small", ".gguf"); }

inline std::string jpeg_image(int width, int height) {
  return generated("jpeg", std::to_string(width) + " " + std::to_string(height), ".jpg");
}

// Folder with qwen3vl-test.gguf and mmproj-qwen3vl-test.gguf.
inline std::string vision_models(const std::string& answer, bool quantized = false) {
  return generated("vision", "--answer " + _shell_quote(answer) + (quantized ? " --type q4_k_m" : ""), "");
}

}  // namespace sidecar::generated
