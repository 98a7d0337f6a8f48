// The parts' bytes, included verbatim when the executable is built: the
// build passes the paths of the stripped libraries.
#include "entry/embedded_part.h"

#define MB_EMBED(symbol, path)                  \
  asm(".section .rodata." #symbol ", \"a\"\n"   \
      ".balign 64\n"                            \
      ".hidden " #symbol "\n"                   \
      ".globl " #symbol "\n" #symbol ":\n"      \
      ".incbin \"" path "\"\n"                  \
      ".hidden " #symbol "_end\n"               \
      ".globl " #symbol "_end\n" #symbol "_end:\n" \
      ".previous\n")

MB_EMBED(marrowbay_desktop_part, MB_DESKTOP_PART);
MB_EMBED(marrowbay_legacy_key_part, MB_LEGACY_KEY_PART);

extern "C" unsigned char const marrowbay_desktop_part[], marrowbay_desktop_part_end[];
extern "C" unsigned char const marrowbay_legacy_key_part[], marrowbay_legacy_key_part_end[];

namespace mb {

EmbeddedPart desktop_part() { return {"desktop", marrowbay_desktop_part, marrowbay_desktop_part_end, nullptr}; }

EmbeddedPart legacy_key_part() {
  return {"legacy-key", marrowbay_legacy_key_part, marrowbay_legacy_key_part_end, nullptr};
}

}  // namespace mb
