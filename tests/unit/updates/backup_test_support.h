// Fixtures for the profile backup, boot selection and trial tests: a small
// real profile, a picture of a profile tree to compare, and an update
// storage with a baseline payload and a staged release.
#pragma once

#include <map>
#include <string>

#include "update_test_support.h"
#include "updates/update_runtime.h"

namespace mb::updates::testing {

// Every item below `root` (links not followed): "d" for a folder,
// "l:<target>" for a link, else "f<mode>:<content>".
std::map<std::string, std::string> tree_state(std::string const& root, bool with_modes = false);

// The profile items only (the data directory minus the update storage and
// the payload folder).
std::map<std::string, std::string> profile_state(std::string const& data_dir);

// A profile with file entries, folder entries with packed (small, portable
// names) and copied (large or non-portable names) files, nested folders, an
// empty folder entry and one cloud-storage entry.
void write_sample_profile(std::string const& data_dir);

// The baseline payload of test_runtime() under runtime.payload_root.
void write_baseline(UpdateRuntime const& runtime);

// A release folder for `version` and its staged pointer; returns the pointer.
// `extra_data_files` small data files make its manifest larger.
Pointer stage_release(UpdateRuntime const& runtime, std::string const& version, int extra_data_files = 0);

// pending.json naming `version`.
void write_pending(UpdateRuntime const& runtime, std::string const& version);

// A data directory with baseline, storage tree, sample profile and, when
// asked, a staged and pending update 1.2.3.
struct UpdateFixture {
  ScratchDir scratch;
  UpdateRuntime runtime;
  explicit UpdateFixture(bool pending = true);
  std::string storage(std::string_view name) const { return runtime.storage_root + "/" + std::string(name); }
  std::string profile(std::string_view name) const { return runtime.data_dir + "/" + std::string(name); }
};

}  // namespace mb::updates::testing
