/*
 * Answers the host requests that read process figures or show a dialog. Each answer_ function
 * gathers what its call needs and leaves the JSON work to helpers that take plain values:
 * process_metrics_reply, plan_file_dialog, file_dialog_reply and message_box_text. For a file
 * dialog, the arguments become a plan, the plan drives the dialog, and the chosen paths become the
 * reply. A dialog's error is passed on as the request's error, while a process that cannot be read
 * is just left out of the list.
 */
#include "desktop/worker_requests.h"

#include <unistd.h>

#include <utility>

#include "core/files.h"
#include "core/unicode.h"
#include "core/utf8_error.h"
#include "agent/bridge.h"
#include "agent/host_args.h"

namespace mb {
namespace {

// The path's last component and its parent, read the way a path library
// with components does: repeated and trailing "/" and inner "." ignored.
struct PathParts {
  std::optional<std::string> parent;
  std::optional<std::string> file_name;
};

// For example, "/home/a//b/" gives the parent "/home/a" and the name "b", and "/a" gives the
// parent "/". A path of slashes alone gives neither.
PathParts split_path(std::string const& path) {
  bool const absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // A "." is kept only as the first part of a relative path, so "./a" still has the parent ".",
    // while "/./a" and "x/./a" lose theirs.
    if (part.empty() || (part == "." && !(parts.empty() && !absolute))) continue;
    parts.push_back(part);
  }
  PathParts out;
  if (parts.empty()) return out;
  std::string_view const last = parts.back();
  // A path ending in ".." names a folder, not a file, so "a/.." gives the parent "a" and no name.
  if (last != ".." && last != ".") out.file_name = std::string(last);
  parts.pop_back();
  std::string parent = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent += parts[i];
  }
  // A lone relative name has only an empty parent: no folder to start in.
  if (!parent.empty()) out.parent = std::move(parent);
  return out;
}

std::vector<std::string> filter_extensions(json::Value const& filter) {
  std::vector<std::string> extensions;
  auto const* list = filter.find("extensions");
  if (!list || !list->as_array()) return extensions;
  for (auto const& item : *list->as_array()) {
    auto const* text = item.as_string();
    // "*" is dropped, so a filter that holds nothing else comes back empty and plan_file_dialog
    // skips it.
    if (text && *text != "*") extensions.emplace_back(*text);
  }
  return extensions;
}

bool has_property(json::Value const& args, std::string_view name) {
  auto const* properties = arg_member(args, "properties");
  if (!properties || !properties->as_array()) return false;
  for (auto const& item : *properties->as_array()) {
    if (item.as_string() && *item.as_string() == name) return true;
  }
  return false;
}

}  // namespace

json::Value process_metrics_entry(pid_t pid, std::uint64_t resident_bytes) {
  // Whole KiB, rounded down: 1536 bytes are reported as 1.
  return json::Object{{"memory", json::Object{{"workingSetSize", resident_bytes / 1024}}}, {"pid", pid}};
}

json::Value process_metrics_reply(json::Value const& args, std::vector<pid_t> const& pids, HostMemory const& memory) {
  json::Array processes;
  for (pid_t pid : pids) {
    // A process may end between the listing of its pid and this read; it then has no entry, and
    // the others are still reported.
    if (auto resident = process_resident_bytes(pid)) processes.push_back(process_metrics_entry(pid, *resident));
  }
  // A missing "summary" compares unequal to true just as false does, so both get the bare list.
  if (bool_arg(args, "summary") != true) return processes;
  // The figures are unsigned, so an available amount above the total would wrap to a huge number;
  // it counts as 0 used instead.
  std::uint64_t const used = memory.available > memory.total ? 0 : memory.total - memory.available;
  // The host figures are in bytes, unlike the entries' workingSetSize in KiB.
  return json::Object{{"hostTotal", memory.total}, {"hostUsed", used}, {"processes", std::move(processes)}};
}

FileDialogPlan plan_file_dialog(std::string const& method, json::Value const& args) {
  FileDialogPlan plan;
  plan.options.title = string_arg(args, "title");
  if (auto path = string_arg(args, "defaultPath")) {
    // An existing folder is opened itself. Anything else, such as a new file's path for a save, is
    // split into a start folder and a suggested name.
    auto status = path_status(*path);
    if (status && S_ISDIR(status->st_mode)) {
      plan.options.directory = *path;
    } else {
      auto parts = split_path(*path);
      if (parts.parent) plan.options.directory = *parts.parent;
      // A name that is not valid UTF-8 is left out, but its folder is still used.
      if (parts.file_name && is_valid_utf8(*parts.file_name)) plan.options.file_name = *parts.file_name;
    }
  }
  if (auto const* filters = arg_member(args, "filters"); filters && filters->as_array()) {
    for (auto const& filter : *filters->as_array()) {
      auto extensions = filter_extensions(filter);
      if (extensions.empty()) continue;
      auto const* name = filter.find("name");
      plan.options.filters.push_back(
          fw::FileFilter{std::string(name && name->as_string() ? name->string() : "Files"), std::move(extensions)});
    }
  }
  // The order decides: a save ignores the properties, and "openDirectory" wins over
  // "multiSelections". With neither, the plan keeps its default of opening one file.
  if (method == "dialog-save") {
    plan.kind = fw::FileDialogKind::Save;
  } else if (has_property(args, "openDirectory")) {
    plan.kind = fw::FileDialogKind::OpenFolder;
  } else if (has_property(args, "multiSelections")) {
    plan.kind = fw::FileDialogKind::OpenFiles;
  }
  return plan;
}

json::Value file_dialog_reply(std::vector<std::filesystem::path> const& paths) {
  json::Array texts;
  for (auto const& path : paths) texts.emplace_back(utf8_lossy(path.native()));
  // The first path is copied before the list is moved into the reply. No paths at all give
  // canceled true, a null filePath and an empty filePaths.
  json::Value first = texts.empty() ? json::Value(nullptr) : texts.front();
  return json::Object{{"canceled", texts.empty()}, {"filePath", std::move(first)}, {"filePaths", std::move(texts)}};
}

MessageBoxText message_box_text(json::Value const& args) {
  return MessageBoxText{string_arg(args, "title").value_or("Marrowbay"),
                        string_arg(args, "message").value_or("Unknown error")};
}

HostReply answer_process_metrics(HostCall const& call) {
  // The host itself comes first, then the Bridge's child process if there is one.
  std::vector<pid_t> pids{getpid()};
  if (auto child = call.bridge->child_pid()) pids.push_back(*child);
  // /proc/meminfo is read only for a summary; the plain list never looks at the zeros passed in
  // its place.
  HostMemory memory = bool_arg(call.args, "summary") == true ? read_host_memory() : HostMemory{};
  return process_metrics_reply(call.args, pids, memory);
}

HostReply answer_file_dialog(HostCall const& call) {
  auto plan = plan_file_dialog(call.method, call.args);
  auto chosen = fw::show_file_dialog(plan.kind, plan.options);
  if (!chosen) return unexpected(std::move(chosen).error());
  // A folder dialog picks one folder, whatever else was asked.
  if (plan.kind == fw::FileDialogKind::OpenFolder && chosen->size() > 1) chosen->resize(1);
  return file_dialog_reply(*chosen);
}

HostReply answer_message_box(HostCall const& call) {
  auto text = message_box_text(call.args);
  if (auto shown = fw::show_message_dialog(text.title, text.message); !shown) return unexpected(shown.error());
  return json::Value(true);
}

}  // namespace mb
