// Item modification: a rename or move as one MOVE (never replacing an
// existing item unless asked with kModifyItemReplacing), new contents as a PUT to the item's path after the move,
// then the item read back from the server. No version check: the last
// writer wins.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "extension/lookup.h"
#include "platform/fileprovider_host.h"
#include "platform/fileprovider_types.h"

namespace vellora::ext {

// The changed fields that are handed back as still to be applied: last-used
// date, tags, favourite rank, creation and modification dates, file-system
// flags and extended attributes.
inline constexpr platform::fp::ItemFields kStillPendingMask = 0x3F8;

struct Modified {
  platform::fp::Item item;
  platform::fp::ItemFields still_pending = 0;
};

// `item` is the item as the host sees it now: its identifier, and for a
// rename or move its new parent and name. `contents` is read only when the
// contents changed. With kModifyItemReplacing in `options` a file at the new
// name is replaced and keeps its identifier: the answer is that item.
Result<Modified> modify_item(Context& ctx, const platform::fp::Item& item,
                             platform::fp::ItemFields changed,
                             const std::optional<std::filesystem::path>& contents,
                             std::stop_token stop, platform::fp::ModifyItemOptions options = 0);

}  // namespace vellora::ext
