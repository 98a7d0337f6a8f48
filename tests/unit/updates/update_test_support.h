// Fixtures for the update tests: scratch folders, files with modes, the
// test signing key (made with `openssl genpkey -algorithm ed25519`) and a
// valid signed manifest to mutate.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updates/manifest.h"
#include "updates/metadata_files.h"
#include "updates/update_runtime.h"

namespace mb::updates::testing {

// A fresh folder under TMPDIR, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(ScratchDir const&) = delete;
  ScratchDir& operator=(ScratchDir const&) = delete;
  std::string const& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating parent folders, then sets `mode`.
void write_file(std::string const& path, std::string_view content, mode_t mode = 0644);
std::string read_file(std::string const& path);
// A file of tests/unit/updates/data, found through MB_SOURCE_DIR, which the
// test runner sets: a compiler cache may leave __FILE__ relative to the
// build folder, which is not where the tests run.
std::string test_data_file(std::string const& name);
bool exists(std::string const& path);

struct PayloadFile {
  std::string path;  // inventory path
  std::string content;
  bool executable = false;
};

// Writes the files under `root` and returns their signed inventory.
FileMap write_payload(std::string const& root, std::vector<PayloadFile> const& files);
FileMap inventory_of(std::vector<PayloadFile> const& files);

inline constexpr char kFamily[] = "1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr char kBaselineVersion[] = "1.0.0";

// A runtime whose update_key is the test key; descriptor checks pass.
UpdateRuntime test_runtime(std::string const& data_dir = "/nonexistent");

// The test key's signature over `message`.
std::string sign(std::string_view message);
// Signs the manifest's canonical bytes with the test key (Base64).
void sign_manifest(SignedManifest& manifest);

// Files of a small valid update release (frontend/index.html, one data
// file, a skills file and an executable agent).
std::vector<PayloadFile> sample_release_files();
// A valid, signed manifest of `version` for test_runtime() listing `files`.
SignedManifest signed_manifest(std::string const& version = "1.2.3",
                               std::vector<PayloadFile> const& files = sample_release_files());

Pointer sample_pointer(std::string const& version = "1.2.3");

}  // namespace mb::updates::testing
