/*
 * Decides whether a page may run a command. build_capability_list fills a map from command key to
 * entries, each joining a page context (local, or a remote address pattern) with label patterns.
 * check_command takes a key and a call site, reads denials before grants, and returns the entries
 * that apply or a refusal. The call's local flag selects which kind of context can match, and
 * is_local_page tests an address by origin or scheme. Remote patterns and the addresses compared
 * with them go through the same split_url, so both sides have the same form.
 */
#include "context/capabilities.h"

#include <array>

namespace mb::context {
namespace {

// Keys with this prefix go through the list whoever calls; check_command lets other keys from
// local pages skip it unless app_commands_under_list is set.
constexpr std::string_view kPluginPrefix = "plugin:";

// `app-windows`: the default command sets of the nine core plugins (app,
// event, image, menu, path, resources, tray, webview, window) and window
// dragging. Byte order.
constexpr std::array<std::string_view, 93> kAppWindowCommands{
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// `startup-window`: the startup page only receives its status events.
constexpr std::array<std::string_view, 2> kStartupWindowCommands{
    "plugin:event|listen",
    "plugin:event|unlisten",
};

// The one trusted page address form of the main and pet windows.
constexpr std::string_view kTrustedRemotePattern = "pinewell://localhost/*";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// scheme and host are lowercased copies, while the three views point into the address given to
// split_url and are usable only as long as that text lives.
struct UrlParts {
  std::string scheme;
  std::string_view userinfo;
  std::string host;
  std::string_view port;
  std::string_view rest;  // path, query and fragment
};

// Hierarchical "scheme://authority/rest" only; anything else does not parse.
std::optional<UrlParts> split_url(std::string_view url) {
  auto const colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower_ascii(url.substr(0, colon));
  std::string_view after = url.substr(colon + 3);
  // The authority ends here, so an "@" or ":" later in the address is not taken for user info or a
  // port.
  auto const end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  parts.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  // A colon with a "]" after it lies inside a bracketed IPv6 address: "[::1]" has no port, while
  // "[::1]:80" has host "[::1]" and port 80.
  if (auto port = authority.rfind(':'); port != std::string_view::npos && authority.find(']', port) == std::string_view::npos) {
    parts.port = authority.substr(port + 1);
    authority = authority.substr(0, port);
  }
  parts.host = lower_ascii(authority);
  return parts;
}

bool any_matches(std::vector<GlobPattern> const& patterns, std::string_view label) {
  for (auto const& pattern : patterns) {
    if (pattern.matches(label)) return true;
  }
  return false;
}

// The two kinds exclude each other: a local call never matches a remote pattern, even when its
// address would fit.
bool context_matches(ExecutionContext const& context, CallSite const& call) {
  if (std::holds_alternative<LocalContext>(context)) return call.local;
  return !call.local && std::get<UrlPattern>(context).matches(call.url);
}

bool entry_applies(CommandEntry const& entry, CallSite const& call) {
  if (!context_matches(entry.context, call)) return false;
  // One matching label is enough. An entry with both lists empty applies to nothing, since
  // any_matches is false for an empty list.
  return any_matches(entry.webviews, call.webview) || any_matches(entry.windows, call.window);
}

std::vector<GlobPattern> globs(std::initializer_list<std::string_view> patterns) {
  std::vector<GlobPattern> out;
  for (auto pattern : patterns) out.emplace_back(pattern);
  return out;
}

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern) : text_(pattern) {
  std::size_t start = 0;
  for (;;) {
    auto star = pattern.find('*', start);
    // With no star left, npos - start is still at least the remaining length, so substr takes the
    // rest. "main" gives one literal; "pet-*" gives "pet-" and an empty one.
    literals_.emplace_back(pattern.substr(start, star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
}

bool GlobPattern::matches(std::string_view label) const {
  if (literals_.size() == 1) return label == literals_.front();
  // First literal anchors the start, last anchors the end, the middle ones
  // are found greedily left to right, which is exact for "*" alone.
  std::string_view const& head = literals_.front();
  std::string_view const& tail = literals_.back();
  // Keeps head and tail from sharing characters: "aba" starts and ends as "ab*ba" asks, but has 3
  // characters where 4 are needed.
  if (label.size() < head.size() + tail.size()) return false;
  if (!label.starts_with(head) || !label.ends_with(tail)) return false;
  std::string_view middle = label.substr(head.size(), label.size() - head.size() - tail.size());
  for (std::size_t i = 1; i + 1 < literals_.size(); ++i) {
    auto found = middle.find(literals_[i]);
    if (found == std::string_view::npos) return false;
    middle.remove_prefix(found + literals_[i].size());
  }
  return true;
}

Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  auto parts = split_url(pattern);
  if (!parts || parts->host.empty() || !parts->userinfo.empty() || parts->rest != "/*") {
    return unexpected(Error{"unsupported URL pattern: " + std::string(pattern)});
  }
  UrlPattern compiled;
  compiled.text_ = std::string(pattern);
  compiled.scheme_ = parts->scheme;
  compiled.host_ = parts->host;
  compiled.port_ = std::string(parts->port);
  return compiled;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parts = split_url(url);
  if (!parts || !parts->userinfo.empty()) return false;
  return parts->scheme == scheme_ && parts->host == host_ && parts->port == port_ &&
         parts->rest.starts_with('/');
}

CapabilityList build_capability_list() {
  CapabilityList list;
  UrlPattern const trusted = UrlPattern::compile(kTrustedRemotePattern).value();
  for (std::string_view key : kAppWindowCommands) {
    auto& entries = list.granted[std::string(key)];
    entries.push_back({LocalContext{}, globs({"main", "pet-*"}), {}});
    entries.push_back({trusted, globs({"main", "pet-*"}), {}});
  }
  for (std::string_view key : kStartupWindowCommands) {
    // Appends to the entries made above where a key is in both tables: plugin:event|listen ends
    // with three, two for main and pet-* and one for startup.
    list.granted[std::string(key)].push_back({LocalContext{}, globs({"startup"}), {}});
  }
  return list;
}

bool is_local_page(std::string_view url, std::string_view app_origin,
                   std::span<std::string_view const> app_schemes) {
  if (!app_origin.empty() && url.starts_with(app_origin)) return true;
  // From here only the text before the first colon counts; host and path play no part, and no "//"
  // is needed.
  auto const colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string const scheme = lower_ascii(url.substr(0, colon));
  for (std::string_view registered : app_schemes) {
    if (scheme == lower_ascii(registered)) return true;
  }
  return false;
}

std::string acl_refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

// An empty vector means the list was not consulted; a success from the list holds at least one
// entry. The pointers refer into list.granted, so they are usable only while the list lives and
// those entries stay in place.
Result<std::vector<CommandEntry const*>> check_command(CapabilityList const& list, std::string_view key,
                                                       CallSite const& call) {
  if (!key.starts_with(kPluginPrefix) && call.local && !list.app_commands_under_list) {
    return std::vector<CommandEntry const*>{};
  }
  if (auto denied = list.denied.find(key); denied != list.denied.end()) {
    for (auto const& entry : denied->second) {
      // A denial is tested by context alone, so it blocks the key for every label in that context,
      // and it wins over grants because it is read first.
      if (context_matches(entry.context, call)) return unexpected(Error{acl_refusal_text(key)});
    }
  }
  std::vector<CommandEntry const*> applicable;
  if (auto granted = list.granted.find(key); granted != list.granted.end()) {
    for (auto const& entry : granted->second) {
      // With the built list, a local call to plugin:event|listen whose labels are both "startup"
      // fails the two main and pet-* entries and keeps the third; plugin:app|name has no startup
      // entry, so the same caller is refused.
      if (entry_applies(entry, call)) applicable.push_back(&entry);
    }
  }
  if (applicable.empty()) return unexpected(Error{acl_refusal_text(key)});
  return applicable;
}

}  // namespace mb::context
