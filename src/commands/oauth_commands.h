// The commands of OAuth connections and the browser opener they use.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "src/commands/commands.h"

namespace vellora::commands {

// Opens a web link in the default browser: "not a valid URL: {text}" for a
// text that is no absolute URL, "macOS could not open {url}" when the
// desktop refuses.
std::expected<void, std::string> open_url(std::string_view text);

// connect_oauth: signs the connection of argument "conn" in; the answer is
// the flow's sentence.
Answer connect_oauth(const Args& args, const platform::InvokeCall& call);

}  // namespace vellora::commands
