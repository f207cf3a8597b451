// The one user setting, the memory limit: its file in the data directory, the
// copy shared with the File Provider extension, the live value the process
// consults, and the three commands of the settings screen.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::settings {

// The limit stored in data_dir/settings.json, kept within 128..4096; 512 when
// the file is missing or unreadable (a present but invalid file is logged).
std::uint32_t load(const std::filesystem::path& data_dir);

// Sets the live limit and writes the copy in the app-group folder; a failed
// copy is only logged.
void apply_and_share(std::uint32_t limit_mb);

// The file text: {"memory_limit_mb": N} pretty-printed, no final newline.
std::string to_json(std::uint32_t limit_mb);
// Reads a settings record (the file, or the argument of set_settings): the
// value of "memory_limit_mb", 512 when missing; the error text carries its
// position.
std::expected<std::uint32_t, std::string> read_settings(std::string_view text);

// The process-wide live limit: 512 until apply_and_share sets it. Read
// without a lock from any thread.
std::uint32_t live_limit_mb();

// A footprint in bytes as whole MB, to the nearest mebibyte, halves up.
std::uint64_t footprint_mb(std::uint64_t bytes);

// Commands (answers are compact JSON texts).
// {"memory_limit_mb":N} from the data directory's file, not the live value.
std::string get_settings();
// argument_json: the "settings" argument, e.g. {"memory_limit_mb":1024}.
// Answers {"memory_limit_mb":N} or the error text; on error nothing changes.
std::expected<std::string, std::string> set_settings(std::string_view argument_json);
// {"app_mb":N|null,"limit_mb":N}.
std::string memory_usage();
// The same with a given measurement, for the answer's form.
std::string memory_usage_text(std::optional<std::uint64_t> footprint_bytes, std::uint32_t limit_mb);

}  // namespace vellora::settings
