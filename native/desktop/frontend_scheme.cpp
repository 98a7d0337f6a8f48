/*
 * Answers page requests with files from the frontend folder. A URI is cut down to its path,
 * decoded, checked, joined to the root and resolved; the file is read only if the resolved path
 * still lies under the resolved root. Failures along the way become a 404 whose body is the error
 * text. The root comes from the Bridge on every request, so a changed root applies to the next
 * one.
 */
#include "desktop/frontend_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "context/embedded_assets.h"
#include "core/canonical_path.h"
#include "core/files.h"
#include "core/text_parts.h"
#include "core/utf8_error.h"
#include "agent/bridge.h"

namespace mb {
namespace {

constexpr std::string_view kInvalidPath = "Invalid path";

FrontendResponse not_found(std::string_view text) {
  return {404, {}, std::string(text)};
}

// Only plain names may follow the root: no ".", no "..".
bool plain_components(std::string_view rest) {
  // A "." is refused only before the first name: "./a" fails, while "a/./b" passes and is resolved
  // later with the rest of the path.
  bool first = true;
  for (auto const part : TextParts(rest, '/')) {
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
  }
  return true;
}

// Compares whole components: "/srv/app" covers "/srv/app/x" but not "/srv/application". The root
// "/" needs its own case because it already ends in the separator. Both paths must be canonical,
// or the comparison means nothing.
bool within(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

Result<std::string, OsError> read_regular(std::string const& path) {
  // Non-blocking: a FIFO put in the frontend folder must not hang the main thread.
  auto fd = open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return unexpected(fd.error());
  // The type is checked on the open descriptor, so the file checked is the file read even if the
  // path is replaced meanwhile.
  auto status = fd_status(fd->get());
  if (!status) return unexpected(status.error());
  if (S_ISDIR(status->st_mode)) return unexpected(OsError{EISDIR});
  if (!S_ISREG(status->st_mode)) return unexpected(OsError{.message = std::string(kInvalidPath)});
  auto bytes = read_whole(fd->get());
  if (!bytes) return unexpected(bytes.error());
  return std::move(*bytes);
}

}  // namespace

std::string frontend_uri_path(std::string_view uri) {
  std::string_view rest = uri;
  // A colon ends a scheme only when it comes before any "/", "?" or "#"; in "/a:b" it belongs to
  // the path.
  if (auto colon = rest.find(':'); colon != std::string_view::npos && rest.find_first_of("/?#") > colon) {
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Without a delimiter the search returns npos, and removing more than the view holds is
    // undefined, hence the limit.
    rest.remove_prefix(std::min(rest.find_first_of("/?#"), rest.size()));
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return "/";
  return std::string(rest);
}

std::string_view frontend_content_type(std::string_view canonical_path) {
  return context::content_type_for_path(canonical_path);
}

FrontendResponse serve_frontend_path(std::filesystem::path const& root, std::string_view uri_path) {
  // Decoding comes before the checks, so "%2e%2e" is seen as ".." and refused.
  std::string const decoded = context::percent_decode(uri_path);
  if (auto error = find_utf8_error(decoded)) return not_found(utf8_error_text(*error));
  std::string_view rest = decoded;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (!plain_components(rest)) return not_found(kInvalidPath);

  // For "/" nothing is added after the root, so the request names the folder itself and ends as a
  // 404 in read_regular.
  std::string joined = root.native();
  if (!joined.empty() && !joined.ends_with('/')) joined += '/';
  joined += rest;

  auto canonical = canonical_path(joined);
  if (!canonical) return not_found(canonical.error().text());
  auto canonical_root = canonical_path(root.native());
  if (!canonical_root) return not_found(canonical_root.error().text());
  // The name check cannot see symbolic links; comparing resolved paths refuses a link that leads
  // out of the folder.
  if (!within(canonical->native(), canonical_root->native())) return not_found(kInvalidPath);

  auto bytes = read_regular(canonical->native());
  if (!bytes) return not_found(bytes.error().text());
  return {200, std::string(frontend_content_type(canonical->native())), std::move(*bytes)};
}

FrontendResponse serve_frontend_uri(Bridge& bridge, std::string_view uri) {
  // A local copy, so one request works with one root from start to end.
  std::filesystem::path const root = bridge.frontend_root();
  return serve_frontend_path(root, frontend_uri_path(uri));
}

}  // namespace mb

namespace mb {

void serve_frontend_file(std::shared_ptr<Bridge> const& bridge, fw::SchemeRequest const& request,
                         fw::SchemeResponder const& responder) {
  FrontendResponse answer = serve_frontend_uri(*bridge, request.uri);
  fw::SchemeResponse response;
  response.status = answer.status;
  if (!answer.content_type.empty()) response.headers.emplace_back("Content-Type", std::move(answer.content_type));
  response.body = std::move(answer.body);
  responder.respond(std::move(response));
}

}  // namespace mb
