/*
 * Finds the frontend page's record; the returned pointer aims into the caller's map.
 */
#include "updates/manifest.h"

namespace mb::updates {

FileRecord const* find_frontend_entry(FileMap const& files) {
  auto const found = files.find("frontend/index.html");
  return found == files.end() ? nullptr : &found->second;
}

}  // namespace mb::updates
