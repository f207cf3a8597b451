// The commands of OAuth connections.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "src/commands/commands.h"

namespace vellora::commands {

// connect_oauth: signs the connection of argument "conn" in; the answer is
// the flow's sentence.
Answer connect_oauth(const Args& args, const platform::InvokeCall& call);

}  // namespace vellora::commands
