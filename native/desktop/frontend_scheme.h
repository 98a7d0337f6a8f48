// The "pinewell" scheme: serves the booted release's frontend folder from disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "framework/uri_scheme.h"

namespace mb {

class Bridge;

struct FrontendResponse {
  int status = 200;
  std::string content_type;  // empty on failure: a 404 carries no headers
  std::string body;
};

// The path part of a request URI, without query or fragment; "/" when empty.
std::string frontend_uri_path(std::string_view uri);

// "Content-Type" by the extension of a canonical path's last component.
std::string_view frontend_content_type(std::string_view canonical_path);

// Answers one request path against `root`; every failure is a 404 with text.
FrontendResponse serve_frontend_path(std::filesystem::path const& root, std::string_view uri_path);

// Reads the Bridge's frontend root afresh per request.
FrontendResponse serve_frontend_uri(Bridge& bridge, std::string_view uri);

// The "pinewell" scheme handler (main thread): answers before it returns.
void serve_frontend_file(std::shared_ptr<Bridge> const& bridge, fw::SchemeRequest const& request,
                         fw::SchemeResponder const& responder);

}  // namespace mb
