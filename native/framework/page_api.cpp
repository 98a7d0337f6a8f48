// The page API: the script every top frame receives before its own scripts,
// and the native end of its invoke() channel.
#include <webkit2/webkit2.h>

#include <atomic>

#include "core/json/json_reader.h"
#include "framework/app_core.h"
#include "framework/builtin_commands.h"
#include "framework/commands.h"
#include "framework/dispatch.h"
#include "framework/invoke_wire.h"
#include "framework/wire/invoke_message.h"
#include "framework/window_impl.h"

namespace mb::fw {
namespace {

// Joins a page's script to the host's command handlers. The script text is filled in with the
// page's token and limits and extended with each plugin's part; two message handlers on the
// window's content manager receive what it posts. An invoke message becomes a shared state with an
// Invocation over it, passes the name and access checks, and goes to the built-in commands or the
// app's handler. Whoever first claims the `answered` flag answers, from any thread, and the reply
// itself is made on the main thread. The second channel only takes in counts of begun events.
constexpr char kHandlerName[] = "mbInvoke";
// The page's word on the events it has begun: bookkeeping of the host's own,
// never a command, on a channel of its own that is never answered.
constexpr char kBegunHandlerName[] = "mbBegun";
// Spliced into the script and compared in on_begun_message, so both ends follow this one constant.
constexpr char kBegunCommand[] = "plugin:event|begun";

// Framework calls of one page in the host at once (see sendFramework).
constexpr int kFrameworkCallsInHost = 64;

// The token keeps sub-frames out: it lives only in the top frame's closure.
constexpr char kPageApi[] = R"JS((() => {
  if (window.__MARROWBAY__) return;
  const token = "@TOKEN@";
  const channel = window.webkit.messageHandlers.mbInvoke;
  const post = channel.postMessage.bind(channel);
  const begunChannel = window.webkit.messageHandlers.mbBegun;
  const tell = begunChannel.postMessage.bind(begunChannel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const piece = @PIECE@;
  // A large message goes as an array: the header, then the argument text in
  // pieces that never cut a surrogate pair.
  function message(command, text) {
    const head = token + "\n" + stringify(command) + "\n";
    if (text.length <= piece) return head + text;
    const out = [head];
    for (let at = 0; at < text.length;) {
      let end = Math.min(at + piece, text.length);
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--;
      out.push(text.slice(at, end));
      at = end;
    }
    return out;
  }
  function send(command, text) {
    return post(message(command, text)).then((answer) => {
      const reply = typeof answer === "string" ? answer : answer.join("");
      if (reply[0] === "o") return parse(reply.slice(1));
      throw reply.slice(1);
    }, (error) => {
      throw String(error && error.message ? error.message : error);
    });
  }
  // The host answers framework calls on its main thread, after the redraws
  // that are due: a page that fires them without waiting has at most
  // `framework.most` of them in the host, the rest wait here in order, so its
  // flood goes at the pace of the host's answers and leaves the main loop to
  // everyone else between them.
  const framework = { most: @MOST@, held: 0, waiting: [] };
  function sendFramework(command, text) {
    return new Promise((resolve, reject) => {
      const go = () => {
        framework.held++;
        send(command, text).then(resolve, reject).finally(() => {
          framework.held--;
          const next = framework.waiting.shift();
          if (next) next();
        });
      };
      if (framework.held < framework.most) go();
      else framework.waiting.push(go);
    });
  }
  function invoke(command, args) {
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    if (text === undefined) text = "null";
    command = String(command);
    return command.startsWith("plugin:") ? sendFramework(command, text) : send(command, text);
  }
  // This document's own name: the host hands each event with the name of the
  // document it is for, and one meant for an earlier document is not run here.
  const doc = Math.random().toString(36).slice(2) + "." + Date.now().toString(36) + "." +
    performance.now().toString(36);
  const handlers = new Map();
  let nextHandler = 1;
  // The events this document has begun, in the order the host handed them.
  // The host hears the count before a handler runs: an event whose handler
  // opens a dialog or never ends ran, whatever becomes of its call.
  let begun = 0;
  function tellBegun() {
    // Never in the handler's way: a channel that fails leaves the count untold.
    try {
      tell(message("@BEGUN@", '{"doc":"' + doc + '","count":' + begun + "}"));
    } catch (error) {}
  }
  function unlisten(event, id) {
    handlers.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId: id });
  }
  async function listen(event, handler) {
    const id = nextHandler++;
    handlers.set(id, { event, handler });
    try {
      await invoke("plugin:event|listen", { event, handler: id, doc });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return () => unlisten(event, id);
  }
  Object.defineProperty(window, "__MARROWBAY_EVENT__", {
    value: (event, payload, meant) => {
      if (meant !== doc) return false;
      begun++;
      const data = parse(payload);
      let told = false;
      for (const [id, entry] of handlers) {
        if (entry.event !== event) continue;
        if (!told) {
          tellBegun();
          told = true;
        }
        try { entry.handler({ event, id, payload: data }); } catch (error) { console.error(error); }
      }
      return true;
    },
  });
  const api = {
    invoke,
    listen,
    unlisten,
    emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
    emitTo: (target, event, payload) => invoke("plugin:event|emit_to", { target, event, payload }),
    window: {
      startDragging: () => invoke("plugin:window|start_dragging", {}),
      title: () => invoke("plugin:window|title", {}),
      innerSize: () => invoke("plugin:window|inner_size", {}),
      outerPosition: () => invoke("plugin:window|outer_position", {}),
      scaleFactor: () => invoke("plugin:window|scale_factor", {}),
    },
  };
  Object.defineProperty(window, "__MARROWBAY__", { value: api, enumerable: true });
})();
)JS";

// Fills each marker in once, at its first occurrence. The token lands inside a quoted script
// string unescaped, and a newline ends it in the message header, so it must hold no quote,
// backslash or newline.
std::string with_token(std::string const& token) {
  std::string script = kPageApi;
  auto at = script.find("@TOKEN@");
  // The lengths are those of the markers: 7 here and for the next two, 6 for @MOST@. The find is
  // unchecked: a marker renamed in the script alone gives npos, and replace then throws
  // std::out_of_range.
  script.replace(at, 7, token);
  at = script.find("@PIECE@");
  script.replace(at, 7, std::to_string(kInvokePiece));
  at = script.find("@BEGUN@");
  script.replace(at, 7, kBegunCommand);
  at = script.find("@MOST@");
  script.replace(at, 6, std::to_string(kFrameworkCallsInHost));
  return script;
}

}  // namespace

// The API's script comes first because the plugin parts that follow look up window.__MARROWBAY__,
// which it defines.
std::string page_api_script(AppCore const& core, std::string const& token) {
  std::string script = with_token(token);
  for (auto const& plugin : core.plugins) {
    auto part = plugin->page_script();
    if (part.empty()) continue;
    // Each part runs in a function of its own: its declarations stay out of the page's globals and
    // clear of other parts, and it finds the API as `api`. Where the API is absent the part is
    // skipped.
    script += "\n(() => {\n  const api = window.__MARROWBAY__;\n  if (!api) return;\n";
    script += part;
    // The leading newline keeps a part that ends in a line comment from swallowing the closing
    // brace.
    script += "\n})();\n";
  }
  return script;
}

using ReplyPtr = GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// One call's data and its pending reply, shared by whoever still holds the call. The page's
// promise settles only through `reply`, so the last holder to let go answers if nobody else has.
struct Invocation::State {
  State(AppHandle handle) : app(std::move(handle)) {}
  ~State() {
    // Claims the answer just as resolve and reject do, so a call already answered gets no second
    // reply. A handler that drops its call unanswered thus rejects the page's promise instead of
    // leaving it pending.
    if (!answered.exchange(true)) send('e', "command `" + command + "` returned no answer");
  }
  // The caller must have claimed `answered` first. The queued task captures the bare pointers and
  // the body, never `this`, because the destructor calls this too and the state is gone by the
  // time the task runs.
  void send(char status, std::string body) {
    // Empty when no reply was ever set, and after an earlier send has released it.
    if (!reply) return;
    // Queued even when answered on the main thread, as framework calls are:
    // a page that sends its next call once the last is answered would
    // otherwise keep WebKit's dispatch ready above every redraw.
    // Handed over bare: should the loop have ended, they leak rather than
    // being released off the main thread.
    auto* reply_ptr = reply.release();
    auto* js_ptr = js.release();
    (void)post_to_main([reply_ptr, js_ptr, status, body = std::move(body)]() mutable {
      // Owned again from here, so both references are dropped on the main thread once the value
      // has been returned.
      ReplyPtr owned_reply(reply_ptr);
      GPtr<JSCContext> owned_js(js_ptr);
      auto value = make_invoke_reply(owned_js.get(), status, std::move(body));
      webkit_script_message_reply_return_value(owned_reply.get(), value.get());
    });
  }

  std::string command;
  std::string args_json;
  std::string window_label;
  std::string webview_label;
  // The address at the time the call arrived; it does not follow a later navigation. None when the
  // web view had no address.
  std::optional<std::string> url;
  AppHandle app;
  ReplyPtr reply;       // released on the main thread
  GPtr<JSCContext> js;  // likewise
  // Atomic since answers may come from several threads at once: exchange lets exactly one caller
  // see false, and that one sends.
  std::atomic<bool> answered{false};
};

Invocation::Invocation(std::shared_ptr<State> state) : state_(std::move(state)) {}
std::string const& Invocation::command() const { return state_->command; }
std::string const& Invocation::args_json() const { return state_->args_json; }
std::string const& Invocation::window_label() const { return state_->window_label; }
std::string const& Invocation::webview_label() const { return state_->webview_label; }
AppHandle const& Invocation::app() const { return state_->app; }
// True as soon as an answer is claimed, which can be before the page has it, since the reply is
// still queued for the main loop.
bool Invocation::answered() const { return state_->answered.load(); }

Result<std::string> Invocation::page_url() const {
  if (!state_->url) return unexpected(Error{"the webview has no page address"});
  return *state_->url;
}

// The value must be JSON text, as the page parses what follows the status: "5" travels as "o5" and
// arrives as the number 5, while a string needs its quotes. An empty text fails to parse there and
// rejects the promise. Once the call is answered, this does nothing.
void Invocation::resolve(std::string json_value) const {
  if (state_->answered.exchange(true)) return;
  state_->send('o', std::move(json_value));
}

// The text is not parsed: the page throws it as a plain string, so it needs no quoting.
void Invocation::reject(std::string text) const {
  if (state_->answered.exchange(true)) return;
  state_->send('e', std::move(text));
}

// Parses anew at each call, so a handler with several arguments should keep the result. A page
// that passed no arguments sends "{}"; one whose arguments have no JSON form, such as a function,
// sends "null".
Result<json::Value> Invocation::args() const {
  auto parsed = json::parse(state_->args_json);
  if (!parsed) return unexpected(Error{"invalid args for command `" + state_->command + "`: " + parsed.error().text()});
  return std::move(*parsed);
}

namespace {
// Words for the "invalid type" messages; the three number kinds read alike, as a page knows only
// numbers.
char const* kind_name(json::Value const& value) {
  switch (value.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return "a boolean";
    case json::Kind::unsigned_integer:
    case json::Kind::signed_integer:
    case json::Kind::floating: return "a number";
    case json::Kind::string: return "a string";
    case json::Kind::array: return "a sequence";
    case json::Kind::object: return "a map";
  }
  // Reached only by a value outside the listed kinds. With no default case, the compiler can point
  // out a kind added later.
  return "a value";
}
}  // namespace

// A missing key and a wrong kind fail with different texts. The number 5 under `path` for command
// `open` gives "invalid args `path` for command `open`: invalid type: a number, expected a
// string". A null counts as a wrong kind here.
Result<std::string> Invocation::string_arg(json::Value const& args, std::string_view name) const {
  auto fail = [&](std::string why) {
    return unexpected(Error{"invalid args `" + std::string(name) + "` for command `" + state_->command + "`: " + why});
  };
  auto const* value = args.find(name);
  if (!value) return fail("command " + state_->command + " missing required key " + std::string(name));
  if (auto const* text = value->as_string()) return *text;
  return fail(std::string("invalid type: ") + kind_name(*value) + ", expected a string");
}

Result<std::optional<std::string>> Invocation::optional_string_arg(json::Value const& args,
                                                                    std::string_view name) const {
  auto const* value = args.find(name);
  // A missing key and an explicit null both succeed with an empty optional; only another kind of
  // value is an error.
  if (!value || value->is_null()) return std::optional<std::string>();
  if (auto const* text = value->as_string()) return std::optional<std::string>(*text);
  return unexpected(Error{"invalid args `" + std::string(name) + "` for command `" + state_->command +
                          "`: invalid type: " + kind_name(*value) + ", expected a string"});
}

namespace {

// Answers at once, for messages turned away before a state exists. The text must carry its own
// status character: "eWindow closed" makes the page throw "Window closed".
void reply_now(JSCValue* value, WebKitScriptMessageReply* reply, std::string const& text) {
  GPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), text.c_str()));
  webkit_script_message_reply_return_value(reply, answer.get());
}

// Malformed reports are dropped without a word, as this channel has no answer to carry an error.
// The count is the document's running total, not a step, so a later report also covers one that
// was lost.
void note_begun(Window::Impl& impl, std::string const& args_json) {
  auto args = json::parse(args_json);
  if (!args) return;
  auto const* document = args->find("doc");
  auto const* count = args->find("count");
  if (!document || !document->as_string() || !count || !count->as_u64()) return;
  note_page_events_begun(impl, *document->as_string(), *count->as_u64());
}

// The page's count of the events it has begun, told before their handlers run.
void on_begun_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (!impl->webview) return;
  auto text = read_invoke_text(webkit_javascript_result_get_js_value(result));
  auto message = text ? parse_invoke_message(std::move(*text), impl->token) : std::nullopt;
  if (message && message->command == kBegunCommand) note_begun(*impl, message->args_json);
}

// Every path returns TRUE: the message is handled here, even when its answer comes later from
// another thread.
gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  auto core = impl->app.lock();
  if (!core || !impl->webview) {
    reply_now(value, reply, "eWindow closed");
    return TRUE;
  }
  auto text = read_invoke_text(value);
  auto message = text ? parse_invoke_message(std::move(*text), impl->token) : std::nullopt;
  if (!message) {
    reply_now(value, reply, "einvalid invoke message");
    return TRUE;
  }

  // From here on the state guarantees an answer: any return below that leaves the call unanswered
  // ends in its destructor's error.
  auto state = std::make_shared<Invocation::State>(core->handle());
  state->command = std::move(message->command);
  state->args_json = std::move(message->args_json);
  state->window_label = impl->label;
  state->webview_label = impl->label;
  if (char const* uri = webkit_web_view_get_uri(impl->webview)) state->url = uri;
  // A reference of our own, because the answer is sent after this handler has returned.
  state->reply.reset(webkit_script_message_reply_ref(reply));
  // The getter lends the context without a reference, so one is taken for the state to release.
  state->js = g_ref(jsc_value_get_context(value));
  Invocation call(state);
  // Refused before the access check and any command: such a name is none.
  if (auto refused = command_name_refusal(state->command)) {
    call.reject(*refused);
    return TRUE;
  }

  std::string url = state->url.value_or("");
  // A page without an address is judged by the empty string.
  bool local = core->is_local_page(url);
  bool framework_command = state->command.starts_with("plugin:");
  // Only the app's own commands called from a local page skip the capability check. A "plugin:"
  // command is checked for local pages too, and a page that is not local is checked for every
  // command.
  if (framework_command || !local) {
    context::CallSite site{.window = impl->label, .webview = impl->label, .url = url, .local = local};
    if (auto allowed = context::check_command(core->context.capabilities, state->command, site); !allowed) {
      call.reject(allowed.error().text());
      return TRUE;
    }
  }
  // The prefix alone picks the side: a "plugin:" name never falls through to the app's handler.
  // True means the command was recognised, not that it is answered; a handler may keep the call
  // and answer later.
  bool handled = framework_command ? run_builtin_command(call, *impl)
                                   : (core->invoke_handler && core->invoke_handler(call));
  // Also the outcome when the app has set no handler. If a handler answered and still returned
  // false, this reject changes nothing.
  if (!handled) call.reject("command " + state->command + " not found");
  return TRUE;
}

}  // namespace

// The handlers get `impl` as a bare pointer, so it must outlive their connections to the content
// manager.
void attach_invoke_handler(AppCore&, Window::Impl& impl) {
  // Registered with reply, so the page's postMessage returns the promise that send() in the script
  // waits on.
  webkit_user_content_manager_register_script_message_handler_with_reply(impl.content_manager.get(), kHandlerName,
                                                                         nullptr);
  // The part after "::" must equal kHandlerName, and the script's messageHandlers.mbInvoke must
  // match as well; the same holds for mbBegun below. A mismatch would leave messages with no
  // receiver.
  g_signal_connect(impl.content_manager.get(), "script-message-with-reply-received::mbInvoke",
                   G_CALLBACK(on_invoke_message), &impl);
  g_signal_connect(impl.content_manager.get(), "script-message-received::mbBegun", G_CALLBACK(on_begun_message),
                   &impl);
  webkit_user_content_manager_register_script_message_handler(impl.content_manager.get(), kBegunHandlerName);
}

}  // namespace mb::fw
