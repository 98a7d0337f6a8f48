// A Secret Service on a test session bus that refuses the encrypted session
// algorithm and would hand out its secret in the clear to a client that fell
// back to "plain". Usage:
//   fake_secret_service --log FILE [--hold FILE | --delay MS] SECRET
// Every call is appended to the log as "member<TAB>first string argument";
// with --hold, each answer waits until the hold file exists, so a test can act
// while the caller blocks; with --delay, each answer comes MS milliseconds
// after its call, as from a slow or prompting service. Prints "ready" once it
// owns org.freedesktop.secrets.
#include <dbus/dbus.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "secrets/dbus_call.h"
#include "support/fake_bus_service.h"

namespace {

constexpr char kItem[] = "/org/freedesktop/secrets/collection/login/1";
constexpr char kSession[] = "/org/freedesktop/secrets/session/plain";

std::string first_string(DBusMessage* message) {
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
    return {};
  char const* s = nullptr;
  dbus_message_iter_get_basic(&iter, &s);
  return s;
}

void append_paths(DBusMessageIter* args, std::initializer_list<char const*> paths) {
  DBusMessageIter array;
  dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &array);
  for (char const* path : paths) mb::secrets::append_object_path(&array, path);
  dbus_message_iter_close_container(args, &array);
}

DBusMessage* answer(DBusMessage* call, std::string const& secret) {
  std::string_view const member = dbus_message_get_member(call);
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter args;
  dbus_message_iter_init_append(reply, &args);
  if (member == "OpenSession") {
    if (first_string(call) != "plain") {
      dbus_message_unref(reply);
      return dbus_message_new_error(call, DBUS_ERROR_NOT_SUPPORTED, "Algorithm is not supported");
    }
    DBusMessageIter variant;
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant);
    mb::secrets::append_string(&variant, "");
    dbus_message_iter_close_container(&args, &variant);
    mb::secrets::append_object_path(&args, kSession);
  } else if (member == "SearchItems") {
    append_paths(&args, {kItem});
    append_paths(&args, {});
  } else if (member == "Unlock") {
    append_paths(&args, {kItem});
    mb::secrets::append_object_path(&args, "/");
  } else if (member == "GetSecret") {
    DBusMessageIter value;
    dbus_message_iter_open_container(&args, DBUS_TYPE_STRUCT, nullptr, &value);
    mb::secrets::append_object_path(&value, kSession);
    mb::secrets::append_byte_array(&value, nullptr, 0);
    mb::secrets::append_byte_array(&value, reinterpret_cast<std::uint8_t const*>(secret.data()), secret.size());
    mb::secrets::append_string(&value, "text/plain");
    dbus_message_iter_close_container(&args, &value);
  } else {
    dbus_message_unref(reply);
    return dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "not in this fake");
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  bool const holds = argc == 6 && std::string_view(argv[3]) == "--hold";
  bool const delays = argc == 6 && std::string_view(argv[3]) == "--delay";
  if ((argc != 4 && !holds && !delays) || std::string_view(argv[1]) != "--log") {
    std::fprintf(stderr, "usage: fake_secret_service --log FILE [--hold FILE | --delay MS] SECRET\n");
    return 2;
  }
  std::string const log_path = argv[2];
  std::string const hold_path = holds ? argv[4] : "";
  std::chrono::milliseconds const delay{delays ? std::atoi(argv[4]) : 0};
  std::string const secret = argv[argc - 1];
  auto connection = mb::secrets::open_session_bus();
  if (!connection) return 2;
  if (dbus_bus_request_name(connection->get(), "org.freedesktop.secrets", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
    return 2;
  auto const log_line = [](DBusMessage* call) {
    return std::string(dbus_message_get_member(call)) + "\t" + first_string(call);
  };
  auto const held_answer = [&](DBusMessage* call) {
    struct stat status {};
    while (holds && ::stat(hold_path.c_str(), &status) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(delay);
    return answer(call, secret);
  };
  mb::testing::serve_method_calls(connection->get(), log_path, log_line, held_answer);
  return 0;
}
