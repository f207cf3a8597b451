#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <atomic>
#include <mutex>
#include <string>

namespace vellora::platform {

std::string KeychainError::text() const {
  switch (kind) {
    case Kind::NoEntry:
      return "No matching entry found in secure storage";
    case Kind::BadEncoding:
      return "Password cannot be UTF-8 encoded";
    case Kind::PlatformFailure:
      return "Platform secure storage failure: " + detail;
    case Kind::NoStorageAccess:
      return "Couldn't access platform secure storage: " + detail;
  }
  return "Platform secure storage failure: " + detail;
}

namespace {

// Items are matched by service and account alone, so an item stored by other
// tools under the same two attributes (secret-tool) is the same item.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "net.vellora.app.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
};

// Failures of reaching the service (no bus, no service, time-outs, a locked
// collection) differ from failures the service reports about an item.
bool is_access_failure(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_NO_MEMORY:
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_IO_ERROR:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// GLib's validator refuses NUL bytes, which are valid UTF-8 all the same.
bool is_utf8(std::string_view s) {
  for (;;) {
    const std::size_t nul = s.find('\0');
    const std::string_view part = s.substr(0, nul);
    if (!g_utf8_validate_len(part.data(), part.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    s.remove_prefix(nul + 1);
  }
}

KeychainError from_gerror(GError* e) {
  if (!e) return {KeychainError::Kind::PlatformFailure, "unknown failure"};
  // Remote errors carry a "GDBus.Error:name: " prefix that says nothing to a user.
  g_dbus_error_strip_remote_error(e);
  return {is_access_failure(e) ? KeychainError::Kind::NoStorageAccess
                               : KeychainError::Kind::PlatformFailure,
          e->message ? e->message : ""};
}

// Secret Service over D-Bus, through libsecret's blocking calls (each runs its
// own main context, so no main loop is needed).
class SecretServiceKeychain final : public Keychain {
 public:
  bool addressable(std::string_view service, std::string_view account) const override {
    return valid_attribute(service) && valid_attribute(account);
  }

  std::expected<std::string, KeychainError> find(std::string_view service,
                                                 std::string_view account) override {
    if (!addressable(service, account)) return std::unexpected(not_addressable());
    const std::string s(service), a(account);
    std::lock_guard lock(mu_);
    GErrorPtr err;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err.e, "service",
                                                            s.c_str(), "account", a.c_str(),
                                                            nullptr);
    if (err.e) return std::unexpected(from_gerror(err.e));
    if (!value) return std::unexpected(KeychainError{KeychainError::Kind::NoEntry, {}});
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::string out(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    if (!is_utf8(out))
      return std::unexpected(KeychainError{KeychainError::Kind::BadEncoding, {}});
    return out;
  }

  std::expected<std::map<std::string, std::optional<std::string>>, KeychainError> find_all(
      std::string_view service) override {
    std::map<std::string, std::optional<std::string>> out;
    if (!valid_attribute(service)) return std::unexpected(not_addressable());
    const std::string s(service);
    std::lock_guard lock(mu_);
    GErrorPtr err;
    GList* found = secret_password_search_sync(
        schema(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &err.e, "service", s.c_str(), nullptr);
    if (err.e) return std::unexpected(from_gerror(err.e));
    for (GList* l = found; l; l = l->next) {
      if (!SECRET_IS_ITEM(l->data)) continue;
      SecretItem* item = SECRET_ITEM(l->data);
      GHashTable* attrs = secret_item_get_attributes(item);
      const char* account =
          attrs ? static_cast<const char*>(g_hash_table_lookup(attrs, "account")) : nullptr;
      std::string name = account ? account : "";
      if (attrs) g_hash_table_unref(attrs);
      if (name.empty() || out.contains(name)) continue;
      // An item the search could not unlock carries no secret: not there.
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize len = 0;
      const gchar* data = secret_value_get(value, &len);
      std::string text(data ? data : "", data ? len : 0);
      secret_value_unref(value);
      if (is_utf8(text)) {
        out.emplace(std::move(name), std::move(text));
      } else {
        out.emplace(std::move(name), std::nullopt);
      }
    }
    g_list_free_full(found, g_object_unref);
    return out;
  }

  std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                         std::string_view value) override {
    if (!addressable(service, account)) return std::unexpected(not_addressable());
    const std::string s(service), a(account);
    const std::string label = s + ": " + a;
    std::lock_guard lock(mu_);
    // Binary form: the value goes over as it is, embedded NUL bytes included.
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                           "text/plain");
    // Items that another Secret Service client made for this service and
    // account (another schema name) are not replaced by a store, which would
    // leave two items and lookups answering either; give them the new data.
    {
      GErrorPtr search_err;
      GList* found = secret_password_search_sync(
          schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
          nullptr, &search_err.e, "service", s.c_str(), "account", a.c_str(), nullptr);
      if (search_err.e) {
        secret_value_unref(secret);
        return std::unexpected(from_gerror(search_err.e));
      }
      bool updated = false;
      GErrorPtr item_err;
      for (GList* l = found; l; l = l->next) {
        if (!SECRET_IS_ITEM(l->data)) continue;
        if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), secret, nullptr, &item_err.e)) break;
        updated = true;
      }
      g_list_free_full(found, g_object_unref);
      if (item_err.e) {
        secret_value_unref(secret);
        return std::unexpected(from_gerror(item_err.e));
      }
      if (updated) {
        secret_value_unref(secret);
        return {};
      }
    }
    GErrorPtr err;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), secret, nullptr, &err.e,
                                                    "service", s.c_str(), "account", a.c_str(),
                                                    nullptr);
    secret_value_unref(secret);
    if (!ok || err.e) return std::unexpected(from_gerror(err.e));
    return {};
  }

  std::expected<void, KeychainError> remove(std::string_view service,
                                            std::string_view account) override {
    if (!addressable(service, account)) return std::unexpected(not_addressable());
    const std::string s(service), a(account);
    std::lock_guard lock(mu_);
    GErrorPtr err;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err.e, "service", s.c_str(),
                                                  "account", a.c_str(), nullptr);
    if (err.e) return std::unexpected(from_gerror(err.e));
    if (!removed) return std::unexpected(KeychainError{KeychainError::Kind::NoEntry, {}});
    return {};
  }

 private:
  // Attribute values travel as D-Bus strings: not empty, UTF-8, no NUL.
  static bool valid_attribute(std::string_view v) {
    return !v.empty() && v.find('\0') == std::string_view::npos &&
           g_utf8_validate_len(v.data(), v.size(), nullptr);
  }

  static KeychainError not_addressable() {
    return {KeychainError::Kind::PlatformFailure, "the item's service or account is not valid"};
  }

  // One call at a time: libsecret's shared service proxy is set up lazily, and
  // a prompt from the service should not meet a second one.
  std::mutex mu_;
};

std::atomic<Keychain*>& replacement_slot() {
  static std::atomic<Keychain*> slot{nullptr};
  return slot;
}

}  // namespace

Keychain& keychain() {
  if (Keychain* k = replacement_slot().load(std::memory_order_acquire)) return *k;
  static SecretServiceKeychain system;
  return system;
}

void set_keychain_for_test(Keychain* replacement) {
  replacement_slot().store(replacement, std::memory_order_release);
}

}  // namespace vellora::platform
