// The parts of a developer build (MB_PARTS_AS_FILES): their full libraries in
// the build tree, named by the build.
#include "entry/embedded_part.h"

namespace mb {

EmbeddedPart desktop_part() { return {.name = "desktop", .library_file = MB_DESKTOP_PART_FILE}; }

EmbeddedPart legacy_key_part() { return {.name = "legacy-key", .library_file = MB_LEGACY_KEY_PART_FILE}; }

}  // namespace mb
