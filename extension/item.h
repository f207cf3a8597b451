// The item the extension hands to the host for a file or folder of a drive,
// built from one listing entry, the domain's state (for identifiers) and the
// domain's display name (for the root).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "extension/entry.h"
#include "extension/state.h"
#include "platform/fileprovider_types.h"

namespace vellora::ext {

// Reading, writing, reparenting, renaming and deleting; no trashing and no
// eviction (a delete is a real delete).
inline constexpr std::uint32_t kItemCapabilities =
    platform::fp::kAllowsReading | platform::fp::kAllowsWriting |
    platform::fp::kAllowsReparenting | platform::fp::kAllowsRenaming |
    platform::fp::kAllowsDeleting;
static_assert(kItemCapabilities == 47);

// Content: the entry's version; metadata: version + "|" + path, so a rename
// or move changes it while the contents' version stays.
platform::fp::ItemVersion item_version(const DavEntry& entry);

// The text after the last "." of a file name; empty without one, and for a
// name whose only dot leads it (".profile") or ends it.
std::string path_extension(std::string_view name);

// Gives the entry's path (and its parent's) an identifier when it has none.
platform::fp::Item make_item(const DavEntry& entry, State& state, std::string_view display_name);

}  // namespace vellora::ext
