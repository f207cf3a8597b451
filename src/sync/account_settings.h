// The settings of a signed-in account: the bodies of account_change_password,
// account_delete, account_devices and account_revoke_device, the Device
// record of the device list, and the reading of a 401 answer to a request
// that proves the password.
//
// Blocking. Password change and deletion take the account operation lock; the
// device commands take none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.h"
#include "src/sync/account.h"
#include "src/sync/sync_error.h"

namespace vellora::sync {

inline constexpr std::string_view kWrongPassword = "That password is wrong.";
inline constexpr std::string_view kUnknownDevice = "Unknown device.";

struct Device {
  std::string id;
  std::string name = "Mac";
  std::optional<std::string> created_at;
  std::optional<std::string> last_seen_at;
  bool current = false;

  bool operator==(const Device&) const = default;
};

// One element of the server's list: none for anything that is not an object
// or whose id is neither a text nor a number.
std::optional<Device> read_device(const json::Value& element);
// The answer itself when it is an array, or its "devices" array; "server"
// (not understood) otherwise.
SyncResult<std::vector<Device>> read_devices(const json::Value& answer);
// [{"id","name","created_at","last_seen_at","current"},...]
std::string devices_json(const std::vector<Device>& devices);

// The error for a 401 answer to "password" or "account": the session itself
// is gone when "error" holds "token" or is exactly "unauthorized" or
// "unauthenticated" (signed out here while still on `token`); otherwise the
// password was wrong.
SyncError password_rejected(const json::Value& answer, std::string_view token);

// 1 to 100 ASCII letters, digits, "-" and "_".
bool usable_device_id(std::string_view id);

SyncResult<void> account_change_password(std::string_view current, std::string_view new_password);
SyncResult<void> account_delete(std::string_view password);
SyncResult<std::vector<Device>> account_devices();
SyncResult<void> account_revoke_device(std::string_view id);

}  // namespace vellora::sync
