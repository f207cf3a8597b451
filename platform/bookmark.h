// Durable references to a user-chosen file (an SFTP key). The desktop has no
// sandbox grants to carry, so a bookmark is the file's canonical path, taken
// while the file is readable and checked again when it is resolved.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::platform {

// The bookmark data of a readable regular file; none when the file is
// missing, unreadable or not a regular file.
std::optional<std::string> make_bookmark(const std::filesystem::path& path);

// The file a bookmark names; an error text when the data is not a bookmark or
// the file is gone, unreadable or no longer a regular file.
std::expected<std::filesystem::path, std::string> resolve_bookmark(std::string_view data);

}  // namespace vellora::platform
