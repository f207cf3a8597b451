// The application's own files in the data directory: finding the folder,
// atomic whole-file writes, and the connection and tombstone store.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/connection.h"
#include "src/base/error.h"

namespace vellora::config {

// VELLORA_DATA_DIR when set and not empty, else
// ~/Library/Application Support/net.vellora.app; created when missing.
std::filesystem::path data_dir();

// Replaces the file at path by exactly content, mode 0600, through
// atomic_file::write (its temporary sibling, full flush and rename). The
// error is the failing file's path, ": " and the system's text.
Status write_atomic(const std::filesystem::path& path, std::string_view content);

// A file of the data directory read whole as UTF-8 text, or the system's
// description of the failure (content that is not UTF-8 is such a failure).
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// The file's bytes; none when it does not exist. Any other failure is the
// path, ": " and the system's text, so that a caller never rewrites a file it
// could not read.
std::expected<std::optional<std::string>, std::string> read_file_if_present(
    const std::filesystem::path& path);

// The application's own known_hosts, shared by SFTP and the account sync.
std::filesystem::path known_hosts_path();

// Once per process: takes group and other bits off config.json and secrets.json.
void restrict_permissions();

// The process-wide configuration lock around read-modify-write cycles of the
// connection files (not reentrant). Lock order: configuration, then secrets.
std::mutex& config_lock();

// Connection store.
std::expected<std::vector<Connection>, std::string> load_connections();
// The same for a caller that holds config_lock() already.
std::expected<std::vector<Connection>, std::string> load_connections_locked();
Status save_connections(const std::vector<Connection>& list);
Status save_connection(Connection connection);
bool stash_client_secret(Connection& connection);
// The file text of config.json for a list.
std::string config_file_text(const std::vector<Connection>& list);
// Reads config.json: {"connections": [...]} (or the array form); the error
// text carries its position.
std::expected<std::vector<Connection>, std::string> read_config_file(std::string_view text);

using Tombstones = std::map<std::string, std::string>;
Tombstones load_tombstones();
Status save_tombstones(const Tombstones& tombstones);
std::string tombstones_text(const Tombstones& tombstones);

}  // namespace vellora::config
