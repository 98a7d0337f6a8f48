// A thin owner layer over libdbus-1 for blocking method calls on a private
// session-bus connection. Private so that closing it never disturbs another
// user of the shared connection, and so that a lost bus never ends the process.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mb::secrets {

struct ConnectionCloser {
  void operator()(DBusConnection* connection) const;
};
struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A new private connection to the session bus that does not exit the
// process when the bus goes away.
Result<Connection> open_session_bus();

// A method call to fill with arguments before call().
Result<Message> new_method_call(char const* service, char const* path, char const* interface,
                                char const* method);

// Sends and waits at most timeout_ms for the reply. An error reply is an error.
Result<Message> call(DBusConnection* connection, DBusMessage* request, int timeout_ms);

// Appenders. libdbus only fails them when memory runs out.
void append_string(DBusMessageIter* iter, std::string_view text);
void append_object_path(DBusMessageIter* iter, std::string_view path);
void append_byte_array(DBusMessageIter* iter, std::uint8_t const* data, std::size_t size);
void append_string_dict(DBusMessageIter* iter,
                        std::vector<std::pair<std::string, std::string>> const& entries);

// Readers that check the D-Bus type before reading; each advances the iterator.
Result<std::string> read_string(DBusMessageIter* iter);
Result<std::string> read_object_path(DBusMessageIter* iter);
Result<std::vector<std::string>> read_object_path_array(DBusMessageIter* iter);
Result<std::vector<std::uint8_t>> read_byte_array(DBusMessageIter* iter);

}  // namespace mb::secrets
