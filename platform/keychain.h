// The user's keychain: generic passwords kept by the desktop's secret service,
// one item per (service, account). The real implementation talks to the
// Secret Service over D-Bus; tests install a fake of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::platform {

struct KeychainError {
  enum class Kind : std::uint8_t {
    NoEntry,          // no item for the service and account
    BadEncoding,      // the item's data is not UTF-8 text
    PlatformFailure,  // the service answered with a failure
    NoStorageAccess,  // the service could not be reached or is locked
  };

  Kind kind = Kind::PlatformFailure;
  std::string detail;  // the system's own message, where there is one

  // "No matching entry found in secure storage", "Password cannot be UTF-8
  // encoded", "Platform secure storage failure: {detail}", "Couldn't access
  // platform secure storage: {detail}".
  std::string text() const;

  bool operator==(const KeychainError&) const = default;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Whether an item for (service, account) can be formed at all; callers
  // treat a refusal as "no keychain for this name".
  virtual bool addressable(std::string_view service, std::string_view account) const = 0;

  // The item's data, which must be UTF-8 text.
  virtual std::expected<std::string, KeychainError> find(std::string_view service,
                                                         std::string_view account) = 0;

  // Every item of the service in one search that loads the secrets, by
  // account; an item whose data is not UTF-8 text maps to none. Where two
  // items share an account, the first one the service lists counts.
  virtual std::expected<std::map<std::string, std::optional<std::string>>, KeychainError>
  find_all(std::string_view service) = 0;

  // Adds the item, or replaces the data of the existing one.
  virtual std::expected<void, KeychainError> set(std::string_view service,
                                                 std::string_view account,
                                                 std::string_view value) = 0;

  // Deletes the item; NoEntry when there was none.
  virtual std::expected<void, KeychainError> remove(std::string_view service,
                                                    std::string_view account) = 0;
};

// The process's keychain: the one installed for tests, else the system's.
Keychain& keychain();

// Installs a replacement for keychain(); nullptr puts the system's back. The
// caller keeps ownership and must outlive its installation.
void set_keychain_for_test(Keychain* replacement);

}  // namespace vellora::platform
