// The account commands.
#pragma once

#include "src/commands/commands.h"

namespace vellora::commands {

// No arguments; the saved sign-in's status. Never fails.
Answer cmd_account_status(const Args& args, const platform::InvokeCall& call);

}  // namespace vellora::commands
