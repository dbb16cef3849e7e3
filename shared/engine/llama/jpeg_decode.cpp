// libjpeg with an error manager that leaves the decoder by longjmp. The function that calls
// setjmp holds no object with a destructor, and its results live in a plain struct owned by
// the caller, so nothing is skipped when libjpeg jumps out.
#include "shared/engine/llama/jpeg_decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

#include "shared/engine/chat_model.h"

namespace sidecar {

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;  // first: libjpeg sees only this part
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void _fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (level -1) are errors here: libjpeg warns about damaged data (an entropy segment
// that ends early, a bad Huffman code, a file cut short) and would make up the rest of the
// image. Only the two that say nothing about the pixels pass: an unknown JFIF revision and an
// unknown Adobe colour transform code. Trace messages (level 0 and up) are ignored.
void _message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM) return;
  _fail(cinfo);
}

// A progressive file is read scan by scan, each scan passing over the whole image again; a
// camera or a browser writes about ten. A legal file can hold hundreds of tiny ones, each
// costing a full pass: the file is refused once it begins more than this many.
constexpr int MAX_SCANS = 100;

// libjpeg asks this between the steps of its work, as djpeg's -maxscans does.
void _check_scans(j_common_ptr cinfo) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (!cinfo->is_decompressor || decompress->input_scan_number <= MAX_SCANS) return;
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::snprintf(err->message, sizeof err->message, "JPEG image has more than the limit of %d scans", MAX_SCANS);
  std::longjmp(err->jump, 1);
}

enum class Fault { None, Decoder, TooLarge, OutOfMemory };

// What one decode produced; plain data, filled in by _run.
struct Job {
  const unsigned char* data;
  size_t size;
  uint64_t max_pixels;
  Fault fault;
  uint32_t width;
  uint32_t height;
  unsigned char* pixels;  // malloc'd, owned by the caller afterwards
  char message[JMSG_LENGTH_MAX];
};

bool _run(Job* job) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = _fail;
  err.pub.emit_message = _message;
  err.message[0] = '\0';
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    std::free(job->pixels);
    job->pixels = nullptr;
    job->fault = Fault::Decoder;
    std::memcpy(job->message, err.message, sizeof job->message);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_progress_mgr progress{};
  progress.progress_monitor = _check_scans;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(&cinfo, TRUE);
  job->width = cinfo.image_width;
  job->height = cinfo.image_height;
  if (static_cast<uint64_t>(job->width) * job->height > job->max_pixels || job->width == 0 || job->height == 0) {
    jpeg_destroy_decompress(&cinfo);
    job->fault = Fault::TooLarge;
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const size_t row = static_cast<size_t>(cinfo.output_width) * 3;
  // Not zero-filled: pages the decoder never reaches (a file that ends early) stay untouched.
  job->pixels = static_cast<unsigned char*>(std::malloc(row * cinfo.output_height));
  if (job->pixels == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    job->fault = Fault::OutOfMemory;
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {job->pixels + row * cinfo.output_scanline};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_decompress(&cinfo);
  job->width = cinfo.output_width;
  job->height = cinfo.output_height;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

DecodedJpeg _decode_jpeg(std::string_view data, uint64_t max_pixels) {
  Job job{};
  job.data = reinterpret_cast<const unsigned char*>(data.data());
  job.size = data.size();
  job.max_pixels = max_pixels;
  if (!_run(&job)) {
    switch (job.fault) {
      case Fault::TooLarge:
        if (job.width == 0 || job.height == 0) {
          throw InternalError("JPEG image has no size in its frame header (" + std::to_string(job.width) + " x " +
                              std::to_string(job.height) + ")");
        }
        throw InternalError("image is " + std::to_string(job.width) + " x " + std::to_string(job.height) +
                            " pixels, more than the limit of " + std::to_string(max_pixels));
      case Fault::OutOfMemory:
        throw std::bad_alloc();
      default:
        throw InternalError(std::string(job.message));
    }
  }
  DecodedJpeg image;
  image.width = job.width;
  image.height = job.height;
  image.rgb.reset(job.pixels);
  return image;
}

void DecodedJpeg::Free::operator()(unsigned char* p) const { std::free(p); }

}  // namespace sidecar
