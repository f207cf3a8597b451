// retired.json in the app-group folder: drives whose connection was deleted
// (by the user or by a sync from another machine), by identifier, with the
// drive's display name. No later mount reads such a drive's store, so the
// extension host hands whatever it could not send yet to the recovery
// folder, with a notice for the window, once it no longer serves the drive,
// and then forgets the drive here. The application adds; the host removes;
// both under a lock, so neither loses the other's change.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "src/base/error.h"

namespace vellora::appgroup {

std::filesystem::path retired_path();

// Adds (or renames) the drive. The error is the system's text.
Status retire_drive(const std::string& id, const std::string& name);
// The drives retired and not forgotten yet; empty when there is no file or
// it cannot be read.
std::map<std::string, std::string> retired_drives();
// Removes the drive, if listed.
Status forget_retired(const std::string& id);

// The host's side: hands each retired drive but those of `busy` (served
// now) to keep(id, name), and forgets those it kept whole. Failures to
// forget are logged.
void keep_retired(const std::set<std::string>& busy,
                  const std::function<bool(const std::string& id, const std::string& name)>& keep);

}  // namespace vellora::appgroup
