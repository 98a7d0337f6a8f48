// Starting an agent from its checked file, and only while it is as checked.
#include "agent/agent_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/files.h"
#include "core/sha256.h"
#include "unit/updates/update_test_support.h"

namespace mb {
namespace {

namespace fs = std::filesystem;
namespace ut = updates::testing;

TEST(SpawnAgent, AnElfImageRunsWithOnlyItsStandardStreams) {
  auto digest = updates::hash_regular_file("/bin/cat");
  struct stat status {};
  ASSERT_TRUE(digest && ::stat("/bin/cat", &status) == 0);
  auto image = updates::open_verified_agent("/bin/cat", {*digest, std::uint64_t(status.st_size), true});
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_FALSE(image->script);

  auto spawned = spawn_agent(*image, "/bin/cat", "/", {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(spawned) << spawned.error().text();
  pid_t const pid = spawned->child.pid;
  ASSERT_TRUE(write_all(spawned->input.get(), "ping\n"));
  char echoed[5] = {};
  ASSERT_TRUE(read_some(spawned->output.get(), echoed, sizeof echoed));
  EXPECT_EQ(std::string(echoed, sizeof echoed), "ping\n");

  std::set<std::string> descriptors;
  for (auto const& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    descriptors.insert(entry.path().filename());
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
  // The release file itself, so an agent can start itself again.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::canonical("/bin/cat"));

  spawned->input.reset();  // cat ends at the end of its input
  int wait_status = 0;
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
}

std::string run_to_end(SpawnedAgent& spawned) {
  spawned.input.reset();
  std::string text;
  char buffer[256];
  while (auto got = read_some(spawned.output.get(), buffer, sizeof buffer)) {
    if (*got == 0) break;
    text.append(buffer, *got);
  }
  int wait_status = 0;
  ::waitpid(spawned.child.pid, &wait_status, 0);
  return text;
}

TEST(SpawnAgent, AScriptIsStartedByItsOwnPath) {
  ut::ScratchDir dir;
  std::string const program = dir / "agent";
  std::string const script = "#!/bin/sh\necho \"$0\"\n";
  ut::write_file(program, script, 0755);
  auto image = updates::open_verified_agent(program, {sha256_hex(script), script.size(), true});
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_TRUE(image->script);
  auto spawned = spawn_agent(*image, program, dir.path(), {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(spawned) << spawned.error().text();
  EXPECT_EQ(run_to_end(*spawned), program + "\n");
}

struct SwapCase {
  char const* name;
  std::string_view program;  // the checked agent
  std::function<void(std::string const& path)> swap;
  std::string_view output;  // empty: refused
};

TEST(SpawnAgent, AFileChangedAfterItsCheckNeverRuns) {
  std::string const elf = "/bin/echo";
  auto const rename_over = [](std::string const& path) {
    ut::write_file(path + ".new", "#!/bin/sh\necho swapped\n", 0755);
    ::rename((path + ".new").c_str(), path.c_str());
  };
  auto const rewrite = [](std::string const& path) {
    std::ofstream(path, std::ios::in | std::ios::out) << "#!/bin/sh\necho swapped\n";
  };
  // Its own first byte written again: new times, the signed bytes.
  auto const same_byte = [](std::string const& path) {
    auto const first = ut::read_file(path).front();
    std::ofstream(path, std::ios::in | std::ios::out).put(first);
  };
  // The last byte is in the section headers, which nothing loading the program reads.
  auto const last_byte = [](std::string const& path) {
    auto const bytes = ut::read_file(path);
    std::ofstream file(path, std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(bytes.size() - 1));
    file.put(static_cast<char>(bytes.back() ^ 1));
  };
  SwapCase const cases[] = {
      {"ELF untouched", "elf", [](std::string const&) {}, "\n"},
      {"script untouched", "#!/bin/sh\necho checked\n", [](std::string const&) {}, "checked\n"},
      {"ELF written in place with the same byte", "elf", same_byte, "\n"},
      {"script written in place with the same byte", "#!/bin/sh\necho checked\n", same_byte, "checked\n"},
      // Unlinked by the rename, the checked file is no longer the release's.
      {"ELF renamed over", "elf", rename_over, ""},
      {"ELF removed", "elf", [](std::string const& path) { ::unlink(path.c_str()); }, ""},
      {"ELF written in place", "elf", last_byte, ""},
      {"script renamed over", "#!/bin/sh\necho checked\n", rename_over, ""},
      {"script rewritten in place", "#!/bin/sh\necho checked\n", rewrite, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ut::ScratchDir dir;
    std::string const program = dir / "agent";
    std::string const bytes = c.program == "elf" ? ut::read_file(elf) : std::string(c.program);
    ut::write_file(program, bytes, 0755);
    auto image = updates::open_verified_agent(program, {sha256_hex(bytes), bytes.size(), true});
    ASSERT_TRUE(image) << image.error().text();
    c.swap(program);
    std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
    auto spawned = spawn_agent(*image, program, dir.path(), environment);
    if (c.output.empty()) {
      ASSERT_FALSE(spawned);
      EXPECT_EQ(spawn_error_text(program, dir.path(), spawned.error()),
                "Start native agent at " + program + " (working directory " + dir.path() +
                    "): agent changed after it was verified");
      continue;
    }
    ASSERT_TRUE(spawned) << spawned.error().text();
    EXPECT_EQ(run_to_end(*spawned), c.output);
  }
}

// The check and the start of an agent, in /: what it wrote, or the error.
std::string checked_start(std::string const& program) {
  auto digest = updates::hash_regular_file(program);
  struct stat status {};
  if (!digest || ::stat(program.c_str(), &status) != 0) return "unreadable";
  auto image = updates::open_verified_agent(program, {*digest, std::uint64_t(status.st_size), true});
  if (!image) return image.error().text();
  auto spawned = spawn_agent(*image, program, "/", {"PATH=/usr/bin:/bin"});
  if (!spawned) return spawned.error().text();
  return run_to_end(*spawned);
}

TEST(SpawnAgent, AnotherUsersFileStartsWithoutALease) {
  // /bin/echo is root's: any other user, without CAP_LEASE, can have no lease
  // on it, and its times alone guard it, as on a file system without leases.
  uid_t const user = ::geteuid() == 0 ? 65534 : ::geteuid();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t const pid = ::fork();
  if (pid == 0) {
    bool const became = ::geteuid() == user || (::setgid(user) == 0 && ::setuid(user) == 0);
    std::string const said = became ? checked_start("/bin/echo") : "no such user";
    (void)!::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  Fd reading(report[0]);
  std::string said;
  char buffer[256];
  while (auto got = read_some(reading.get(), buffer, sizeof buffer)) {
    if (*got == 0) break;
    said.append(buffer, *got);
  }
  ::waitpid(pid, nullptr, 0);
  if (said == "no such user") GTEST_SKIP() << "cannot become user " << user;
  EXPECT_EQ(said, "\n");
  EXPECT_EQ(checked_start("/bin/echo"), "\n");
}

// Another process of the same user, forked: `before` runs at once, `after`
// when asked; each answers whether it did what it was for. It lives on until
// it is destroyed.
class Racer {
 public:
  Racer(std::function<bool()> before, std::function<bool()> after) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char done = before() ? 1 : 0;
      (void)!::write(ready[1], &done, 1);
      if (::read(go[0], &done, 1) == 1) done = after() ? 1 : 0;
      (void)!::write(ready[1], &done, 1);
      // Keeps what it opened until it is ended.
      (void)!::read(go[0], &done, 1);
      ::_exit(0);
    }
    ready_.reset(ready[0]);
    go_.reset(go[1]);
    ::close(ready[1]);
    ::close(go[0]);
  }
  Racer(Racer&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), ready_(std::move(other.ready_)), go_(std::move(other.go_)) {}
  Racer& operator=(Racer&&) = delete;
  ~Racer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Whether the step that was asked for (the first: `before`) was done.
  bool step_done() {
    char done = 0;
    return ::read(ready_.get(), &done, 1) == 1 && done == 1;
  }
  bool run_after() {
    char const go = 1;
    return ::write(go_.get(), &go, 1) == 1 && step_done();
  }

 private:
  pid_t pid_ = -1;
  Fd ready_, go_;
};

// A shared writable mapping of the file, its descriptor closed, whose page at
// `offset` is written (with the bytes it holds) before the check: written
// again after it, through the same mapping, the file keeps its times.
struct DirtyMapping {
  std::string path;
  std::size_t offset = 0;
  std::string changed;
  unsigned char* bytes = nullptr;
  std::size_t size = 0;

  bool dirty() {
    Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) return false;
    size = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) return false;
    bytes = static_cast<unsigned char*>(mapped);
    auto volatile* const byte = bytes + offset;
    *byte = *byte;
    return true;
  }
  bool write_changed() {
    std::memcpy(bytes + offset, changed.data(), changed.size());
    // Unmapped, so nothing holds the file for writing at the start.
    return ::munmap(bytes, size) == 0;
  }
};

// Whether this file system gives read leases to the host's user.
bool leases_available(std::string const& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file || ::fcntl(file.get(), F_SETSIG, SIGURG) != 0) return false;
  return ::fcntl(file.get(), F_SETLEASE, F_RDLCK) == 0;
}

struct RaceCase {
  char const* name;
  std::string_view program;  // the checked agent
  std::function<Racer(std::string const& path, std::string const& bytes)> racer;
  std::string_view outcome;  // what it wrote, else the refusal of the start
};

Racer mapping_written_after_the_check(std::string const& path, std::size_t offset, std::string changed) {
  auto mapping = std::make_shared<DirtyMapping>(DirtyMapping{path, offset, std::move(changed)});
  return Racer([mapping] { return mapping->dirty(); }, [mapping] { return mapping->write_changed(); });
}

TEST(SpawnAgent, AWriterNearTheAgentStartsItOnlyWhileItHoldsTheSignedBytes) {
  ut::ScratchDir probe;
  ut::write_file(probe / "file", "x");
  if (!leases_available(probe / "file")) GTEST_SKIP() << "no read leases on " << probe.path();
  std::string const script = "#!/bin/sh\necho checked\n";
  // Opened for writing after the check and closed again, nothing written
  // (printf '' >> agent); or held open through the start.
  auto const open_for_writing = [](std::string const& path, bool keep) {
    return Racer([] { return true; },
                 [path, keep] {
                   // Not waiting for the host to let the file go: the open's
                   // first try is what the check must not have held up.
                   int const file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
                   if (file >= 0 && !keep) ::close(file);
                   return file >= 0;
                 });
  };
  RaceCase const cases[] = {
      {"script written through a mapping dirtied before the check", script,
       [](std::string const& path, std::string const&) { return mapping_written_after_the_check(path, 15, "swapped"); },
       "agent changed after it was verified"},
      {"ELF written through a mapping dirtied before the check", "elf",
       [](std::string const& path, std::string const& bytes) {
         // The last byte is in the section headers, which nothing loading the program reads.
         return mapping_written_after_the_check(path, bytes.size() - 1, std::string(1, char(bytes.back() ^ 1)));
       },
       "agent changed after it was verified"},
      {"script opened for writing after the check", script,
       [&](std::string const& path, std::string const&) { return open_for_writing(path, false); }, "checked\n"},
      {"ELF opened for writing after the check", "elf",
       [&](std::string const& path, std::string const&) { return open_for_writing(path, false); }, "\n"},
      {"script held open for writing through the start", script,
       [&](std::string const& path, std::string const&) { return open_for_writing(path, true); },
       "agent is open for writing"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ut::ScratchDir dir;
    std::string const program = dir / "agent";
    std::string const bytes = c.program == "elf" ? ut::read_file("/bin/echo") : std::string(c.program);
    ut::write_file(program, bytes, 0755);
    Racer racer = c.racer(program, bytes);
    ASSERT_TRUE(racer.step_done());
    auto image = updates::open_verified_agent(program, {sha256_hex(bytes), bytes.size(), true});
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_TRUE(racer.run_after()) << "the writer was held up by the check";
    auto spawned = spawn_agent(*image, program, dir.path(), {"PATH=/usr/bin:/bin"});
    if (spawned) {
      EXPECT_EQ(run_to_end(*spawned), c.outcome);
      continue;
    }
    EXPECT_EQ(spawned.error().text(), c.outcome);
  }
}

// Whether `file` holds a lease now, as /proc/locks lists them.
bool leased_now(struct stat const& file) {
  std::ifstream locks("/proc/locks");
  std::string const inode = ":" + std::to_string(file.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("LEASE") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

TEST(SpawnAgent, AWriterThatOpensWhileTheStartHashesIsLetGoAndTheUnchangedAgentStarts) {
  ut::ScratchDir dir;
  ut::write_file(dir / "probe", "x");
  if (!leases_available(dir / "probe")) GTEST_SKIP() << "no read leases on " << dir.path();
  // Long enough to hash that a writer finds the start's lease.
  std::string const program = dir / "agent";
  std::string const bytes = "#!/bin/sh\necho checked\nexit 0\n" + std::string(64 << 20, '#');
  ut::write_file(program, bytes, 0755);
  auto image = updates::open_verified_agent(program, {sha256_hex(bytes), bytes.size(), true});
  ASSERT_TRUE(image) << image.error().text();

  std::atomic<bool> started{false}, saw_lease{false}, opened{false};
  std::thread writer([&] {
    while (!started.load() && !leased_now(image->checked)) {
    }
    saw_lease = !started.load();
    // Waits while the host holds the lease, as any writer does.
    int const file = ::open(program.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (file >= 0) ::close(file);
    opened = file >= 0;
  });
  auto spawned = spawn_agent(*image, program, dir.path(), {"PATH=/usr/bin:/bin"});
  started = true;
  image->file.reset();  // the checked file let go, whatever the start kept
  writer.join();
  EXPECT_TRUE(opened);
  ASSERT_TRUE(spawned) << spawned.error().text();
  EXPECT_EQ(run_to_end(*spawned), "checked\n");
  if (!saw_lease) GTEST_SKIP() << "the start was over before the writer found its lease";
}

// Another program that opens `path` for writing and closes it again, changing
// nothing, every 5 ms until it is ended, as an editor, a build or a backup
// tool near the agent may.
class BusyWriter {
 public:
  explicit BusyWriter(std::string const& path) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    struct timespec const period {0, 5'000'000};
    for (;;) {
      // Waits, as any writer does, while the host holds a lease on the file.
      int const file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (file >= 0) ::close(file);
      ::nanosleep(&period, nullptr);
    }
  }
  BusyWriter(BusyWriter const&) = delete;
  BusyWriter& operator=(BusyWriter const&) = delete;
  ~BusyWriter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(SpawnAgent, AnUnchangedAgentStartsThoughAnotherProgramOpensItForWritingEveryFewMilliseconds) {
  struct Case {
    char const* name;
    std::string bytes;
    std::string_view output;
  };
  // The script takes longer to hash than the writer's period: every lease
  // taken on it is broken.
  Case const cases[] = {
      {"script", "#!/bin/sh\necho checked\nexit 0\n" + std::string(16 << 20, '#'), "checked\n"},
      {"ELF", ut::read_file("/bin/echo"), "\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ut::ScratchDir dir;
    std::string const program = dir / "agent";
    ut::write_file(program, c.bytes, 0755);
    auto image = updates::open_verified_agent(program, {sha256_hex(c.bytes), c.bytes.size(), true});
    ASSERT_TRUE(image) << image.error().text();
    BusyWriter const writer(program);
    for (int start = 0; start < 5; ++start) {
      auto spawned = spawn_agent(*image, program, dir.path(), {"PATH=/usr/bin:/bin"});
      ASSERT_TRUE(spawned) << "start " << start << ": " << spawned.error().text();
      EXPECT_EQ(run_to_end(*spawned), c.output);
    }
  }
}

}  // namespace
}  // namespace mb
