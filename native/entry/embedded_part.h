// Parts of the executable that need libraries the image helper does not: the
// desktop role (GTK, WebKitGTK) and the legacy-key mode (D-Bus, OpenSSL).
// Each is a shared library whose bytes are embedded in the executable and
// loaded from memory only by the role that needs it, so the image helper maps
// none of those libraries, and a copy of the executable alone still carries
// every part.
#pragma once

#include <string>

#include "core/result.h"

namespace mb {

// A part's one exported function, "marrowbay_part_main": the role's whole run.
using PartMain = int (*)(int argc, char** argv);

struct EmbeddedPart {
  char const* name;  // in messages and in the memory file's name
  unsigned char const* begin = nullptr;
  unsigned char const* end = nullptr;
  // Set instead of the bytes in a developer build (MB_PARTS_AS_FILES): the
  // part's library file, loaded by its path.
  char const* library_file = nullptr;
};

EmbeddedPart desktop_part();
EmbeddedPart legacy_key_part();

// The loaded part's entry, or the one-line text to show on standard error.
// Embedded bytes go through a sealed memory file, a library file by its path.
Result<PartMain> load_embedded_part(EmbeddedPart const& part);

// Loads the part and runs it; a part that cannot load ends with status 1.
int run_embedded_part(EmbeddedPart const& part, int argc, char** argv);

// Called with the part's memory file once its bytes are written, before the
// seal. The executable's body (part_seal.cpp) does nothing; a test program
// links a racer here that writes into the file as another process could.
void before_part_seal(EmbeddedPart const& part, int memory);

}  // namespace mb

extern "C" int marrowbay_part_main(int argc, char** argv);
