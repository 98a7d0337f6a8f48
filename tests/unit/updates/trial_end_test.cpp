// Confirmation, failure report and rollback of a trial, and the deferred notice.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "backup_test_support.h"
#include "updates/backup/backup_restore.h"
#include "updates/boot_selection.h"
#include "updates/metadata_files.h"
#include "updates/trial.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::read_file;
using testing::UpdateFixture;
using testing::write_file;

// The token the fixture starts its trial with. Confirmation and failure report must give the same
// one; "boot-2" plays another launch.
constexpr char kBootId[] = "boot-1";

// A fixture with a trial of 1.2.3 running.
struct TrialFixture : UpdateFixture {
  std::map<std::string, std::string> profile_before;
  TrialPointer trial;
  TrialFixture() {
    profile_before = testing::tree_state(runtime.data_dir + "/vault", true);
    auto selection = select_boot_runtime(runtime, kBootId);
    // Throws because the fatal gtest assertions return from the function and cannot be used in a
    // constructor.
    if (!selection) throw std::runtime_error(selection.error().text());
    trial = *read_trial_pointer(storage("trial.json"));
  }
  // Lists names only, without contents, and leaves out the releases and staged trees. Comparing
  // two lists shows whether a file such as "active.json" or "trial.json" appeared or went away.
  std::string storage_files() const {
    std::string names;
    for (auto const& [path, kind] : testing::tree_state(runtime.storage_root)) {
      if (!path.starts_with("releases") && !path.starts_with("staged")) names += path + " ";
    }
    return names;
  }
};

TEST(ConfirmTrialReady, WrongTokenOrChangedReleaseChangesNothing) {
  TrialFixture f;
  auto const before = f.storage_files();
  auto wrong = confirm_trial_ready(f.runtime, "boot-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "invalid update metadata: readiness token does not match current trial");
  EXPECT_EQ(f.storage_files(), before);

  write_file(f.storage("releases/1.2.3-release/skills/read.md"), "# reaD");  // same size, other bytes
  // The token is right this time, so the refusal comes from hashing the release again. A check of
  // sizes alone would let the edit through.
  auto changed = confirm_trial_ready(f.runtime, kBootId);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "invalid update metadata: file hash mismatch: skills/read.md");
  EXPECT_FALSE(exists(f.storage("active.json")));
  EXPECT_EQ(f.storage_files(), before);
}

TEST(ConfirmTrialReady, MakesTheTrialActiveAndDropsItsBackup) {
  TrialFixture f;
  testing::write_pending(f.runtime, "1.2.3");  // the updater wrote one during the trial
  ASSERT_TRUE(confirm_trial_ready(f.runtime, kBootId));
  auto active = read_active_pointer(f.storage("active.json"));
  ASSERT_TRUE(active && *active);
  // The active pointer takes the trial's version, directory and manifest. The backup name is not
  // carried over, as the backup itself is dropped.
  EXPECT_EQ(**active, (Pointer{f.trial.version, f.trial.directory, f.trial.manifest}));
  EXPECT_FALSE(exists(f.storage("trial.json")));
  EXPECT_FALSE(exists(f.storage("pending.json")));
  EXPECT_FALSE(exists(f.storage("backups/" + f.trial.backup)));

  // Confirming is not repeatable: "trial.json" is gone after the first success, so the second call
  // fails with ENOENT.
  auto again = confirm_trial_ready(f.runtime, kBootId);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "I/O error: No such file or directory (os error 2)");
}

TEST(ReportTrialFailure, RestoresTheProfilePrivatelyAndThePreviousPointer) {
  TrialFixture f;
  auto wrong = report_trial_failure(f.runtime, "boot-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "invalid update metadata: failure token does not match current trial");

  // Taken before the edits below, which cover the three ways a trial can change a profile: a file
  // changed, a file added and a file removed. The restore must undo each of them.
  auto const full_before = testing::profile_state(f.runtime.data_dir);
  write_file(f.profile("vault/notes/a.json"), "edited during the trial");
  write_file(f.profile("custom-pets/cat.png"), "created during the trial");
  fs::remove(f.profile("settings.json"));
  ::umask(022);
  // Under a mask of 022, a folder created with 0777 would end as 0755 and a file created with 0666
  // as 0644, so the private modes checked below must come from the restore itself.
  ASSERT_TRUE(report_trial_failure(f.runtime, kBootId));

  EXPECT_EQ(testing::profile_state(f.runtime.data_dir), full_before);
  EXPECT_FALSE(exists(f.profile("custom-pets")));
  // Restored data is private whatever the creation mask allows.
  auto const modes = testing::tree_state(f.runtime.data_dir + "/vault", true);
  EXPECT_EQ(modes.at("notes"), "d");
  // The number after "f" is the mode in decimal: 384 is octal 0600. The two files cover both ways
  // the backup holds data, packed and copied.
  EXPECT_EQ(modes.at("notes/a.json"), "f384:note a");                           // 0600, packed
  EXPECT_EQ(modes.at("large.bin"), "f384:" + std::string(65'537, 'L'));         // 0600, copied
  // The tree state shows a folder only as "d", so its mode needs a stat of its own.
  struct stat status {};
  ASSERT_EQ(::stat(f.profile("vault/notes").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_FALSE(exists(f.storage("trial.json")));
  // No release was active before this trial, so going back to the previous pointer means having no
  // "active.json".
  EXPECT_FALSE(exists(f.storage("active.json")));
  EXPECT_TRUE(fs::is_empty(f.storage("backups")));
}

// Puts a link, FIFO or file where the profile had an entry, then starts again with another token.
// For "vault" replaced by a link to "outside", rollback must unlink the link and build a real
// folder. Deleting through the link would lose "keep.txt", and restoring through it would write
// the vault's files into "outside".
TEST(RollbackTrial, RemovesWhatTheTrialLeftWhereEntriesWereWithoutFollowingIt) {
  enum class Leftover { link_to_folder, link_to_file, dangling_link, fifo, file };
  struct Case {
    char const* place;  // an entry, or the folder of nested entries
    Leftover leftover;
  };
  Case const cases[] = {
      {"vault", Leftover::link_to_folder},         {"settings.json", Leftover::link_to_file},
      {"workspace.json", Leftover::fifo},          {"vault", Leftover::fifo},
      {"custom-pets", Leftover::dangling_link},    {"cloud-storage", Leftover::link_to_folder},
      {"vault", Leftover::file},                   {"cloud-storage", Leftover::file},
  };
  for (auto const& c : cases) {
    TrialFixture f;
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    auto const outside = f.scratch / "outside";
    write_file(outside + "/keep.txt", "keep");
    auto const place = f.profile(c.place);
    // Clears the place first, since a link or FIFO cannot be created over an existing entry.
    fs::remove_all(place);
    switch (c.leftover) {
      case Leftover::link_to_folder: fs::create_directory_symlink(outside, place); break;
      case Leftover::link_to_file: fs::create_symlink(outside + "/keep.txt", place); break;
      case Leftover::dangling_link: fs::create_symlink(outside + "/missing", place); break;
      case Leftover::fifo: ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); break;
      case Leftover::file: write_file(place, "a file where a folder was"); break;
    }
    // The next start rolls the trial back and boots the release before it.
    auto selection = select_boot_runtime(f.runtime, "boot-2");
    ASSERT_TRUE(selection) << c.place << ": " << selection.error().text();
    EXPECT_FALSE(selection->trial) << c.place;
    EXPECT_EQ(testing::profile_state(f.runtime.data_dir), profile_before) << c.place;
    // Compares the whole outside tree, so both a lost "keep.txt" and an added file would show.
    EXPECT_EQ(testing::tree_state(outside), (std::map<std::string, std::string>{{"keep.txt", "f:keep"}})) << c.place;
    EXPECT_FALSE(exists(f.storage("trial.json"))) << c.place;
  }
}

// Runs `body` as a user without privileges and returns its failure text
// (empty when it passed). Root passes every permission check, so under root
// the tree is handed to "nobody" and `body` runs in a child that drops to it.
std::string run_unprivileged(std::string const& tree, std::function<std::string()> const& body) {
  // Without root, the permission checks already apply, so the body runs in this process.
  if (::geteuid() != 0) return body();
  passwd const* nobody = ::getpwnam("nobody");
  uid_t const uid = nobody != nullptr ? nobody->pw_uid : 65534;
  gid_t const gid = nobody != nullptr ? nobody->pw_gid : 65534;
  ::lchown(tree.c_str(), uid, gid);
  // Uses lchown so that a link in the tree changes owner itself and its target outside does not.
  for (auto const& item : fs::recursive_directory_iterator(tree)) ::lchown(item.path().c_str(), uid, gid);
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  pid_t const child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    // The groups go first: once setuid has given up root, the process may no longer change them.
    // If a call fails, the body does not run and the text says so.
    std::string text = ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0
                           ? body()
                           : std::string("could not drop to nobody");
    // A pass while still root would prove nothing, so it is turned into a failure.
    if (text.empty() && ::geteuid() == 0) text = "still root";
    (void)::write(ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[512];
  // Reads to the end before waiting for the child, because a child blocked on a full pipe would
  // never exit. The end is seen only because the parent closed its own write end above.
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(got));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that crashed sends no text, which would look like a pass, so an abnormal end adds
  // words of its own.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return text + " (the child did not finish)";
  return text;
}

// Deleting an entry needs write permission on its folder, so the rollback must first make the 0555
// folders writable. Root would skip that check, which is why the body runs unprivileged.
TEST(RollbackTrial, RemovesFoldersWithoutWritePermissionAsAnUnprivilegedUser) {
  // `go mod download` leaves its module cache read-only: 0555 folders and
  // 0444 files, which only their owner can open up again.
  struct Case {
    char const* cache;  // the read-only tree the trial left
    char const* top;    // the highest folder locked with it
  };
  Case const cases[] = {
      {"vault/go/pkg/mod/example.com/m@v1.0.0", "vault"},
      {"custom-pets/go/pkg/mod/example.com/m@v1.0.0", "custom-pets/go"},
      {"cloud-storage/links.json/m@v1.0.0", "cloud-storage"},  // above nested entries
  };
  for (auto const& c : cases) {
    TrialFixture f;
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    auto const failure = run_unprivileged(f.scratch.path(), [&]() -> std::string {
      write_file(f.profile(c.cache) + "/go.mod", "module example.com/m", 0444);
      for (fs::path folder = f.profile(c.cache);; folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0555);
        if (folder == fs::path(f.profile(c.top))) break;
      }
      auto selection = select_boot_runtime(f.runtime, "boot-2");
      if (!selection) return selection.error().text();
      return selection->trial ? "the trial still runs" : "";
    });
    EXPECT_EQ(failure, "") << c.cache;
    // Checked on the disk, since under root the body's work happened in the child and only its
    // text came back.
    EXPECT_EQ(testing::profile_state(f.runtime.data_dir), profile_before) << c.cache;
    EXPECT_FALSE(exists(f.storage("trial.json"))) << c.cache;
  }
}

// Holds the soft limit of open files at `count` for its lifetime.
class OpenFileLimit {
 public:
  // Lowers only the soft limit. The hard limit stays as it was, so the destructor can raise the
  // soft one again without privileges.
  explicit OpenFileLimit(rlim_t count) {
    ::getrlimit(RLIMIT_NOFILE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = count;
    ::setrlimit(RLIMIT_NOFILE, &limited);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
  // A copy would restore the limit a second time, at the end of its own lifetime.
  OpenFileLimit(OpenFileLimit const&) = delete;
  OpenFileLimit& operator=(OpenFileLimit const&) = delete;

 private:
  rlimit previous_{};
};

TEST(RollbackTrial, RemovesADeepTreeWithinTheUsualLimitOfOpenFiles) {
  // 600 levels: more than the usual desktop limit of 1024 open files allows a
  // removal that holds a descriptor or two for every level.
  for (char const* entry : {"vault", "tool-results"}) {
    TrialFixture f;
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    std::string deep = f.profile(entry) + "/deep";
    // With two descriptors held for each level, 600 levels would need 1,200, above the 1,024
    // allowed.
    for (int level = 0; level < 600; ++level) deep += "/d";
    write_file(deep + "/leaf.txt", "leaf");
    auto selection = [&] {
      // The limit covers only the rollback and is lifted when the lambda returns, before the trees
      // are compared.
      OpenFileLimit const limit(1024);
      return select_boot_runtime(f.runtime, "boot-2");
    }();
    ASSERT_TRUE(selection) << entry << ": " << selection.error().text();
    EXPECT_FALSE(selection->trial) << entry;
    EXPECT_EQ(testing::profile_state(f.runtime.data_dir), profile_before) << entry;
  }
}

TEST(RollbackTrial, DamagedBackupChangesNothing) {
  TrialFixture f;
  // Stands for a change made by the trial. A rollback that touched the profile before checking its
  // backup would undo or remove it, so "edited" must still be there after the failure.
  // "trial.json" stays as well, so the trial is not taken as ended.
  write_file(f.profile("settings.json"), "edited");
  fs::remove(f.storage("backups/" + f.trial.backup + "/snapshot.json"));
  ASSERT_FALSE(report_trial_failure(f.runtime, kBootId));
  EXPECT_EQ(read_file(f.profile("settings.json")), "edited");
  EXPECT_TRUE(exists(f.storage("trial.json")));
}

TEST(ReadDeferredUpdate, ShowsAReadableNoticeOnce) {
  struct Case {
    char const* name;
    std::string content;  // empty: see `link`
    char const* link;     // a link to this target instead of a file
    std::optional<std::string> message;
    char const* error;  // or the expected error's start
    bool stays;
  };
  std::string const long_text(1500, 'x');
  // Holds 1,001 characters in 1,003 bytes. The cut to 1,000 characters keeps the first two-byte
  // letter whole, giving 1,001 bytes; a cut at 1,000 bytes would split it.
  std::string const accented = std::string(999, 'a') + "\xc3\xa9\xc3\xa9";
  // A notice that parses is removed even when it has no text message to show. One that cannot be
  // parsed, or is a link, stays; a dangling link counts as no notice and gives no error.
  Case const cases[] = {
      {"long message", R"({"message":")" + long_text + R"(","version":"1.2.3"})", nullptr, std::string(1000, 'x'),
       nullptr, false},
      {"counted in characters", R"({"message":")" + accented + R"("})", nullptr, std::string(999, 'a') + "\xc3\xa9",
       nullptr, false},
      {"number message", R"({"message":5})", nullptr, std::nullopt, nullptr, false},
      {"no message", R"(["x"])", nullptr, std::nullopt, nullptr, false},
      {"not JSON", "{", nullptr, std::nullopt, "invalid update metadata: EOF while parsing", true},
      {"link to a notice", "", "real.json", std::nullopt, "invalid update metadata: invalid pointer file", true},
      {"dangling link", "", "missing.json", std::nullopt, nullptr, true},
  };
  for (auto const& c : cases) {
    UpdateFixture f(false);
    auto const path = f.storage("deferred-update.json");
    if (c.link) {
      // Only "real.json" exists, so the link to "missing.json" dangles. The first link leads to a
      // valid notice and must still be refused.
      write_file(f.storage("real.json"), R"({"message":"m"})");
      fs::create_symlink(f.storage(c.link), path);
    } else {
      write_file(path, c.content);
    }
    auto notice = read_deferred_update(f.runtime);
    if (c.error) {
      ASSERT_FALSE(notice) << c.name;
      EXPECT_TRUE(notice.error().text().starts_with(c.error)) << c.name << ": " << notice.error().text();
    } else {
      ASSERT_TRUE(notice) << c.name << ": " << notice.error().text();
      EXPECT_EQ(*notice, c.message) << c.name;
    }
    // Looks at the link itself, so a dangling one still counts as present.
    EXPECT_EQ(fs::symlink_status(path).type() != fs::file_type::not_found, c.stays) << c.name;
  }
}

}  // namespace
}  // namespace mb::updates
