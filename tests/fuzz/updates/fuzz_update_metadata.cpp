// Pointer files, the runtime descriptor and the signed manifest inside them
// come from another process: every reader must fail cleanly on any bytes,
// and a pointer that reads must survive its own pretty form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/manifest_verify.h"
#include "updates/metadata_files.h"
#include "updates/runtime_descriptor.h"

using namespace mb::updates;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  (void)parse_pending_pointer(text);
  (void)parse_preparing_backup(text);
  (void)parse_runtime_descriptor(text);
  if (auto trial = parse_trial_pointer(text)) {
    auto again = parse_trial_pointer(trial_pointer_pretty(*trial));
    if (!again || !(*again == *trial)) std::abort();
  }
  if (auto pointer = parse_pointer(text)) {
    auto again = parse_pointer(pointer_pretty(*pointer));
    if (!again || !(*again == *pointer)) std::abort();
    (void)manifest_canonical_bytes(pointer->manifest.payload);
  }
  return 0;
}
