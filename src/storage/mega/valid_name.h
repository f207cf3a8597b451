// Which texts may stand as the name of one file or folder: what MEGA takes as
// a node name, and what a download may use as a local file name.
#pragma once

#include <string_view>

namespace vellora::mega {

// Not empty, neither "." nor "..", and without "/", "\" or NUL.
bool valid_name(std::string_view name);

}  // namespace vellora::mega
