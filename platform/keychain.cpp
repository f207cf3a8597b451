#include "platform/keychain.h"

// The D-Bus path calls (one search, one batch of secrets) are marked unstable.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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

  // One search for the item paths, one GetSecrets for all of them, and the
  // items' attributes asked for all at once: libsecret's own search makes a
  // proxy per item, which costs seconds for a thousand items.
  std::expected<std::map<std::string, std::optional<std::string>>, KeychainError> find_all(
      std::string_view service) override {
    std::map<std::string, std::optional<std::string>> out;
    if (!valid_attribute(service)) return std::unexpected(not_addressable());
    const std::string s(service);
    std::lock_guard lock(mu_);
    GErrorPtr err;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
    if (!svc) return std::unexpected(from_gerror(err.e));
    struct Owned {
      SecretService* svc;
      gchar** unlocked = nullptr;
      gchar** locked = nullptr;
      gchar** opened = nullptr;
      GHashTable* secrets = nullptr;
      ~Owned() {
        g_strfreev(unlocked);
        g_strfreev(locked);
        g_strfreev(opened);
        if (secrets) g_hash_table_unref(secrets);
        g_object_unref(svc);
      }
    } own{svc};

    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(s.c_str()));
    const gboolean searched = secret_service_search_for_dbus_paths_sync(
        svc, schema(), attrs, nullptr, &own.unlocked, &own.locked, &err.e);
    g_hash_table_unref(attrs);
    if (!searched || err.e) return std::unexpected(from_gerror(err.e));
    std::vector<const gchar*> paths;
    for (gchar** p = own.unlocked; p && *p; ++p) paths.push_back(*p);
    if (own.locked && *own.locked) {
      // Locked items are unlocked as a lookup by name would.
      secret_service_unlock_dbus_paths_sync(svc, const_cast<const gchar**>(own.locked), nullptr,
                                            &own.opened, &err.e);
      if (err.e) return std::unexpected(from_gerror(err.e));
      for (gchar** p = own.opened; p && *p; ++p) paths.push_back(*p);
    }
    if (paths.empty()) return out;
    paths.push_back(nullptr);
    own.secrets =
        secret_service_get_secrets_for_dbus_paths_sync(svc, paths.data(), nullptr, &err.e);
    if (!own.secrets) return std::unexpected(from_gerror(err.e));
    paths.pop_back();

    // Attributes: every Get in flight at once on a private main context.
    struct Pending {
      std::size_t left = 0;
      std::vector<std::string> account;  // by index into paths
    } pending;
    pending.left = paths.size();
    pending.account.resize(paths.size());
    struct Call {
      Pending* pending;
      std::size_t index;
    };
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc));
    const gchar* name = g_dbus_proxy_get_name(G_DBUS_PROXY(svc));
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      g_dbus_connection_call(
          bus, name, paths[i], "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* call = static_cast<Call*>(data);
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            if (reply) {
              GVariant* value = nullptr;
              g_variant_get(reply, "(v)", &value);
              const char* account = nullptr;
              if (value && g_variant_lookup(value, "account", "&s", &account) && account)
                call->pending->account[call->index] = account;
              if (value) g_variant_unref(value);
              g_variant_unref(reply);
            }
            --call->pending->left;
            delete call;
          },
          new Call{&pending, i});
    }
    while (pending.left > 0) g_main_context_iteration(ctx, TRUE);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);

    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string& account = pending.account[i];
      if (account.empty() || out.contains(account)) continue;
      auto* value = static_cast<SecretValue*>(g_hash_table_lookup(own.secrets, paths[i]));
      if (!value) continue;
      gsize len = 0;
      const gchar* data = secret_value_get(value, &len);
      std::string text(data ? data : "", data ? len : 0);
      if (is_utf8(text)) {
        out.emplace(account, std::move(text));
      } else {
        out.emplace(account, std::nullopt);
      }
    }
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
