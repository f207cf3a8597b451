// Item creation: MKCOL for a folder (a folder that is there already counts
// as created), PUT for anything else that never writes over a file there
// (the name taken: kErrorFilenameCollision), symbolic links refused; the
// item is read back from the server and noted in the state.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "extension/lookup.h"
#include "platform/fileprovider_host.h"

namespace vellora::ext {

// Of the template only the parent, the name and the content type are read.
// `contents` is the new file's contents (none: an empty file).
Result<platform::fp::Item> create_item(Context& ctx, const platform::fp::ItemTemplate& item,
                                       const std::optional<std::filesystem::path>& contents,
                                       std::stop_token stop);

}  // namespace vellora::ext
