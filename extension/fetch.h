// Content fetch: the item's current metadata, then its current contents from
// the drive's server into a new local file that passes to the host.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "extension/lookup.h"
#include "platform/fileprovider_types.h"

namespace vellora::ext {

struct Fetched {
  std::filesystem::path file;  // the host's from here on
  platform::fp::Item item;
};

// The requested version is not asked for: the host always gets what the
// server has now, with the version of the metadata read before the download.
Result<Fetched> fetch_contents(Context& ctx, std::string_view identifier, std::stop_token stop);

}  // namespace vellora::ext
