// Starting the application from the extension: the installed `vellora`
// program, in the background with "--login" (its window stays hidden).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellora::ext {

// The installed application: `vellora` next to this program, else in the
// installation's program folder; none when neither is an executable file.
std::optional<std::filesystem::path> installed_app();

// Starts `program` with the arguments, detached from this process (its own
// session, standard input from /dev/null, no other descriptors inherited),
// and returns without waiting for it. False when it could not be started.
bool launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// installed_app() started with "--login"; nothing when it is not installed.
void launch_app();

}  // namespace vellora::ext
