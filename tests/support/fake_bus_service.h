// The serving loop of the fake D-Bus services that the end-to-end tests run
// in place of the desktop's secret stores.
#pragma once

#include <dbus/dbus.h>

#include <cstdio>
#include <string>

#include "core/function_ref.h"
#include "secrets/dbus_call.h"

namespace mb::testing {

// Prints "ready" (the name is owned by then), then takes every method call on
// the connection until the bus goes away: appends `log_line(call)` and a line
// feed to the log file, then sends `answer(call)`, a new reply or error.
inline void serve_method_calls(DBusConnection* connection, std::string const& log_path,
                               FunctionRef<std::string(DBusMessage* call)> log_line,
                               FunctionRef<DBusMessage*(DBusMessage* call)> answer) {
  std::printf("ready\n");
  std::fflush(stdout);
  while (dbus_connection_read_write(connection, -1)) {
    while (DBusMessage* raw = dbus_connection_pop_message(connection)) {
      secrets::Message message{raw};
      if (dbus_message_get_type(raw) != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
      if (FILE* log = std::fopen(log_path.c_str(), "a")) {
        std::fprintf(log, "%s\n", log_line(raw).c_str());
        std::fclose(log);
      }
      secrets::Message reply{answer(raw)};
      dbus_connection_send(connection, reply.get(), nullptr);
      dbus_connection_flush(connection);
    }
  }
}

}  // namespace mb::testing
