// Uploading dropped local files and folders, folders with their whole
// contents, one item at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/backend.h"

namespace vellora::backend {

// The remote path of name inside folder: "/" + name for "" and "/", else
// folder + "/" + name.
std::string remote_join(std::string_view folder, std::string_view name);

// The remote name of a dropped local path: its last component, a trailing
// "/" and "." components ignored, invalid UTF-8 as U+FFFD. None when the path
// has no plain last component ("", "/", ".", or a last component "..").
std::optional<std::string> dropped_name(std::string_view local_path);

// Copies each of paths into dest_dir; folders are created remotely and walked
// with an explicit stack (last pushed, first handled). Only regular files
// (links followed) are uploaded and counted; pipes, sockets and devices are
// skipped. A folder that is one of its own ancestors in the walk (a link
// back up the tree) is skipped. ".DS_Store" inside folders is skipped.
// Stops at the first failure with "{remote}: {sentence}" for a remote
// failure, or "{system text} (os error N)" for a folder that cannot be read;
// what was done before stays.
std::expected<std::uint32_t, std::string> upload_tree(const Backend& backend, std::string_view dest_dir,
                                                      const std::vector<std::string>& paths);

}  // namespace vellora::backend
