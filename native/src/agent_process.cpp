/*
 * Starts a child program with its standard input and output on pipes and hands the parent's ends
 * back together with the child's pid. The caller first builds the environment with
 * agent_environment_block and passes it to spawn_agent, which sets up descriptors, signals,
 * process group and working directory through posix_spawn's actions and attributes. Failures come
 * back as an OsError, which spawn_error_text joins with both paths.
 */
#include "src/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

#include "core/utf8_error.h"

namespace mb {
namespace {

// Matches a whole variable name: NODE_OPTIONS=x matches, NODE_OPTIONS_EXTRA=x does not. The size
// test comes first so that indexing at name.size() stays inside the entry.
bool replaced(std::string_view entry) {
  for (std::string_view name : {"PINEWELL_DATA_DIR", "PINEWELL_DESKTOP_HOST", "NODE_OPTIONS", "ELECTRON_RUN_AS_NODE"}) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  }
  return false;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(SpawnSetup const&) = delete;
  SpawnSetup& operator=(SpawnSetup const&) = delete;
};

// Read end first, write end second, as pipe2 fills them. Setting O_CLOEXEC in the same call leaves
// no moment in which a process started by another thread could inherit an end.
Result<std::pair<Fd, Fd>, OsError> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(last_os_error());
  return std::pair<Fd, Fd>(Fd(ends[0]), Fd(ends[1]));
}

}  // namespace

// A null host environment yields just the two entries added here. The host's own values for those
// names are dropped first, so the agent cannot find two competing ones.
std::vector<std::string> agent_environment_block(char const* const* host_environment, std::string const& data_dir) {
  std::vector<std::string> block;
  for (auto entry = host_environment; entry && *entry; ++entry) {
    if (!replaced(*entry)) block.emplace_back(*entry);
  }
  block.push_back("PINEWELL_DATA_DIR=" + data_dir);
  block.push_back(std::string("PINEWELL_DESKTOP_HOST=") + kDesktopHostName);
  return block;
}

Result<SpawnedAgent, OsError> spawn_agent(std::string const& program, std::string const& working_directory,
                                          std::vector<std::string> const& environment) {
  auto input = make_pipe();
  if (!input) return unexpected(input.error());
  auto output = make_pipe();
  if (!output) return unexpected(output.error());

  SpawnSetup setup;
  // dup2 clears close-on-exec on the copies; every other descriptor of ours stays closed.
  posix_spawn_file_actions_adddup2(&setup.actions, input->first.get(), STDIN_FILENO);
  // File actions run in the order they were added, so both dup2 calls must come before the closing
  // of descriptors from 3 up, which takes the original pipe ends with it.
  posix_spawn_file_actions_adddup2(&setup.actions, output->second.get(), STDOUT_FILENO);
  // Libraries in the host may hold descriptors without close-on-exec; the agent gets none of them.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&setup.actions, working_directory.c_str());
  sigset_t everything;
  sigfillset(&everything);
  sigset_t none;
  sigemptyset(&none);
  // SIGPIPE is ignored in the host; the agent gets default handling back.
  posix_spawnattr_setsigdefault(&setup.attributes, &everything);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  // Group 0 puts the child in a new process group whose id is its own pid, so a signal sent to the
  // host's group does not reach it.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  // The pointers borrow from environment, which must stay unchanged until posix_spawn returns.
  for (auto const& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno.
  if (int failed = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, envp.data())) {
    return unexpected(OsError{failed});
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
