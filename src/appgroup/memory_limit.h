// The user's memory limit as both processes know it: its bounds, and the copy
// of the application's settings in the app-group folder, from which the
// extension takes the limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vellora::appgroup {

// Megabytes.
inline constexpr std::uint32_t kDefaultMemoryMb = 512;
inline constexpr std::uint32_t kMinMemoryMb = 128;
inline constexpr std::uint32_t kMaxMemoryMb = 4096;

// settings.json in the group folder; the application writes it whenever the
// limit is applied.
std::filesystem::path shared_settings_path();

// The limit of a settings copy's text: its "memory_limit_mb", an integer
// (null counts as absent), kept within 128..4096; 512 when the text is no
// settings record, or the value is absent or of another type.
int memory_limit_from(std::string_view text);
// The same from the copy in the group folder, read afresh; 512 when it
// cannot be read.
int read_memory_limit_mb();

}  // namespace vellora::appgroup
