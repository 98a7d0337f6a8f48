// A handle to the running application: cheap to copy, usable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/result.h"
#include "context/app_context.h"
#include "framework/app_config.h"
#include "framework/window.h"

namespace mb::fw {

struct AppCore;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core);

  // The application context; the identifier is final once built.
  context::AppContext const& context() const;

  // Managed state by type: the first value kept for a type stays.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(typeid(T)));
  }
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return put_state(typeid(T), std::move(value));
  }

  // Asks the application to exit with `code`: an exit request (preventable)
  // goes to the plugins and the run callback on the main thread first.
  void exit(int code) const;
  // Exits like exit(0) without a request, then starts the executable again
  // with the same arguments.
  void restart() const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Main thread only. Fails for an empty or taken label, a size or position
  // no window can have (window_limits.h), and when the window would leave
  // fewer descriptors free than the reserve (descriptor_reserve.h).
  Result<Window> create_window(WindowOptions options) const;

  std::shared_ptr<AppCore> const& core() const { return core_; }

 private:
  std::shared_ptr<void> get_state(std::type_index type) const;
  bool put_state(std::type_index type, std::shared_ptr<void> value) const;

  std::shared_ptr<AppCore> core_;
};

}  // namespace mb::fw
