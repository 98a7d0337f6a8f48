// Spawning the agent service: its own process group, the channel's two pipes
// on its standard input and output, standard error inherited.
#pragma once

#include <string>
#include <vector>

#include "core/fd.h"
#include "core/os_error.h"
#include "core/result.h"
#include "agent/child_process.h"
#include "updates/release_verify.h"

namespace mb {

inline constexpr char kDesktopHostName[] = "gtk";

struct SpawnedAgent {
  ChildProcess child;
  Fd input;   // write end of the agent's standard input
  Fd output;  // read end of the agent's standard output
};

// The host's environment with PINEWELL_DATA_DIR and PINEWELL_DESKTOP_HOST set
// and NODE_OPTIONS and ELECTRON_RUN_AS_NODE removed, as "NAME=value" entries.
std::vector<std::string> agent_environment_block(char const* const* host_environment, std::string const& data_dir);

// Starts the checked file of `program`, an absolute path, without arguments
// in `working_directory`, with signals back to their defaults and an empty
// signal mask; argv[0] is the path. Just before, with no other wait between,
// the file is opened anew, read-leased where it can be, and hashed again
// against its signed record: a writer waits at most for that hash. A writer
// that holds or opens the file meanwhile is let go, and the file opened and
// hashed again without a lease, a few times at most: it starts while its
// bytes are the signed ones and its identity, size and times have not moved
// from that hash to the start. An ELF starts from that open file, a script by
// its path while the path still names it. Refused: other bytes, or a state
// still moving at the last look ("agent changed after it was verified"); a
// file still open for writing then, which the kernel does not start ("agent
// is open for writing"). Nothing of the host's is inherited but standard error.
Result<SpawnedAgent, OsError> spawn_agent(updates::AgentImage const& image, std::string const& program,
                                          std::string const& working_directory,
                                          std::vector<std::string> const& environment);

// "Start native agent at {} (working directory {}): {}"
std::string spawn_error_text(std::string const& program, std::string const& working_directory, OsError const& error);

}  // namespace mb
