// The computer's name as the user gave it, the stand-in for the system
// configuration store's computer name: the pretty host name of
// /etc/machine-info, else the host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellora::platform {

// The name with surrounding white space removed; none when neither source
// gives a non-empty one.
std::optional<std::string> computer_name();

// The PRETTY_HOSTNAME value of a machine-info text (shell-style assignment,
// optionally quoted); none when absent.
std::optional<std::string> pretty_hostname_from(std::string_view machine_info);

}  // namespace vellora::platform
