// Reads the multistatus answer of a PROPFIND into listing entries whose paths
// are drive paths. Only the properties the extension asks for are read, from
// any namespace (elements are matched by local name).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "extension/entry.h"
#include "extension/errors.h"

namespace vellora::ext {

// `base_path` is the path of the drive's base URL ("/<token>/"), as it stands
// in the URL; hrefs below it become drive paths, others keep their whole path.
// `request_path` is the (percent-encoded) path of the request URL: relative
// hrefs are resolved against it; without it they are taken from the root.
//
// Entries come in document order, nothing dropped or merged (a depth-1 answer
// holds the folder itself). A body that is not a well-formed multistatus
// document fails with Error::bad_response: entries read before a fault are
// never handed out as if they were the whole listing.
Result<std::vector<DavEntry>> parse_multistatus(std::string_view body, std::string_view base_path,
                                                std::optional<std::string_view> request_path = {});

}  // namespace vellora::ext
