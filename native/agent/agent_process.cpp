#include "agent/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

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
constexpr char kChangedSinceCheckText[] = "agent changed after it was verified";

Result<std::pair<Fd, Fd>, OsError> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(last_os_error());
  return std::pair<Fd, Fd>(Fd(ends[0]), Fd(ends[1]));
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
  auto input = make_pipe();
  if (!input) return unexpected(input.error());
  auto output = make_pipe();
  if (!output) return unexpected(output.error());
  // The child reports a failed start here; a successful exec closes it.
  auto status = make_pipe();
  if (!status) return unexpected(status.error());

  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls are allowed in this multi-threaded process.
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto const& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int const image_fd = image.file.get();
  bool const leased = image.leased;
  char const* const path = program.c_str();
  int const stdin_fd = input->first.get();
  int const stdout_fd = output->second.get();
  int const report_fd = status->second.get();

  pid_t const pid = ::fork();
  if (pid < 0) return unexpected(last_os_error());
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
    // The last look before the start: a file changed since its check never runs.
    struct stat now {};
    if (::fstat(3, &now) != 0) fail(4, errno);
    if (!updates::same_file_state(image.checked, now)) fail(4, kChangedSinceCheck);
    // Descriptor 3 shares the checked open file and so its lease: broken, the
    // file was opened for writing after the check, which its times may not show.
    if (leased && ::fcntl(3, F_GETLEASE) != F_RDLCK) fail(4, kChangedSinceCheck);
    if (image.script) {
      // Its interpreter opens the script by the path it is given, so the path
      // must still name the checked file, and the script sees its real place.
      if (::lstat(path, &now) != 0 || !updates::same_file_state(image.checked, now)) fail(4, kChangedSinceCheck);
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
    if (error == kChangedSinceCheck) return unexpected(OsError{0, kChangedSinceCheckText});
    return unexpected(OsError{error});
  }
  SpawnedAgent agent;
  agent.child.pid = pid;
  // A process handle keeps SIGKILL from reaching a recycled pid.
  if (int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); handle >= 0) agent.child.pidfd.reset(handle);
  agent.input = std::move(input->second);
  agent.output = std::move(output->first);
  return agent;
}

std::string spawn_error_text(std::string const& program, std::string const& working_directory, OsError const& error) {
  return "Start native agent at " + utf8_lossy(program) + " (working directory " + utf8_lossy(working_directory) +
         "): " + error.text();
}

}  // namespace mb
