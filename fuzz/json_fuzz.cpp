// libFuzzer target: any request line must be read or refused, never crash, and whatever
// is read must write back as pure ASCII that reads again to the same value.
//   cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSIDECARS_FUZZ=ON
//   cmake --build build-fuzz --target json_fuzz && build-fuzz/bin/json_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/channel/jsonrpc.h"
#include "shared/text/json.h"
#include "shared/text/render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<sidecar::JsonValue> value = sidecar::parse_request_line(line);
  if (!value) return 0;
  std::string text = sidecar::write_json(*value);
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) std::abort();
  sidecar::JsonValue again = sidecar::parse_json(text);
  if (sidecar::write_json(again) != text) std::abort();
  (void)sidecar::render_plain(*value);
  return 0;
}
