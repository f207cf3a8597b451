#include "src/commands/account.h"

#include "src/sync/account.h"

namespace vellora::commands {

Answer cmd_account_status(const Args&, const platform::InvokeCall&) {
  return sync::account_status().to_json();
}

}  // namespace vellora::commands
