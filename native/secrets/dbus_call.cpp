#include "secrets/dbus_call.h"

namespace mb::secrets {

namespace {

struct ScopedError {
  DBusError error;
  ScopedError() { dbus_error_init(&error); }
  ~ScopedError() { dbus_error_free(&error); }
  ScopedError(ScopedError const&) = delete;
  ScopedError& operator=(ScopedError const&) = delete;
  Error take(char const* fallback) const {
    return Error{dbus_error_is_set(&error) ? std::string(error.name) : std::string(fallback)};
  }
};

}  // namespace

void ConnectionCloser::operator()(DBusConnection* connection) const {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

Result<Connection> open_session_bus() {
  ScopedError err;
  DBusConnection* raw = dbus_bus_get_private(DBUS_BUS_SESSION, &err.error);
  if (raw == nullptr) return unexpected(err.take("no session bus"));
  Connection connection{raw};
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  return connection;
}

Result<Message> new_method_call(char const* service, char const* path, char const* interface,
                                char const* method) {
  DBusMessage* raw = dbus_message_new_method_call(service, path, interface, method);
  if (raw == nullptr) return unexpected(Error{"out of memory"});
  return Message{raw};
}

Result<Message> call(DBusConnection* connection, DBusMessage* request, int timeout_ms) {
  ScopedError err;
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(connection, request, timeout_ms, &err.error);
  if (reply == nullptr) return unexpected(err.take("call failed"));
  return Message{reply};
}

void append_string(DBusMessageIter* iter, std::string_view text) {
  std::string const owned(text);
  char const* value = owned.c_str();
  dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &value);
}

void append_object_path(DBusMessageIter* iter, std::string_view path) {
  std::string const owned(path);
  char const* value = owned.c_str();
  dbus_message_iter_append_basic(iter, DBUS_TYPE_OBJECT_PATH, &value);
}

void append_byte_array(DBusMessageIter* iter, std::uint8_t const* data, std::size_t size) {
  DBusMessageIter array;
  dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array);
  dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(size));
  dbus_message_iter_close_container(iter, &array);
}

void append_string_dict(DBusMessageIter* iter,
                        std::vector<std::pair<std::string, std::string>> const& entries) {
  DBusMessageIter array;
  dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{ss}", &array);
  for (auto const& [key, value] : entries) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    append_string(&entry, key);
    append_string(&entry, value);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(iter, &array);
}

namespace {

Result<std::string> read_basic_text(DBusMessageIter* iter, int type) {
  if (dbus_message_iter_get_arg_type(iter) != type) return unexpected(Error{"unexpected reply type"});
  char const* value = nullptr;
  dbus_message_iter_get_basic(iter, &value);
  dbus_message_iter_next(iter);
  return std::string(value);
}

}  // namespace

Result<std::string> read_string(DBusMessageIter* iter) { return read_basic_text(iter, DBUS_TYPE_STRING); }

Result<std::string> read_object_path(DBusMessageIter* iter) {
  return read_basic_text(iter, DBUS_TYPE_OBJECT_PATH);
}

Result<std::vector<std::string>> read_object_path_array(DBusMessageIter* iter) {
  if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(iter) != DBUS_TYPE_OBJECT_PATH)
    return unexpected(Error{"unexpected reply type"});
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  std::vector<std::string> paths;
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH) {
    char const* value = nullptr;
    dbus_message_iter_get_basic(&array, &value);
    paths.emplace_back(value);
    dbus_message_iter_next(&array);
  }
  dbus_message_iter_next(iter);
  return paths;
}

Result<std::vector<std::uint8_t>> read_byte_array(DBusMessageIter* iter) {
  if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(iter) != DBUS_TYPE_BYTE)
    return unexpected(Error{"unexpected reply type"});
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  std::uint8_t const* data = nullptr;
  int size = 0;
  dbus_message_iter_get_fixed_array(&array, &data, &size);
  std::vector<std::uint8_t> bytes(data, data + size);
  dbus_message_iter_next(iter);
  return bytes;
}

}  // namespace mb::secrets
