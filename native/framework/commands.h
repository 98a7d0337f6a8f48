// Commands that pages call through the page API's invoke(). The framework
// answers its own "plugin:..." commands and hands every other call to the
// application's command handler on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "core/result.h"
#include "framework/app_handle.h"

namespace mb::fw {

// One page call. Copies share one answer: the first resolve() or reject()
// wins, later ones are ignored; a call whose copies are all dropped unanswered
// is rejected with "command `NAME` returned no answer". Any thread may answer.
class Invocation {
 public:
  struct State;
  explicit Invocation(std::shared_ptr<State> state);

  std::string const& command() const;
  std::string const& args_json() const;  // the argument object as JSON text
  std::string const& window_label() const;
  std::string const& webview_label() const;
  // The calling webview's address when the call arrived, from the host's own
  // mapping; fails when the webview had none.
  Result<std::string> page_url() const;
  AppHandle const& app() const;

  // The arguments read by name, with the framework's argument errors:
  // "invalid args `NAME` for command `CMD`: ...".
  Result<json::Value> args() const;
  // Required: present and a string. Optional: absent or null is none.
  Result<std::string> string_arg(json::Value const& args, std::string_view name) const;
  Result<std::optional<std::string>> optional_string_arg(json::Value const& args, std::string_view name) const;

  void resolve(std::string json_value) const;  // a JSON text
  void reject(std::string text) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

// Returns false for a name it does not serve: the call is then rejected with
// "command NAME not found".
using CommandHandler = std::function<bool(Invocation const& call)>;

}  // namespace mb::fw
