// The names the application and the File Provider extension agree on.
#pragma once

#include <string_view>

namespace vellora::appgroup {

// The app-group identifier: the name of the shared folder.
inline constexpr std::string_view kGroupId = "K3M9QX7T2R.net.vellora";

// The hidden File Provider domain the application keeps registered so that
// its drives have a parent in the desktop; it serves no files.
inline constexpr std::string_view kPlaceholderDomain = "vellora-placeholder";

}  // namespace vellora::appgroup
