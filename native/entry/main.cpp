// The executable's entry. The image helper modes run here, in a process that
// maps only the image libraries: they are started once per request, and
// loading the desktop toolkit would cost more than most requests. The other
// roles load their embedded part (embedded_part.h).
#include <malloc.h>
#include <signal.h>

#include <string_view>

#include "entry/embedded_part.h"
#include "entry/inherited_children.h"
#include "images/image_worker.h"

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Only the first argument selects a helper mode, compared byte for byte.
  std::string_view const first = argc > 1 ? argv[1] : "";
  if (first == "--image-operation") return mb::images::run_image_worker();
  if (first == "--legacy-key") return mb::run_embedded_part(mb::legacy_key_part(), argc, argv);
  if (first == "--file-icon") return mb::images::run_file_icon_mode();
  // A relaunch executes this file again in the same process.
  mb::reap_inherited_children();
  // Blocks of a MiB and more come from the system and go back to it when
  // freed: a large message's memory is given back, not kept by the heap.
  (void)mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  return mb::run_embedded_part(mb::desktop_part(), argc, argv);
}
