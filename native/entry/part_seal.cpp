// The executable's seam before a part's seal: nothing happens there.
#include "entry/embedded_part.h"

namespace mb {

void before_part_seal(EmbeddedPart const&, int) {}

}  // namespace mb
