// Which of the framework's own commands a page may call, from which window
// and from which page address. Compiled-in data; nothing is read at run time.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace mb::context {

// A whole-label glob: case-sensitive, "*" matches any run, "/" included.
class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);
  bool matches(std::string_view label) const;
  std::string const& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> literals_;  // the pattern split at every "*"
};

// A URL pattern that fixes the scheme, the host and the port and lets any
// path, query and fragment match ("pinewell://localhost/*").
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view pattern);
  bool matches(std::string_view url) const;
  std::string const& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string port_;
};

struct LocalContext {};
using ExecutionContext = std::variant<LocalContext, UrlPattern>;

struct CommandEntry {
  ExecutionContext context;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
};

struct CapabilityList {
  std::map<std::string, std::vector<CommandEntry>, std::less<>> granted;
  std::map<std::string, std::vector<CommandEntry>, std::less<>> denied;
  // False: application commands (keys without "plugin:") from local pages
  // are not looked up.
  bool app_commands_under_list = false;
};

// The two capability sets `app-windows` and `startup-window`, resolved.
CapabilityList build_capability_list();

// Whether a page address counts as the application's own: under the
// framework's application origin, or of a scheme the application registers.
bool is_local_page(std::string_view url, std::string_view app_origin,
                   std::span<std::string_view const> app_schemes);

struct CallSite {
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling webview
  std::string_view url;      // the page's full address
  bool local = false;        // is_local_page of that address
};

// "Command KEY not allowed by ACL"
std::string acl_refusal_text(std::string_view key);

// The entries under which the call may proceed (empty for an application
// command from a local page, which the list does not govern), or the refusal.
Result<std::vector<CommandEntry const*>> check_command(CapabilityList const& list,
                                                       std::string_view key, CallSite const& call);

}  // namespace mb::context
