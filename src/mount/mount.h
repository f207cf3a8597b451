// The mount registry: mounting a saved connection as a drive served over
// WebDAV on loopback, the list of mounted drives, and unmounting.
// Every call blocks (it may wait on the File Provider layer); async callers
// run it with runtime::blocking.
#pragma once

#include <functional>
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
// answers its existing mount; mounts never overlap. still_saved, when given,
// is asked once the mount's turn has come: a connection deleted while the
// mount waited is not mounted ("connection not found").
Result<MountedConnection> mount_connection(const Connection& connection, std::string_view secret,
                                           const std::function<bool()>& still_saved = {});

std::vector<MountedConnection> mounted_connections();
// The identifiers of the mounted drives, without asking where they show.
std::vector<std::string> mounted_ids();

// Takes the drive down and removes its domain and drive entry (whether or not
// it was mounted). Waits for a mount in progress (the mount lock), so a mount
// and an unmount of one id end in the order they were asked for.
void unmount(const std::string& id);

// Deleting a connection: from retire until end_retire, mounts of the id are
// refused, and retire takes its drive down as unmount does. With still_saved
// checked by the mount, no interleaving of a mount and a deletion leaves the
// deleted connection served.
void retire(const std::string& id);
void end_retire(const std::string& id);

// Quitting: every drive leaves drives.json and stops serving; domains stay.
// Does not wait for a mount in progress.
void unmount_all();

// After the application itself changed files of a mounted connection: nudges
// its working set on a thread of its own and returns at once. Does nothing for
// a connection that is not mounted.
void signal_changed(const std::string& id);

}  // namespace vellora::mount
