#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/images/image_worker.h"
#include "src/run_app.h"
#include "src/secrets/legacy_key.h"

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Only the first argument selects a helper mode, compared byte for byte.
  std::string_view const first = argc > 1 ? argv[1] : "";
  if (first == "--image-operation") return mb::images::run_image_worker();
  if (first == "--legacy-key") return mb::read_legacy_key();
  if (first == "--file-icon") return mb::images::run_file_icon_mode();
  return mb::run_app(std::vector<std::string>(argv, argv + argc));
}
