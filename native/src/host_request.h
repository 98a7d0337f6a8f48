// The agent's "host" requests as the reader hands them on, and the entry
// points that perform them. The dispatcher installs its performers once as
// managed state of the application (fw::AppHandle::manage); the reader looks
// them up for every request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/json_value.h"
#include "core/result.h"
#include "framework/app_handle.h"

namespace mb {

struct Bridge;

// A "host" line read again as a plain JSON value.
struct HostRequest {
  std::uint64_t id = 0;    // an unsigned integer member "id", else 0
  std::string method;      // a string member "method", else empty
  json::Value args;        // the member "args", else null
};

// A JSON value on success, else the English error text.
using HostReply = Result<json::Value>;

struct HostRequestHandlers {
  // Main thread, one request at a time: every method except the four below
  // and "open-with-dialog". The reader sends the reply.
  std::function<HostReply(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                          std::string const& method, json::Value args)>
      handle_host_request;
  // Each runs on a thread of its own and answers with send_host_result itself.
  std::function<void(std::shared_ptr<Bridge> bridge, std::uint64_t id, json::Value args)> answer_process_metrics;
  // "dialog-open" and "dialog-save".
  std::function<void(fw::AppHandle app, std::shared_ptr<Bridge> bridge, std::uint64_t id, std::string method,
                     json::Value args)>
      answer_file_dialog;
  // "error-dialog".
  std::function<void(fw::AppHandle app, std::shared_ptr<Bridge> bridge, std::uint64_t id, json::Value args)>
      answer_message_box;
};

// The answer to a method no installed performer serves.
std::string unsupported_operation_text(std::string const& method);

}  // namespace mb
