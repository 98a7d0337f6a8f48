#include "agent/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "core/files.h"
#include "core/open_file_limit.h"
#include "core/utf8_error.h"

namespace mb {
namespace {

bool replaced(std::string_view entry) {
  for (std::string_view name : {"PINEWELL_DATA_DIR", "PINEWELL_DESKTOP_HOST", "NODE_OPTIONS", "ELECTRON_RUN_AS_NODE"}) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  }
  return false;
}

// Reported by the child instead of an error number.
constexpr int kChangedSinceCheck = -1;
constexpr int kLeaseBroken = -2;
constexpr char kChangedSinceCheckText[] = "agent changed after it was verified";
constexpr char kOpenForWritingText[] = "agent is open for writing";

// A writer near the agent (an editor, a build, a backup tool) may hold, open
// or write its file at any look. Only the first look leases it: a lease that
// a writer breaks holds that writer up, as it would again at every later look.
// Later looks hash the file afresh without one, and its state from that hash
// to the start decides; a writer still at work after this many is the reason given.
constexpr int kLooks = 5;
constexpr std::chrono::milliseconds kWriterPause{10};

constexpr mode_t kExecutableBits = 0111;

Result<std::pair<Fd, Fd>, OsError> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(last_os_error());
  return std::pair<Fd, Fd>(Fd(ends[0]), Fd(ends[1]));
}

// Why a start did not happen; `look_again` when a writer held, opened or
// wrote the file meanwhile, and a fresh hash may still find the signed bytes.
struct Refusal {
  OsError error;
  bool look_again = false;
};

Unexpected<Refusal> refused(char const* text, bool look_again) {
  return unexpected(Refusal{OsError{0, text}, look_again});
}
Unexpected<Refusal> refused(OsError error) { return unexpected(Refusal{std::move(error), false}); }

// The agent's file as it stands at its start: the checked file opened afresh,
// leased where it can be, and hashed again through this descriptor.
struct StartImage {
  Fd file;  // goes, and its lease with it, as soon as the start is over
  struct stat checked {};
  // A read lease on `file`: any open for writing since breaks it (F_GETLEASE
  // no longer answers F_RDLCK) and waits until `file` closes.
  bool leased = false;
};

bool same_identity(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A new open of the checked file itself, not of its path: network and FUSE
// file systems show another client's writes, and drop cached bytes, only to a
// new open. Without /proc, the checked descriptor is read again from its start.
Result<Fd, OsError> open_again(int checked) {
  if (auto again = open_file("/proc/self/fd/" + std::to_string(checked), O_RDONLY | O_NONBLOCK)) return again;
  Fd same(::fcntl(checked, F_DUPFD_CLOEXEC, 0));
  if (!same) return unexpected(last_os_error());
  if (::lseek(same.get(), 0, SEEK_SET) != 0) return unexpected(last_os_error());
  return same;
}

// The file is hashed, and leased when `lease` asks for it, only here, just
// before the start: a writer waits at most for this hash. Nothing else is
// waited for until the start, which lets the file go.
Result<StartImage, Refusal> check_again(updates::AgentImage const& image, std::string const& program, bool lease) {
  // The release file must still be the checked one: the agent may start itself again by its path.
  auto at_path = link_status(program);
  if (!at_path && at_path.error().code != ENOENT) return refused(at_path.error());
  if (!at_path || !same_identity(*at_path, image.checked)) return refused(kChangedSinceCheckText, false);

  auto file = open_again(image.file.get());
  if (!file) return refused(file.error());
  StartImage start{std::move(*file)};
  if (lease) {
    // A broken lease is read with F_GETLEASE, not caught as a signal: the
    // default, SIGIO, would end the host.
    if (::fcntl(start.file.get(), F_SETSIG, SIGURG) != 0) return refused(last_os_error());
    if (::fcntl(start.file.get(), F_SETLEASE, F_RDLCK) == 0) start.leased = true;
    // EAGAIN: held open for writing (a shared writable mapping counts); EINVAL,
    // EACCES: a file system without leases, another user's file. The hash and
    // the file's state from it to the start alone tell a change.
    else if (errno != EAGAIN && errno != EINVAL && errno != EACCES) return refused(last_os_error());
  }

  auto before = fd_status(start.file.get());
  if (!before) return refused(before.error());
  auto const& record = image.record;
  if (!same_identity(*before, image.checked) || !S_ISREG(before->st_mode) ||
      static_cast<std::uint64_t>(before->st_size) != record.bytes || (before->st_mode & kExecutableBits) == 0)
    return refused(kChangedSinceCheckText, false);
  auto digest = updates::hash_open_file(start.file.get(), record.bytes);
  if (!digest) {
    // Its size moved while it was hashed: a writer is at work.
    if (digest.error().kind() == UpdateError::Kind::InvalidMetadata) return refused(kChangedSinceCheckText, true);
    return refused(OsError{0, digest.error().text()});
  }
  if (*digest != record.sha256) return refused(kChangedSinceCheckText, false);
  auto after = fd_status(start.file.get());
  if (!after) return refused(after.error());
  if (!updates::same_file_state(*before, *after)) return refused(kChangedSinceCheckText, true);
  // Opened for writing while hashed: the writer waits for this lease until it
  // is let go, and would keep the start from its exec (ETXTBSY) meanwhile.
  if (start.leased && ::fcntl(start.file.get(), F_GETLEASE) != F_RDLCK) return refused(kOpenForWritingText, true);
  start.checked = *after;
  return start;
}

// One start of the file that check_again just hashed.
Result<SpawnedAgent, Refusal> start_checked(StartImage const& start, bool script, std::string const& program,
                                            std::string const& working_directory,
                                            std::vector<std::string> const& environment) {
  auto input = make_pipe();
  if (!input) return refused(input.error());
  auto output = make_pipe();
  if (!output) return refused(output.error());
  // The child reports a failed start here; a successful exec closes it.
  auto status = make_pipe();
  if (!status) return refused(status.error());

  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls are allowed in this multi-threaded process.
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto const& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int const image_fd = start.file.get();
  bool const leased = start.leased;
  char const* const path = program.c_str();
  int const stdin_fd = input->first.get();
  int const stdout_fd = output->second.get();
  int const report_fd = status->second.get();

  pid_t const pid = ::fork();
  if (pid < 0) return refused(last_os_error());
  if (pid == 0) {
    auto const fail = [](int report, int error) {
      (void)!::write(report, &error, sizeof error);
      ::_exit(127);
    };
    // SIGPIPE is ignored in the host; the agent gets default handling back.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The host's raised open-file limit is its own; the agent gets the user's.
    restore_user_open_file_limit();
    if (::setpgid(0, 0) != 0) fail(report_fd, errno);
    // Lifted above the numbers they go to, so no placement overwrites another.
    int const in = ::fcntl(stdin_fd, F_DUPFD_CLOEXEC, 10);
    int const out = ::fcntl(stdout_fd, F_DUPFD_CLOEXEC, 10);
    int const program_fd = ::fcntl(image_fd, F_DUPFD_CLOEXEC, 10);
    int const report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 10);
    if (in < 0 || out < 0 || program_fd < 0 || report < 0) fail(report_fd, errno);
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0) fail(report, errno);
    if (::dup3(program_fd, 3, O_CLOEXEC) < 0) fail(report, errno);
    if (::dup3(report, 4, O_CLOEXEC) < 0) fail(report, errno);
    // Libraries in the host may hold descriptors without close-on-exec; the agent gets none of them.
    ::closefrom(5);
    if (::chdir(working_directory.c_str()) != 0) fail(4, errno);
    // The last look before the start, cheap where the lease cannot see every
    // writer (FUSE, network file systems): the file's state as it was hashed.
    struct stat now {};
    if (::fstat(3, &now) != 0) fail(4, errno);
    if (!updates::same_file_state(start.checked, now)) fail(4, kChangedSinceCheck);
    // Descriptor 3 shares the hashed open file and so its lease: broken, the
    // file was opened for writing since, which its times may not show.
    if (leased && ::fcntl(3, F_GETLEASE) != F_RDLCK) fail(4, kLeaseBroken);
    if (script) {
      // Its interpreter opens the script by the path it is given, so the path
      // must still name the checked file, and the script sees its real place.
      if (::lstat(path, &now) != 0 || !updates::same_file_state(start.checked, now)) fail(4, kChangedSinceCheck);
      ::execve(path, argv, envp.data());
    } else {
      // Started from the checked file itself; its /proc/self/exe still names the release file.
      ::syscall(SYS_execveat, 3, "", argv, envp.data(), AT_EMPTY_PATH);
    }
    fail(4, errno);
  }

  status->second.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(status->first.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (error == kChangedSinceCheck) return refused(kChangedSinceCheckText, true);
    // The kernel starts no file that anyone holds open for writing.
    if (error == kLeaseBroken || error == ETXTBSY) return refused(kOpenForWritingText, true);
    return refused(OsError{error});
  }
  SpawnedAgent agent;
  agent.child.pid = pid;
  // A process handle keeps SIGKILL from reaching a recycled pid.
  if (int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); handle >= 0) agent.child.pidfd.reset(handle);
  agent.input = std::move(input->second);
  agent.output = std::move(output->first);
  return agent;
}

}  // namespace

std::vector<std::string> agent_environment_block(char const* const* host_environment, std::string const& data_dir) {
  std::vector<std::string> block;
  for (auto entry = host_environment; entry && *entry; ++entry) {
    if (!replaced(*entry)) block.emplace_back(*entry);
  }
  block.push_back("PINEWELL_DATA_DIR=" + data_dir);
  block.push_back(std::string("PINEWELL_DESKTOP_HOST=") + kDesktopHostName);
  return block;
}

Result<SpawnedAgent, OsError> spawn_agent(updates::AgentImage const& image, std::string const& program,
                                          std::string const& working_directory,
                                          std::vector<std::string> const& environment) {
  for (int look = 1;; ++look) {
    Refusal refusal;
    if (auto start = check_again(image, program, look == 1)) {
      // The start's descriptor, and its lease, go on return either way.
      auto spawned = start_checked(*start, image.script, program, working_directory, environment);
      if (spawned) return std::move(*spawned);
      refusal = std::move(spawned).error();
    } else {
      refusal = std::move(start).error();
    }
    if (!refusal.look_again || look == kLooks) return unexpected(std::move(refusal.error));
    // No lease is held while this waits: the writer goes on, and the bytes it
    // leaves decide at the next look.
    std::this_thread::sleep_for(kWriterPause);
  }
}

std::string spawn_error_text(std::string const& program, std::string const& working_directory, OsError const& error) {
  return "Start native agent at " + utf8_lossy(program) + " (working directory " + utf8_lossy(working_directory) +
         "): " + error.text();
}

}  // namespace mb
