// Damaged copies of a GGUF file, for the tests of what the sidecars do with files they cannot
// run: key/values changed, tensors retyped, reshaped or dropped, the file cut short. The copy's
// header is written by gguf itself, so it is a well-formed GGUF file; each tensor's data is the
// original's bytes, cut or padded with zeros to the new size.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace testsupport {

struct GgufEdit {
  // Changes the copy's key/values (gguf_set_val_* replaces a key, in any type).
  std::function<void(gguf_context*)> keys;
  // May change a tensor's type and shape; false leaves it out.
  std::function<bool(const std::string& name, ggml_type& type, std::vector<int64_t>& ne)> tensors;
  // The copy ends this many bytes before its end.
  uint64_t cut_bytes = 0;
  // The copy is at most as long as the original file (a tensor declared larger than its data
  // then runs past the end).
  bool original_length = false;
  // The copy is at most this long (a header cut short).
  uint64_t max_length = UINT64_MAX;
};

// The size of a tensor's data in the file written from `g` (the last tensor's data included).
inline uint64_t gguf_file_size(const gguf_context* g) {
  uint64_t end = 0;
  for (int64_t id = 0; id < gguf_get_n_tensors(g); ++id) {
    end = std::max<uint64_t>(end, gguf_get_tensor_offset(g, id) + gguf_get_tensor_size(g, id));
  }
  return gguf_get_meta_size(g) + end;
}

inline void rewrite_gguf(const std::string& src_path, const std::string& dst_path, const GgufEdit& edit) {
  ggml_context* data = nullptr;
  gguf_init_params params{};
  params.no_alloc = false;
  params.ctx = &data;
  std::unique_ptr<gguf_context, decltype(&gguf_free)> src(gguf_init_from_file(src_path.c_str(), params), gguf_free);
  if (src == nullptr) throw std::runtime_error("cannot read " + src_path);
  std::unique_ptr<ggml_context, decltype(&ggml_free)> src_data(data, ggml_free);

  std::unique_ptr<gguf_context, decltype(&gguf_free)> dst(gguf_init_empty(), gguf_free);
  gguf_set_kv(dst.get(), src.get());
  if (edit.keys) edit.keys(dst.get());

  const int64_t n = gguf_get_n_tensors(src.get());
  ggml_init_params tensor_params{};
  tensor_params.mem_size = static_cast<size_t>(n + 1) * ggml_tensor_overhead();
  tensor_params.no_alloc = true;
  std::unique_ptr<ggml_context, decltype(&ggml_free)> tensors(ggml_init(tensor_params), ggml_free);
  std::vector<std::pair<std::string, const ggml_tensor*>> kept;  // name, original
  for (int64_t id = 0; id < n; ++id) {
    const std::string name = gguf_get_tensor_name(src.get(), id);
    ggml_type type = gguf_get_tensor_type(src.get(), id);
    const int64_t* src_ne = gguf_get_tensor_ne(src.get(), id);
    std::vector<int64_t> ne(src_ne, src_ne + GGML_MAX_DIMS);
    if (edit.tensors && !edit.tensors(name, type, ne)) continue;
    ne.resize(GGML_MAX_DIMS, 1);
    ggml_tensor* tensor = ggml_new_tensor_4d(tensors.get(), type, ne[0], ne[1], ne[2], ne[3]);
    ggml_set_name(tensor, name.c_str());
    gguf_add_tensor(dst.get(), tensor);  // copies the tensor's description, no data
    kept.emplace_back(name, ggml_get_tensor(src_data.get(), name.c_str()));
  }

  std::vector<uint8_t> meta(gguf_get_meta_size(dst.get()));
  gguf_get_meta_data(dst.get(), meta.data());
  uint64_t length = gguf_file_size(dst.get());
  if (edit.original_length) {
    const int fd = ::open(src_path.c_str(), O_RDONLY);
    const off_t original = fd >= 0 ? ::lseek(fd, 0, SEEK_END) : 0;
    if (fd >= 0) ::close(fd);
    length = std::min<uint64_t>(length, static_cast<uint64_t>(original));
  }
  length -= std::min(length, edit.cut_bytes);
  length = std::min(length, edit.max_length);

  const int fd = ::open(dst_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + dst_path);
  auto write_at = [&](const void* bytes, uint64_t size, uint64_t at) {
    if (at >= length) return;
    size = std::min(size, length - at);
    if (::pwrite(fd, bytes, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) {
      throw std::runtime_error("cannot write " + dst_path);
    }
  };
  write_at(meta.data(), meta.size(), 0);
  for (size_t i = 0; i < kept.size(); ++i) {
    const int64_t id = gguf_find_tensor(dst.get(), kept[i].first.c_str());
    const uint64_t at = meta.size() + gguf_get_tensor_offset(dst.get(), id);
    const uint64_t size = std::min<uint64_t>(gguf_get_tensor_size(dst.get(), id), ggml_nbytes(kept[i].second));
    write_at(kept[i].second->data, size, at);
  }
  // the rest (padding, data of tensors grown) reads as zeros
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) throw std::runtime_error("cannot write " + dst_path);
  ::close(fd);
}

}  // namespace testsupport
