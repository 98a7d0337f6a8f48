// The agent's "host" requests: the request as the reader hands it on, and the
// one table of methods that says where each runs and what performs it. The
// desktop installs its table once as managed state of the application
// (fw::AppHandle::manage); the reader looks every request up in it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "core/result.h"
#include "framework/app_handle.h"

namespace mb {

class Bridge;

// A "host" line read again as a plain JSON value.
struct HostRequest {
  std::uint64_t id = 0;    // an unsigned integer member "id", else 0
  std::uint64_t generation = 0;  // the connection it came in on, which alone gets its answer
  std::string method;      // a string member "method", else empty
  json::Value args;        // the member "args", else null
  // The member "args" as the agent wrote it ("null" when absent), kept only
  // for a method whose args go on to a page (HostMethod::args_as_written).
  std::string args_text;
};

// A JSON value on success, else the English error text.
using HostReply = Result<json::Value>;

// Where a method runs.
enum class HostThread {
  Main,      // the main thread, one request at a time, in line order
  Blocking,  // the blocking pool, so a dialog never holds up later lines
};

// What a performer is given; valid for the call only.
struct HostCall {
  fw::AppHandle const& app;
  std::shared_ptr<Bridge> const& bridge;
  std::string const& method;
  json::Value const& args;
  std::string const& args_text;  // empty unless the method keeps its args as written
};

// Performs one request; the reader sends the reply.
using HostHandler = std::function<HostReply(HostCall const& call)>;

struct HostMethod {
  std::string_view method;
  HostThread thread = HostThread::Main;
  HostHandler handler;
  // Its args go on to a page, whose strings hold what UTF-8 cannot (a lone
  // surrogate escape): the reader keeps their text as written.
  bool args_as_written = false;
};

struct HostRequestTable {
  std::vector<HostMethod> methods;

  // The entry for `method`, or null: the reader answers it on the main
  // thread with unsupported_operation_text.
  HostMethod const* find(std::string_view method) const;
};

// The answer to a method the table does not hold.
std::string unsupported_operation_text(std::string const& method);

}  // namespace mb
