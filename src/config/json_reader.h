// Strict JSON readers for the application's own records and files, with the
// exact error texts the user and the files rely on ("missing field `id`",
// "invalid type: null, expected a string", " at line L column C").
// nlohmann's parser keeps the last duplicate key and words errors differently,
// so these are hand-written streaming readers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/connection.h"

namespace vellora::json {

// Every reader answers one error text; with_position appends
// " at line {line} column {column}" (files do, command arguments do not).

std::expected<Connection, std::string> read_connection(std::string_view text, bool with_position);

// config.json: {"connections": [...]} (or the array form).
std::expected<std::vector<Connection>, std::string> read_config_file(std::string_view text);

// An object whose values are all strings; a repeated member replaces the
// earlier one. Used by secrets.json and tombstones.json.
std::expected<std::map<std::string, std::string>, std::string> read_string_map(
    std::string_view text);

// settings.json: the value of "memory_limit_mb" (512 when missing).
std::expected<std::uint32_t, std::string> read_settings(std::string_view text);

// Pretty JSON text with two-space indentation and no final newline, members
// in the order given; non-ASCII written as UTF-8.
std::string pretty_string_map(const std::vector<std::pair<std::string, std::string>>& members);

// A found string as invalid-type messages quote it: "..." with \" \\ \n
// \r \t \0 escaped and other control characters as \u{x}.
std::string debug_quote(std::string_view text);

// JSON string literal of a UTF-8 text (with the quotes).
std::string quote(std::string_view text);

}  // namespace vellora::json
