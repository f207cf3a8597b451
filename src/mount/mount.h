// The mount registry: mounting a saved connection as a drive served over
// WebDAV on loopback, the list of mounted drives, and unmounting.
// Every call blocks (it may wait on the File Provider layer); async callers
// run it with runtime::blocking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/config/connection.h"
#include "src/base/error.h"

namespace vellora::mount {

struct MountedConnection {
  std::string id;
  std::string name;
  std::string mount_point;  // the drive's location in the file manager

  bool operator==(const MountedConnection&) const = default;
};

// Probes the connection's storage client, serves it, publishes it in
// drives.json and registers its File Provider domain. A mounted connection
// answers its existing mount; mounts never overlap.
Result<MountedConnection> mount_connection(const Connection& connection, std::string_view secret);

std::vector<MountedConnection> mounted_connections();

// Takes the drive down and removes its domain and drive entry (whether or not
// it was mounted).
void unmount(const std::string& id);

// Quitting: every drive leaves drives.json and stops serving; domains stay.
void unmount_all();

// After the application itself changed files of a mounted connection: nudges
// its working set on a thread of its own and returns at once. Does nothing for
// a connection that is not mounted.
void signal_changed(const std::string& id);

}  // namespace vellora::mount
