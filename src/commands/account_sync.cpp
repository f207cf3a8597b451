#include "src/commands/account_sync.h"

#include "src/mount/mount.h"
#include "src/sync/account.h"

namespace vellora::commands {

sync::Drives sync_drives() {
  sync::Drives d;
  d.mounted_ids = [] {
    std::vector<std::string> ids;
    for (auto& m : mount::mounted_connections()) ids.push_back(std::move(m.id));
    return ids;
  };
  d.unmount = [](const std::string& id) { mount::unmount(id); };
  return d;
}

Answer cmd_account_sync(const Args&, const platform::InvokeCall&) {
  // Runs on the blocking pool, like every command that is not on the main
  // thread; the exchange takes the account operation lock itself.
  auto pass = sync::run_pass();
  if (!pass) return std::unexpected(sync::error_reply(pass.error()));
  return sync::account_status().to_json();
}

}  // namespace vellora::commands
