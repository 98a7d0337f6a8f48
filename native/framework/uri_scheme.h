// Custom URI schemes answered asynchronously: the handler receives a request
// and a one-shot responder that any thread may call later.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mb::fw {

class AppHandle;

struct SchemeRequest {
  std::string uri;            // the full address as the webview asked for it
  std::string method;         // "GET" and so on
  std::string webview_label;  // the asking webview, from the host's own mapping
};

struct SchemeResponse {
  int status = 200;
  // Sent in this order; "Content-Type" is also set as the response's type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request exactly once. Copies share the answer: the first
// respond() wins; if every copy is dropped unanswered the request gets 500.
class SchemeResponder {
 public:
  struct State;
  explicit SchemeResponder(std::shared_ptr<State> state);
  void respond(SchemeResponse response) const;  // any thread

 private:
  std::shared_ptr<State> state_;
};

// Called on the main thread, once per request; must not block.
using UriSchemeHandler =
    std::function<void(AppHandle const& app, SchemeRequest request, SchemeResponder responder)>;

}  // namespace mb::fw
