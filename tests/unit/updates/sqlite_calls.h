// This test program's own open, pread64 and pwrite64 for the files of the
// database library, set through its table of system calls: a disk error
// on a chosen file, before the call would reach the kernel.
#pragma once

#include <string>

namespace mb::updates::testing {

enum class SqliteCall { open, read, write };

// Fails the calls of `call` on the files whose path begins with `file`
// (the catalogue and its journal) with `error`: the calls after the first
// `pass` such calls, all of them, or only one with `once`.
struct SqliteFailure {
  SqliteCall call;
  std::string file;
  int error;
  int pass = 0;
  bool once = false;
  int seen = 0;
  int failed = 0;
};

// Sets the failure for the length of a scope; the library's own calls
// come back after it.
class ArmedSqliteFailure {
 public:
  explicit ArmedSqliteFailure(SqliteFailure& failure);
  ~ArmedSqliteFailure();
  ArmedSqliteFailure(ArmedSqliteFailure const&) = delete;
  ArmedSqliteFailure& operator=(ArmedSqliteFailure const&) = delete;
};

}  // namespace mb::updates::testing
