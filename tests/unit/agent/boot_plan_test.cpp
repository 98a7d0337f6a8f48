// The boot plan on a real installed runtime folder (payload, trust key and
// descriptor as the engine stager lays them out) and a real data directory.
#include "agent/boot_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json_writer.h"
#include "unit/updates/backup_test_support.h"
#include "updates/manifest_json.h"
#include "updates/storage.h"

namespace mb {
namespace {

namespace fs = std::filesystem;
namespace ut = updates::testing;

// Read while globals are initialised, before a test runs, and placed in each payload as the real
// trust key.
std::string const kTrustKey = ut::read_file(ut::test_data_file("update-test-key.pub.pem"));

// An installed runtime beside a data directory. The descriptor is that of
// ut::test_runtime(), so the update fixtures' releases fit it.
struct Installed {
  // Must stay the first member: members are initialised in order of declaration, and `folders`
  // builds its paths from it.
  ut::ScratchDir scratch;
  LaunchFolders folders{scratch / "runtime", scratch / "data"};
  updates::RuntimeDescriptor descriptor = ut::test_runtime().descriptor;
  std::vector<ut::PayloadFile> payload = {{"agent/run", "#!/bin/sh\nexit 0\n", true},
                                          {"frontend/index.html", "<base>"},
                                          {"trust/update-public.pem", kTrustKey}};

  // Leaves a state in which plan_boot succeeds: an existing data folder, and a descriptor that
  // matches the payload on disk. Each test then changes one thing about it.
  Installed() {
    fs::create_directories(folders.data_dir);
    write();
  }

  // Writes the payload and a descriptor listing it; `baselineAgent` left out when `agent` is empty.
  void write(std::string const& agent = "agent/run") {
    // The list returned for the files just written is what the descriptor text below carries. A
    // file changed later without another write() therefore no longer matches its entry, which the
    // case with the changed agent depends on.
    descriptor.baseline_files = ut::write_payload(path("payload"), payload);
    // The object stays open until the closing brace added in the last line, so that the optional
    // member can still follow. Values are pasted in without escaping and must not hold quotes or
    // backslashes.
    std::string text = R"({"baseline_version":")" + descriptor.baseline_version + R"(","runtimeFamily":")" +
                       descriptor.runtime_family + R"(","hostProtocol":3,"dataSchema":5,"platform":")" +
                       descriptor.platform + R"(","architecture":"x64","baseline_files":)" +
                       json::to_compact(updates::file_map_to_json_value(descriptor.baseline_files));
    if (!agent.empty()) text += R"(,"baselineAgent":")" + agent + "\"";
    ut::write_file(path("native-runtime.json"), text + "}");
  }

  std::string path(std::string const& name) const { return (folders.baseline_root / name).string(); }
  // The update runtime the plan builds, for the fixtures that stage releases.
  updates::UpdateRuntime runtime() const {
    // test_runtime() derives its paths from the data folder alone, so the payload root has to be
    // pointed at this installation.
    auto runtime = ut::test_runtime(folders.data_dir.string());
    runtime.payload_root = path("payload");
    return runtime;
  }
  std::string storage(std::string const& name) const { return runtime().storage_root + "/" + name; }
};

// `text` with "{runtime}" and "{data}" replaced by the folders' paths.
std::string with_folders(std::string text, LaunchFolders const& folders) {
  // The scratch paths are known only at run time, so the tables of cases hold marks instead. With
  // a runtime folder /tmp/x/runtime, "at {runtime}: gone" becomes "at /tmp/x/runtime: gone". Only
  // the first occurrence of each mark is replaced, and a text without marks comes back unchanged.
  for (auto const& [name, path] : {std::pair{std::string("{runtime}"), folders.baseline_root.string()},
                                   std::pair{std::string("{data}"), folders.data_dir.string()}}) {
    if (auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), path);
  }
  return text;
}

// A fault made in a fresh installation and the launch's error text.
struct Breakage {
  char const* name;
  // Gets the installation by reference, after its constructor has run, so it can damage files on
  // disk or change the descriptor and call write() again.
  std::function<void(Installed&)> breakage;
  std::string error;
};

// Collects the status texts of a launch in the order they arrive. The callback holds `this`, so
// the object must stay in place for as long as the callback can be called. The views are copied
// into strings, as they need not outlive the call.
struct Reported {
  std::vector<std::pair<std::string, std::string>> texts;
  LaunchStatus status() {
    return [this](std::string_view title, std::string_view detail) { texts.emplace_back(title, detail); };
  }
};

TEST(BootPlan, FirstStartPlansTheInstalledBaseline) {
  Installed installed;
  Reported reported;
  auto plan = plan_boot(installed.folders, reported.status());
  ASSERT_TRUE(plan) << plan.error().text();

  EXPECT_EQ(plan->baseline_root, installed.folders.baseline_root);
  EXPECT_EQ(plan->data_dir, installed.folders.data_dir);
  // The plan names the running program, which here is the test binary itself.
  EXPECT_EQ(plan->executable, fs::read_symlink("/proc/self/exe"));
  ASSERT_TRUE(plan->image);
  ASSERT_TRUE(plan->record);
  auto const& record = *plan->record;
  std::string const payload = installed.path("payload");
  // For the baseline the root is the payload folder and the third member stays empty; the trial
  // test below expects the boot id there.
  EXPECT_EQ(record.selection,
            (updates::BootSelection{payload, "1.0.0", std::nullopt, payload + "/agent/run", false, nullptr}));
  EXPECT_EQ(record.boot_id.size(), 36u);
  EXPECT_EQ(record.deferred_notice, std::nullopt);
  ASSERT_TRUE(record.update_runtime);
  EXPECT_EQ(record.update_runtime->data_dir, installed.folders.data_dir.string());
  EXPECT_EQ(record.update_runtime->storage_root, installed.runtime().storage_root);
  EXPECT_EQ(record.update_runtime->descriptor, installed.descriptor);
  // The whole list is compared, so a second status text during a successful plan would fail too.
  EXPECT_EQ(reported.texts, (decltype(reported.texts){{std::string(kStatusPreparing.title),
                                                        std::string(kStatusPreparing.detail)}}));

  // Every plan is a boot of its own.
  auto again = plan_boot(installed.folders, {});
  // This plan was made with an empty status callback, so plan_boot has to work without one.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->record->boot_id, record.boot_id);
}

TEST(BootPlan, PendingUpdateIsPlannedAsATrialOfItsRelease) {
  Installed installed;
  auto const runtime = installed.runtime();
  // The storage is made before the release is staged, because the release lies inside it, under
  // releases/.
  ASSERT_TRUE(updates::ensure_update_storage(runtime));
  ut::stage_release(runtime, "1.2.3");
  ut::write_pending(runtime, "1.2.3");

  auto plan = plan_boot(installed.folders, {});
  ASSERT_TRUE(plan) << plan.error().text();
  auto const& selection = plan->record->selection;
  std::string const release = installed.storage("releases/1.2.3-release");
  // Compared with the baseline, the root and the agent move from the payload into the release
  // folder, the boot id is filled in and the trial flag is set.
  EXPECT_EQ(selection, (updates::BootSelection{release, "1.2.3", plan->record->boot_id, release + "/agent/run", true,
                                               nullptr}));
  EXPECT_TRUE(plan->image);
  // Planning is not a mere calculation: trial.json is on disk once plan_boot returns, although no
  // agent has been started yet.
  EXPECT_TRUE(ut::exists(installed.storage("trial.json")));
}

TEST(BootPlan, DeferredNoticeIsPlannedOnce) {
  Installed installed;
  ut::write_file(installed.storage("deferred-update.json"), R"({"message":"Later, please.","version":"1.2.3"})");

  auto first = plan_boot(installed.folders, {});
  ASSERT_TRUE(first) << first.error().text();
  // Only the message reaches the record. The same call removes the file, which is why the second
  // plan has no notice to show.
  EXPECT_EQ(first->record->deferred_notice, "Later, please.");
  EXPECT_FALSE(ut::exists(installed.storage("deferred-update.json")));
  auto second = plan_boot(installed.folders, {});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->record->deferred_notice, std::nullopt);
}

TEST(BootPlan, AnInstallationThatFailsItsChecksIsRefusedBeforeTheStorageIsTouched) {
  // The system's text for ENOENT, shared by the three cases in which something is absent.
  std::string const missing = "No such file or directory (os error 2)";
  // Each case damages one thing and leaves the rest valid, so the error text shows which check
  // refused the launch.
  Breakage const cases[] = {
      {"runtime folder gone", [](Installed& i) { fs::remove_all(i.folders.baseline_root); },
       "Locate installed runtime at {runtime}: " + missing},
      {"descriptor missing", [](Installed& i) { fs::remove(i.path("native-runtime.json")); },
       "Read installed runtime inventory: I/O error: " + missing},
      {"descriptor not JSON", [](Installed& i) { ut::write_file(i.path("native-runtime.json"), "{"); },
       "Read installed runtime inventory: invalid update metadata: invalid trusted descriptor: EOF while parsing an "
       "object at line 1 column 1"},
      {"trust key missing", [](Installed& i) { fs::remove(i.path("payload/trust/update-public.pem")); },
       "Read installed runtime trust key: " + missing},
      {"trust key not UTF-8", [](Installed& i) { ut::write_file(i.path("payload/trust/update-public.pem"), "\xff"); },
       "Read installed runtime trust key: stream did not contain valid UTF-8"},
      {"trust key not a key", [](Installed& i) { ut::write_file(i.path("payload/trust/update-public.pem"), "key"); },
       "invalid update metadata: invalid pinned Ed25519 SPKI key"},
      {"another platform",
       [](Installed& i) {
         // Rewriting everything through write() keeps the file list in step with the payload, so
         // the platform is the only thing that does not fit.
         i.descriptor.platform = "windows";
         i.write();
       },
       UpdateError::incompatible_runtime().text()},
      {"data directory a link",
       [](Installed& i) {
         // The folder has to go first, since a link cannot be created over an existing name;
         // remove() manages it because the folder is still empty. The link leads to a real
         // directory, so the path still resolves and the link itself is the only fault.
         fs::remove(i.folders.data_dir);
         fs::create_directory(i.scratch / "elsewhere");
         fs::create_directory_symlink(i.scratch / "elsewhere", i.folders.data_dir);
       },
       "invalid update metadata: runtime root contains a non-directory or reparse point: {data}"},
  };
  for (auto const& c : cases) {
    Installed installed;
    c.breakage(installed);
    Reported reported;
    auto plan = plan_boot(installed.folders, reported.status());
    // Has to be an ASSERT, because the next line reads the error, which a successful plan does not
    // have.
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().text(), with_folders(c.error, installed.folders)) << c.name;
    // The one text was reported before the checks, so it appears even when the runtime folder
    // itself is gone.
    EXPECT_EQ(reported.texts.size(), 1u) << c.name;
    EXPECT_FALSE(ut::exists(installed.scratch / "data/code-updates")) << c.name;
    // Matters for the linked data directory: storage created through the link would turn up in its
    // target.
    EXPECT_FALSE(ut::exists(installed.scratch / "elsewhere/code-updates")) << c.name;
  }
}

TEST(BootPlan, ASelectionThatCannotStartIsRefused) {
  // In the first case agent/run is still in the payload, and only the descriptor fails to name it.
  // In the second the new script has the same 17 bytes in length as the old one, so a comparison
  // of sizes would miss the change and only the hash reveals it.
  Breakage const cases[] = {
      {"no baseline agent", [](Installed& i) { i.write(""); }, kEngineMissingText},
      {"agent changed after the descriptor was written",
       [](Installed& i) { ut::write_file(i.path("payload/agent/run"), "#!/bin/sh\nexit 1\n", 0755); },
       "Select verified native runtime: invalid update metadata: file hash mismatch: agent/run"},
  };
  for (auto const& c : cases) {
    Installed installed;
    c.breakage(installed);
    auto plan = plan_boot(installed.folders, {});
    ASSERT_FALSE(plan) << c.name;
    // Neither text contains a folder path, so they are compared without with_folders().
    EXPECT_EQ(plan.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace mb
