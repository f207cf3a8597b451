// Start-up auto-mount: once per launch, removes the Finder locations of
// connections that no longer exist and mounts again every connection that
// still has a location or is marked for automatic mounting. Failures are kept
// as sentences until the page takes them (take_mount_errors).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/connection.h"
#include "src/base/error.h"
#include "src/mount/mount.h"

namespace vellora::automount {

// What the task uses; process_services() gives the real ones.
struct Services {
  std::function<std::expected<std::vector<Connection>, std::string>()> load_connections;
  // The domain identifiers without the placeholder; none when the job failed.
  std::function<std::optional<std::vector<std::string>>()> list_domain_ids;
  std::function<void(const std::string& id)> unmount;
  std::function<Connection(Connection)> hydrate_client_secret;
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view id)>
      secret_get;
  std::function<Result<mount::MountedConnection>(const Connection&, std::string_view secret)>
      mount_connection;
};

Services process_services();

// Only "1" marks a connection for automatic mounting.
bool marked_for_auto_mount(const Connection& connection);

// The whole task, run to its end on the calling thread; answers the failure
// texts ("{name}: {sentence}") in stored order, which auto_mount_on_start
// appends to the process's list.
std::vector<std::string> run(const Services& services);

// Starts the task on the shared runtime and returns.
void auto_mount_on_start();

// The process-wide list of start-up mount failures.
void append_mount_errors(std::vector<std::string> texts);
// Answers the texts, oldest first, and leaves the list empty.
std::vector<std::string> take_mount_errors();

}  // namespace vellora::automount
