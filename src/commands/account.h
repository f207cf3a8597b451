// The account commands: thin wrappers that read the page's arguments, run the
// account service's body and answer its result, or its SyncError record.
// Argument failures stay the dispatcher's plain texts.
#pragma once

#include "src/commands/commands.h"

namespace vellora::commands {

// No arguments; the saved sign-in's status. Never fails.
Answer cmd_account_status(const Args& args, const platform::InvokeCall& call);

Answer cmd_account_register(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_verify(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_resend(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_login(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_logout(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_reset(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_reset_finish(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_recover(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_change_password(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_delete(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_devices(const Args& args, const platform::InvokeCall& call);
Answer cmd_account_revoke_device(const Args& args, const platform::InvokeCall& call);

}  // namespace vellora::commands
