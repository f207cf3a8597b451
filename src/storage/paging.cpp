#include "src/storage/paging.h"

namespace vellora::backend {

Result<void> PageGuard::next(std::string_view token) {
  if (!seen_.emplace(token).second)
    return std::unexpected(Error::other(provider_ + ": the listing gave a page token it had given before; stopped"));
  if (pages_ >= max_pages_)
    return std::unexpected(Error::other(provider_ + ": the listing has more than " +
                                        std::to_string(max_pages_) + " pages; stopped"));
  ++pages_;
  return {};
}

Error too_many_entries(std::string_view provider) {
  return Error::other(std::string(provider) + ": the listing has more than " +
                      std::to_string(kMaxListingEntries) + " entries; stopped");
}

Result<void> check_entry_count(std::string_view provider, std::size_t held) {
  if (held > kMaxListingEntries) return std::unexpected(too_many_entries(provider));
  return {};
}

}  // namespace vellora::backend
