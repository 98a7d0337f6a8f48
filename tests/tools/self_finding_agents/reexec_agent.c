// A compiled agent that starts itself again through /proc/self/exe, as Go's
// os.Executable, Rust's current_exe and Node's fork do; the copy finds the
// fake agent beside its own file and becomes it.
#include <limits.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    char* again[] = {argv[0], "again", NULL};
    execv("/proc/self/exe", again);
    perror("reexec_agent: start /proc/self/exe again");
    return 127;
  }
  char self[PATH_MAX];
  ssize_t const length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) {
    perror("reexec_agent: read /proc/self/exe");
    return 127;
  }
  self[length] = '\0';
  char record[PATH_MAX + 64];
  snprintf(record, sizeof record, "%s/self-%d.json", getenv("FAKE_AGENT_DIR"), (int)getpid());
  FILE* out = fopen(record, "w");
  if (out == NULL) return 127;
  fprintf(out, "{\"exe\": \"%s\", \"argv0\": \"%s\", \"copy\": \"%s\"}\n", self, argv[0], argv[1]);
  fclose(out);
  char fake_agent[PATH_MAX + 32];
  snprintf(fake_agent, sizeof fake_agent, "%s/fake_agent.py", dirname(self));
  char* python[] = {"/usr/bin/python3", fake_agent, NULL};
  execv(python[0], python);
  perror("reexec_agent: start the fake agent");
  return 127;
}
