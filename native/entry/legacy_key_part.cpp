// The legacy-key part's entry: the "--legacy-key" helper mode, whose D-Bus
// and OpenSSL libraries the image helper need not load.
#include "entry/embedded_part.h"
#include "secrets/legacy_key.h"

extern "C" int marrowbay_part_main(int, char**) { return mb::read_legacy_key(); }
