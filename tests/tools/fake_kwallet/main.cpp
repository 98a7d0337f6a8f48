// A stand-in for the KDE Wallet daemons on a test session bus. Each argument
// "NAME:method=REPLY;..." owns org.kde.NAME with object /modules/NAME and
// answers the listed methods with REPLY: "s:TEXT" (string), "i:N" (int32),
// "x:N" (int64) or "error"; unlisted methods answer an error. Every call is
// appended to the log file as "NAME<TAB>method<TAB>args". Prints "ready" once
// all names are owned.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "secrets/dbus_call.h"
#include "support/fake_bus_service.h"

namespace {

// What one bus name answers. A method name maps to the raw text after its '=', which stays
// unparsed until make_reply reads it for a call.
struct Service {
  std::map<std::string, std::string> replies;
};

// Splits at each ';' and then at the first '=' of the item, so a reply may contain '=' but not
// ';'. For example "open=i:1;close=error" gives open -> "i:1" and close -> "error". An item
// without '=' is skipped, and a method listed twice keeps its last reply.
std::map<std::string, std::string> parse_replies(std::string_view text) {
  std::map<std::string, std::string> replies;
  while (!text.empty()) {
    auto const end = text.find(';');
    std::string_view const item = text.substr(0, end);
    auto const eq = item.find('=');
    if (eq != std::string_view::npos) replies[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    // Must come before remove_prefix: npos + 1 wraps to 0, so the last item would be parsed again
    // forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return replies;
}

// Writes the arguments in the notation the replies use, separated by tabs: a string "a" and an
// int32 5 become "s:a", a tab and "i:5". A call without arguments gives an empty text.
std::string describe_args(DBusMessage* message) {
  std::string out;
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message, &iter)) return out;
  do {
    // Even an empty string argument leaves "s:" in out, so a non-empty out means that an argument
    // came before this one.
    if (!out.empty()) out += '\t';
    switch (dbus_message_iter_get_arg_type(&iter)) {
      case DBUS_TYPE_STRING: {
        char const* s = nullptr;
        dbus_message_iter_get_basic(&iter, &s);
        out += std::string("s:") + s;
        break;
      }
      case DBUS_TYPE_INT32: {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&iter, &v);
        out += "i:" + std::to_string(v);
        break;
      }
      case DBUS_TYPE_INT64: {
        dbus_int64_t v = 0;
        dbus_message_iter_get_basic(&iter, &v);
        out += "x:" + std::to_string(v);
        break;
      }
      default:
        out += "?";
    }
  } while (dbus_message_iter_next(&iter));
  return out;
}

// Returns a new message that the caller owns. "error" takes the first branch because its second
// character is not ':', while "s:" is long enough and answers an empty string.
DBusMessage* make_reply(DBusMessage* call, std::string const& spec) {
  if (spec.size() < 2 || spec[1] != ':')
    return dbus_message_new_error(call, "org.kde.KWallet.Error", "refused by the test");
  DBusMessage* reply = dbus_message_new_method_return(call);
  std::string const value = spec.substr(2);
  if (spec[0] == 's') {
    char const* s = value.c_str();
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
  } else if (spec[0] == 'i') {
    dbus_int32_t v = std::atoi(value.c_str());
    dbus_message_append_args(reply, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID);
  } else if (spec[0] == 'x') {
    dbus_int64_t v = std::atoll(value.c_str());
    dbus_message_append_args(reply, DBUS_TYPE_INT64, &v, DBUS_TYPE_INVALID);
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--log") {
    std::fprintf(stderr, "usage: fake_kwallet --log FILE NAME:method=REPLY;...\n");
    return 2;
  }
  std::string const log_path = argv[2];
  auto connection = mb::secrets::open_session_bus();
  if (!connection) return 2;
  std::map<std::string, Service> services;  // by bus name
  for (int i = 3; i < argc; ++i) {
    std::string_view const arg = argv[i];
    auto const colon = arg.find(':');
    std::string const name = "org.kde." + std::string(arg.substr(0, colon));
    // Only the first ':' separates name from replies, so "i:1" keeps its own. An argument without
    // ':' still owns its name but answers every method with an error.
    services[name].replies =
        parse_replies(colon == std::string_view::npos ? std::string_view{} : arg.substr(colon + 1));
    // Without queueing, a name held by another process fails at once. A name given twice fails
    // too, since the second request reports that it is already owned.
    if (dbus_bus_request_name(connection->get(), name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      return 2;
  }
  // The service a call is addressed to, and its short name ("?" for none).
  auto const addressed = [&](DBusMessage* call) {
    char const* destination = dbus_message_get_destination(call);
    auto found = services.find(destination ? destination : "");
    // 8 is the length of "org.kde.", which every key starts with.
    return std::pair{found, found == services.end() ? std::string("?") : found->first.substr(8)};
  };
  auto const log_line = [&](DBusMessage* call) {
    return addressed(call).second + "\t" + dbus_message_get_member(call) + "\t" + describe_args(call);
  };
  // Starts from "error" and replaces it only when destination, path, interface and method all
  // match, so a call for one name at another name's path is refused.
  auto const answer = [&](DBusMessage* call) {
    auto const [found, short_name] = addressed(call);
    std::string spec = "error";
    std::string const expected_path = "/modules/" + short_name;
    // The interface of a method call is optional in D-Bus, and a string_view must not be built
    // from null.
    if (found != services.end() && expected_path == dbus_message_get_path(call) &&
        std::string_view(dbus_message_get_interface(call) ? dbus_message_get_interface(call) : "") ==
            "org.kde.KWallet") {
      auto reply = found->second.replies.find(dbus_message_get_member(call));
      if (reply != found->second.replies.end()) spec = reply->second;
    }
    return make_reply(call, spec);
  };
  mb::testing::serve_method_calls(connection->get(), log_path, log_line, answer);
  return 0;
}
