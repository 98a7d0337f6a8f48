// The dialog, clipboard and opener plugins: their page interfaces. Their
// commands are framework commands and therefore pass the capability list,
// which grants none of them to pages.
#include <string>

#include "framework/clipboard.h"
#include "framework/dialogs.h"
#include "framework/opener.h"
#include "framework/plugin.h"

namespace mb::fw {
namespace {

// One class serves all three plugins, since they differ only in name and page script; setup() has
// nothing to prepare and always succeeds.
class ServicePlugin : public Plugin {
 public:
  ServicePlugin(std::string_view name, std::string script) : name_(name), script_(std::move(script)) {}
  std::string_view name() const override { return name_; }
  Result<void> setup(AppHandle const&) override { return {}; }
  std::string page_script() const override { return script_; }

 private:
  // A view, not a copy: the factories below pass string literals, which live as long as the
  // program. A name built at run time would dangle here.
  std::string_view name_;
  std::string script_;
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin() {
  // The script is a fragment that needs an `api` object in scope where it runs. `options || {}`
  // lets a page leave the argument out: open() sends { options: {} }.
  return std::make_unique<ServicePlugin>("dialog", R"JS(  api.dialog = {
    open: (options) => api.invoke("plugin:dialog|open", { options: options || {} }),
    save: (options) => api.invoke("plugin:dialog|save", { options: options || {} }),
    message: (message, options) => api.invoke("plugin:dialog|message", { message, options: options || {} }),
  };)JS");
}

std::unique_ptr<Plugin> clipboard_plugin() {
  // The page's camel case maps to snake case in the command: writeText("a") invokes
  // plugin:clipboard|write_text with { text: "a" }.
  return std::make_unique<ServicePlugin>("clipboard", R"JS(  api.clipboard = {
    writeText: (text) => api.invoke("plugin:clipboard|write_text", { text }),
    readText: () => api.invoke("plugin:clipboard|read_text", {}),
  };)JS");
}

std::unique_ptr<Plugin> opener_plugin() {
  return std::make_unique<ServicePlugin>("opener", R"JS(  api.opener = {
    openUrl: (url) => api.invoke("plugin:opener|open_url", { url }),
    openPath: (path) => api.invoke("plugin:opener|open_path", { path }),
    revealItemInDir: (path) => api.invoke("plugin:opener|reveal_item_in_dir", { path }),
  };)JS");
}

}  // namespace mb::fw
