/*
 * Builds release metadata from an in-memory file list and signs it with a key loaded from the test
 * data folder. Files are hashed into an inventory, the inventory goes into a manifest, and the
 * manifest's payload is signed last. The test runtime carries the public half of the same key and
 * the same family, protocol, schema and platform values, so runtime and manifest have to be
 * changed together.
 */
#include "update_test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "core/base64.h"
#include "core/sha256.h"
#include "updates/manifest_verify.h"

namespace mb::updates::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // Needs to be a mutable string, because mkdtemp overwrites the six X characters in place with
  // the name it picked.
  auto base = (fs::temp_directory_path() / "mb-updates-XXXXXX").string();
  if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
  // Canonical, so that a linked TMPDIR does not trip the link checks.
  path_ = fs::canonical(base).string();
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Restore search permission on folders a test locked down.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Permissions are added before the increment descends into the folder, so its contents can
    // then be listed and removed. Links are skipped because fs::permissions follows them and would
    // change a target outside the scratch folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

// The mode is applied with chmod after writing, since the umask would trim a creation mode and an
// existing file keeps its old one.
void write_file(std::string const& path, std::string_view content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  ::chmod(path.c_str(), mode);
}

std::string test_data_file(std::string const& name) {
  char const* source = std::getenv("MB_SOURCE_DIR");
  // An empty MB_SOURCE_DIR counts as unset. With /src, the name a.pem gives
  // /src/tests/unit/updates/data/a.pem.
  fs::path const folder =
      source && *source ? fs::path(source) / "tests/unit/updates/data" : fs::path(__FILE__).parent_path() / "data";
  return (folder / name).string();
}

// A file that cannot be opened reads as an empty string, just like an empty file; use exists() to
// tell them apart.
std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// lstat does not follow links, so a dangling link still counts as existing.
bool exists(std::string const& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Hashes and sizes come from the in-memory content, not from disk. If a path is listed twice, the
// last entry wins.
FileMap inventory_of(std::vector<PayloadFile> const& files) {
  FileMap map;
  for (auto const& file : files) map[file.path] = FileRecord{mb::sha256_hex(file.content), file.content.size(), file.executable};
  return map;
}

FileMap write_payload(std::string const& root, std::vector<PayloadFile> const& files) {
  for (auto const& file : files) write_file(root + "/" + file.path, file.content, file.executable ? 0755 : 0644);
  return inventory_of(files);
}

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The key is loaded on the first call and kept for the rest of the process; callers borrow the
// pointer and must not free it. If loading throws, the static stays uninitialised and the next
// call tries again.
EVP_PKEY* test_key() {
  static std::unique_ptr<EVP_PKEY, KeyDeleter> const key = [] {
    auto const path = test_data_file("update-test-key.pem");
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) throw std::runtime_error("cannot open " + path);
    EVP_PKEY* loaded = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!loaded) throw std::runtime_error("cannot read the test key");
    return std::unique_ptr<EVP_PKEY, KeyDeleter>(loaded);
  }();
  return key.get();
}

}  // namespace

std::string sign(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 hashes internally, so the digest argument has to be null and the message is signed in
  // one call. length goes in as the buffer's capacity, 64 bytes, which is the size of an Ed25519
  // signature.
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, test_key()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<unsigned char const*>(message.data()), message.size()) != 1)
    throw std::runtime_error("signing failed");
  return signature;
}

// Only the payload is covered, so replacing an old signature does not affect the signed bytes.
// Call this again after any change to the payload, or the signature no longer matches.
void sign_manifest(SignedManifest& manifest) {
  auto canonical = manifest_canonical_bytes(manifest.payload);
  if (!canonical) throw std::runtime_error(canonical.error().text());
  manifest.signature = base64_encode(sign(*canonical));
}

UpdateRuntime test_runtime(std::string const& data_dir) {
  UpdateRuntime runtime;
  runtime.data_dir = data_dir;
  runtime.descriptor.baseline_version = kBaselineVersion;
  runtime.descriptor.runtime_family = kFamily;
  runtime.descriptor.host_protocol = 3;
  runtime.descriptor.data_schema = 5;
  runtime.descriptor.platform = "linux";
  runtime.descriptor.architecture = "x64";
  runtime.descriptor.baseline_files = inventory_of({{"frontend/index.html", "<base>"}, {"agent/run", "#!", true}});
  runtime.descriptor.baseline_agent = "agent/run";
  // Takes the descriptor as input, so the fields above are filled in first.
  runtime.storage_root = update_storage_root(data_dir, runtime.descriptor);
  runtime.payload_root = data_dir + "/payload";
  std::size_t length = runtime.update_key.size();
  EVP_PKEY_get_raw_public_key(test_key(), runtime.update_key.data(), &length);
  return runtime;
}

// frontend/index.html and agent/run are also in the test_runtime() baseline but with different
// content, so their hashes differ; the other two paths are new.
std::vector<PayloadFile> sample_release_files() {
  return {{"frontend/index.html", "<html>1</html>"},
          {"data/table.json", "{}"},
          {"skills/read.md", "# read"},
          {"agent/run", "#!/bin/sh\nexit 0\n", true}};
}

SignedManifest signed_manifest(std::string const& version, std::vector<PayloadFile> const& files) {
  SignedManifest signed_manifest;
  auto& m = signed_manifest.payload;
  m.schema = 2;
  m.kind = "pinewell-native-update";
  m.version = version;
  m.runtime_family = kFamily;
  m.host_protocol = 3;
  m.data_schema = 5;
  m.platform = "linux";
  m.architecture = "x64";
  m.files = inventory_of(files);
  // The first path segment decides the group. A path outside these four folders is listed in files
  // only, and with several agent/ files the last one becomes the agent.
  for (auto const& file : files) {
    if (file.path.starts_with("frontend/")) m.payload.frontend.push_back(file.path);
    if (file.path.starts_with("data/")) m.payload.data.push_back(file.path);
    if (file.path.starts_with("skills/")) m.payload.skills.push_back(file.path);
    if (file.path.starts_with("agent/")) m.payload.agent = file.path;
  }
  // These values are fixed whatever files are passed, and no archive is written.
  m.archive = ArchiveRecord{"release.zip", std::string(64, 'a'), 4096};
  sign_manifest(signed_manifest);
  return signed_manifest;
}

// Version 1.2.3 gives the second field 1.2.3-release, with a manifest of the sample files.
Pointer sample_pointer(std::string const& version) {
  return Pointer{version, version + "-release", signed_manifest(version)};
}

}  // namespace mb::updates::testing
