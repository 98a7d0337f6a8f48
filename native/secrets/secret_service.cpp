/*
 * Acts as a D-Bus client of the Secret Service and keeps secret values encrypted on the bus.
 * Connecting trades Diffie-Hellman public values with the service and yields a session path and an
 * AES key, which the object keeps together with the connection. Later requests that need an answer
 * go through one send helper with a shared timeout. Those that carry a secret name the session
 * path, and the key decrypts what arrives or encrypts what leaves. Failures come back as a Result,
 * except while unlocking, where they are dropped.
 */
#include "secrets/secret_service.h"

#include <openssl/crypto.h>

#include <chrono>

namespace mb::secrets {

namespace {

constexpr char kService[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kItemInterface[] = "org.freedesktop.Secret.Item";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr char kSessionInterface[] = "org.freedesktop.Secret.Session";
constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";

Error bad_reply() { return Error{"unexpected reply type"}; }

// Reads a variant holding a byte array.
Result<std::vector<std::uint8_t>> read_variant_bytes(DBusMessageIter* iter) {
  // The type is checked first because recursing into a value that is not a container is a usage
  // error in libdbus.
  if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_VARIANT) return unexpected(bad_reply());
  DBusMessageIter inner;
  dbus_message_iter_recurse(iter, &inner);
  auto bytes = read_byte_array(&inner);
  // Steps the outer cursor past the variant even when the bytes could not be read, so the caller
  // can go on to the next argument.
  dbus_message_iter_next(iter);
  return bytes;
}

void append_variant_string(DBusMessageIter* iter, std::string const& text) {
  DBusMessageIter variant;
  dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant);
  append_string(&variant, text);
  // Until the child is closed, nothing else may be appended through the parent iterator.
  dbus_message_iter_close_container(iter, &variant);
}

// Writes one {sv} entry. The callback runs right after the name and must append exactly one
// variant, since a dict entry holds one key and one value.
void append_property(DBusMessageIter* dict, char const* name, auto&& append_value) {
  DBusMessageIter entry;
  // Dict entries and structs are opened with a null signature; libdbus takes their types from what
  // is appended.
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  append_string(&entry, name);
  append_value(&entry);
  dbus_message_iter_close_container(dict, &entry);
}

}  // namespace

Result<SecretService> SecretService::connect(int call_timeout_ms) {
  auto connection = open_session_bus();
  if (!connection) return unexpected(connection.error());
  // The pair must exist before the request is built, because OpenSession carries its public value,
  // and must live until derive() has combined its private exponent with the service's answer.
  auto keys = DhKeyPair::generate();
  if (!keys) return unexpected(keys.error());

  auto request = new_method_call(kService, kServicePath, kServiceInterface, "OpenSession");
  if (!request) return unexpected(request.error());
  DBusMessageIter args;
  dbus_message_iter_init_append(request->get(), &args);
  append_string(&args, kDhAlgorithm);
  DBusMessageIter variant;
  // The second argument is a variant because its content depends on the algorithm; for this one it
  // is the 128-byte public value as "ay".
  dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "ay", &variant);
  append_byte_array(&variant, keys->public_key().data(), keys->public_key().size());
  dbus_message_iter_close_container(&args, &variant);

  // A service that does not know the algorithm answers with an error here.
  auto reply = call(connection->get(), request->get(), call_timeout_ms);
  if (!reply) return unexpected(reply.error());
  DBusMessageIter out;
  if (!dbus_message_iter_init(reply->get(), &out)) return unexpected(bad_reply());
  // The reply holds the service's public value and then the session path. Both reads move the same
  // cursor, so their order matters.
  auto peer_public = read_variant_bytes(&out);
  if (!peer_public) return unexpected(peer_public.error());
  auto session = read_object_path(&out);
  if (!session) return unexpected(session.error());
  auto key = keys->derive(*peer_public);
  if (!key) return unexpected(key.error());
  return SecretService(std::move(*connection), std::move(*session), *key, call_timeout_ms);
}

SecretService::~SecretService() {
  // connect() hands the object out by move, so this destructor also runs on the source that was
  // moved from, which must not close the session now used by its successor.
  if (!connection_ || session_.empty()) return;
  // Best effort: the service also drops the session when we disconnect.
  if (auto request = new_method_call(kService, session_.c_str(), kSessionInterface, "Close")) {
    // Without a reply to wait for, destruction does not depend on how fast the service answers.
    dbus_message_set_no_reply(request->get(), TRUE);
    dbus_connection_send(connection_.get(), request->get(), nullptr);
    // Sending only queues the message; the flush writes it out before the connection is released.
    dbus_connection_flush(connection_.get());
  }
}

Result<Message> SecretService::send(DBusMessage* request) { return call(connection_.get(), request, timeout_ms_); }

Result<SearchResult> SecretService::search_items(Attributes const& attributes) {
  auto request = new_method_call(kService, kServicePath, kServiceInterface, "SearchItems");
  if (!request) return unexpected(request.error());
  DBusMessageIter args;
  dbus_message_iter_init_append(request->get(), &args);
  append_string_dict(&args, attributes);
  auto reply = send(request->get());
  if (!reply) return unexpected(reply.error());
  DBusMessageIter out;
  if (!dbus_message_iter_init(reply->get(), &out)) return unexpected(bad_reply());
  SearchResult found;
  // SearchItems answers with two arrays of item paths, unlocked ones first. Two empty arrays mean
  // that nothing matched, which is a result and not an error.
  auto unlocked = read_object_path_array(&out);
  if (!unlocked) return unexpected(unlocked.error());
  auto locked = read_object_path_array(&out);
  if (!locked) return unexpected(locked.error());
  found.unlocked = std::move(*unlocked);
  found.locked = std::move(*locked);
  return found;
}

// Failures simply return here, so a caller finds out whether the item opened only by searching or
// reading it again.
void SecretService::unlock(std::string const& item, int prompt_timeout_ms) {
  auto request = new_method_call(kService, kServicePath, kServiceInterface, "Unlock");
  if (!request) return;
  DBusMessageIter args;
  dbus_message_iter_init_append(request->get(), &args);
  DBusMessageIter array;
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &array);
  append_object_path(&array, item);
  dbus_message_iter_close_container(&args, &array);
  auto reply = send(request->get());
  if (!reply) return;
  DBusMessageIter out;
  if (!dbus_message_iter_init(reply->get(), &out)) return;
  // Lists what was unlocked without a prompt; it is read only to move the cursor on to the prompt
  // path.
  if (!read_object_path_array(&out)) return;
  auto prompt = read_object_path(&out);
  // The path "/" stands for "no prompt needed", so there is nothing to wait for.
  if (prompt && *prompt != "/") wait_for_prompt(*prompt, prompt_timeout_ms);
}

// Shows the prompt and pumps the connection until its Completed signal arrives, the time is up or
// the bus disconnects. The signal's own arguments are not examined, so a prompt the user dismissed
// also ends the wait.
void SecretService::wait_for_prompt(std::string const& prompt, int timeout_ms) {
  std::string const rule = "type='signal',interface='" + std::string(kPromptInterface) +
                           "',member='Completed',path='" + prompt + "'";
  DBusError err;
  dbus_error_init(&err);
  // Subscribing comes before the Prompt call, otherwise a quick Completed could be missed. Passing
  // an error object makes libdbus wait for the bus to confirm the rule, so a refusal is seen here.
  dbus_bus_add_match(connection_.get(), rule.c_str(), &err);
  bool const subscribed = !dbus_error_is_set(&err);
  dbus_error_free(&err);
  if (!subscribed) return;

  // The clock starts before the Prompt call, so the time that call takes counts against the limit.
  // A steady clock is not moved by changes to the system time.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool completed = false;
  if (auto request = new_method_call(kService, prompt.c_str(), kPromptInterface, "Prompt")) {
    DBusMessageIter args;
    dbus_message_iter_init_append(request->get(), &args);
    append_string(&args, "");  // no parent window: this process has none
    if (send(request->get())) {
      // The signal may already be queued behind the Prompt reply: drain first, then wait.
      while (true) {
        // Other messages popped here are dropped; only a Completed signal from this very prompt
        // ends the wait.
        while (DBusMessage* raw = dbus_connection_pop_message(connection_.get())) {
          Message message{raw};
          char const* path = dbus_message_get_path(raw);
          if (dbus_message_is_signal(raw, kPromptInterface, "Completed") && path != nullptr && prompt == path)
            completed = true;
        }
        // The remaining time is worked out anew on each round, so unrelated traffic cannot extend
        // the wait: with a limit of 5000 ms and a message after 1200 ms, the next read waits at
        // most about 3800 ms. Less than one millisecond left truncates to 0 and ends the loop.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (completed || left.count() <= 0) break;
        // Blocks until there is traffic or the time runs out; a false result means the connection
        // is gone.
        if (!dbus_connection_read_write(connection_.get(), static_cast<int>(left.count()))) break;
      }
    }
  }
  // Reached without completion after a failed Prompt call, a timeout or a disconnect; Dismiss asks
  // the service to take down a dialog nobody waits for any more.
  if (!completed) {
    if (auto dismiss = new_method_call(kService, prompt.c_str(), kPromptInterface, "Dismiss"))
      (void)send(dismiss->get());
  }
  dbus_error_init(&err);
  dbus_bus_remove_match(connection_.get(), rule.c_str(), &err);
  dbus_error_free(&err);
}

Result<std::vector<std::uint8_t>> SecretService::get_secret(std::string const& item) {
  auto request = new_method_call(kService, item.c_str(), kItemInterface, "GetSecret");
  if (!request) return unexpected(request.error());
  DBusMessageIter args;
  dbus_message_iter_init_append(request->get(), &args);
  // Naming the session tells the service which negotiated key to encrypt the secret with.
  append_object_path(&args, session_);
  auto reply = send(request->get());
  if (!reply) return unexpected(reply.error());
  DBusMessageIter out;
  // Initialising fails when the reply has no arguments, so the type is only queried on a valid
  // cursor.
  if (!dbus_message_iter_init(reply->get(), &out) || dbus_message_iter_get_arg_type(&out) != DBUS_TYPE_STRUCT)
    return unexpected(bad_reply());
  DBusMessageIter secret;
  dbus_message_iter_recurse(&out, &secret);
  // The secret struct holds session path, IV, ciphertext and content type. The path is read to
  // reach the two byte arrays; the content type is left unread.
  if (!read_object_path(&secret)) return unexpected(bad_reply());
  auto iv = read_byte_array(&secret);
  if (!iv) return unexpected(iv.error());
  auto cipher = read_byte_array(&secret);
  if (!cipher) return unexpected(cipher.error());
  return decrypt_secret(key_, *iv, *cipher);
}

// Looks up the default collection, encrypts the secret for this session and only then builds the
// CreateItem call, so a missing collection or a failed encryption ends the method before anything
// is sent for storing.
Result<void> SecretService::create_item(std::string const& label, Attributes const& attributes, ByteView secret,
                                        std::string const& content_type) {
  auto alias = new_method_call(kService, kServicePath, kServiceInterface, "ReadAlias");
  if (!alias) return unexpected(alias.error());
  DBusMessageIter alias_args;
  dbus_message_iter_init_append(alias->get(), &alias_args);
  append_string(&alias_args, "default");
  auto alias_reply = send(alias->get());
  if (!alias_reply) return unexpected(alias_reply.error());
  DBusMessageIter alias_out;
  if (!dbus_message_iter_init(alias_reply->get(), &alias_out)) return unexpected(bad_reply());
  auto collection = read_object_path(&alias_out);
  if (!collection) return unexpected(collection.error());
  // Creating a default collection would ask the user for a password.
  if (*collection == "/") return unexpected(Error{"no default collection"});

  auto sealed = encrypt_secret(key_, secret);
  if (!sealed) return unexpected(sealed.error());

  auto request = new_method_call(kService, collection->c_str(), kCollectionInterface, "CreateItem");
  if (!request) return unexpected(request.error());
  DBusMessageIter args;
  dbus_message_iter_init_append(request->get(), &args);
  DBusMessageIter properties;
  // CreateItem takes the property dictionary, the secret struct and the replace flag in this
  // order, and each container is closed before the next argument begins.
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &properties);
  append_property(&properties, "org.freedesktop.Secret.Item.Label",
                  [&](DBusMessageIter* entry) { append_variant_string(entry, label); });
  append_property(&properties, "org.freedesktop.Secret.Item.Attributes", [&](DBusMessageIter* entry) {
    DBusMessageIter variant;
    dbus_message_iter_open_container(entry, DBUS_TYPE_VARIANT, "a{ss}", &variant);
    append_string_dict(&variant, attributes);
    dbus_message_iter_close_container(entry, &variant);
  });
  dbus_message_iter_close_container(&args, &properties);
  DBusMessageIter value;
  // The field order must match what get_secret() reads. A 44-byte secret travels as a 16-byte IV
  // and 48 bytes of ciphertext.
  dbus_message_iter_open_container(&args, DBUS_TYPE_STRUCT, nullptr, &value);
  append_object_path(&value, session_);
  append_byte_array(&value, sealed->iv.data(), sealed->iv.size());
  append_byte_array(&value, sealed->cipher.data(), sealed->cipher.size());
  append_string(&value, content_type);
  dbus_message_iter_close_container(&args, &value);
  // libdbus reads a boolean through a pointer to the 32-bit dbus_bool_t; the address of a C++ bool
  // would not do.
  dbus_bool_t const replace = TRUE;
  dbus_message_iter_append_basic(&args, DBUS_TYPE_BOOLEAN, &replace);

  auto reply = send(request->get());
  if (!reply) return unexpected(reply.error());
  DBusMessageIter out;
  if (!dbus_message_iter_init(reply->get(), &out)) return unexpected(bad_reply());
  auto item = read_object_path(&out);
  if (!item) return unexpected(item.error());
  // "/" with a prompt: the collection is locked and nothing was stored.
  if (*item == "/") return unexpected(Error{"collection is locked"});
  return {};
}

}  // namespace mb::secrets
