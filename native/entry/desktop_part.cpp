// The desktop part's entry: the desktop application's run sequence.
#include <string>
#include <vector>

#include "entry/embedded_part.h"
#include "desktop/run_app.h"

extern "C" int marrowbay_part_main(int argc, char** argv) {
  return mb::run_app(std::vector<std::string>(argv, argv + argc));
}
