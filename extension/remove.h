// Deletion: the item's tree is listed first; a file changed on the server
// since the host's base version, or a file new or changed in a folder whose
// listing is remembered, refuses the deletion before anything is sent. Then
// one DELETE per entry, deepest first and the item last: a failure below the
// item keeps that entry's ancestors (the item among them) and ends in
// "directory not empty"; an unreachable server stops everything at once.
#pragma once

#include <stop_token>
#include <string_view>
#include <vector>

#include "extension/lookup.h"
#include "platform/fileprovider_types.h"

namespace vellora::ext {

// The deletion request. An identifier the state does not know, or an item
// already gone from the server, counts as deleted.
Result<void> delete_item(Context& ctx, std::string_view identifier,
                         const platform::fp::ItemVersion& base_version,
                         platform::fp::DeleteItemOptions options, std::stop_token stop);

// The checks, then the deletion of `entry` and everything under it.
Result<void> delete_tree(Context& ctx, const DavEntry& entry,
                         const platform::fp::ItemVersion& base_version, bool recursive,
                         std::stop_token stop);

// Every descendant of the folder, each folder after everything inside it, in
// listing order; a folder that is gone has none.
Result<std::vector<DavEntry>> tree(Context& ctx, std::string_view path, std::stop_token stop);

}  // namespace vellora::ext
