// The command account_sync, and the mounted drives as the sync pass sees them.
#pragma once

#include "src/commands/commands.h"
#include "src/sync/sync.h"

namespace vellora::commands {

// The mount registry's drives for the sync service: which are mounted, and
// taking one down.
sync::Drives sync_drives();

// No arguments. One sync pass now (outside the loop's timing); the account
// status on success, else the error answer of the pass.
Answer cmd_account_sync(const Args& args, const platform::InvokeCall& call);

}  // namespace vellora::commands
