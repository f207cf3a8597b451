/*
 * PageGuard::next and check_entry_count decide when a listing has run too far, and the size errors
 * get their wording from listing_bound, so they read alike for every provider.
 */
#include "src/storage/paging.h"

namespace vellora::backend {

Result<void> PageGuard::next(std::string_view token) {
  if (!seen_.emplace(token).second)
    return std::unexpected(Error::other(provider_ + ": the listing gave a page token it had given before; stopped"));
  // The count starts at 1 for the page already fetched: with a limit of 3, two calls pass and the
  // third fails.
  if (pages_ >= max_pages_)
    return std::unexpected(listing_bound(provider_, "more than " + std::to_string(max_pages_) + " pages"));
  ++pages_;
  return {};
}

Error listing_bound(std::string_view provider, std::string_view what) {
  return Error::other(std::string(provider) + ": the listing has " + std::string(what) + "; stopped");
}

Error too_many_entries(std::string_view provider) {
  return listing_bound(provider, "more than " + std::to_string(kMaxListingEntries) + " entries");
}

Error name_too_long(std::string_view provider) {
  return listing_bound(provider, "a name longer than " + std::to_string(kMaxNameBytes) + " bytes");
}

Error too_many_bytes(std::string_view provider) {
  return listing_bound(provider, "more than " + std::to_string(kMaxListingBytes) + " bytes");
}

Result<void> check_entry_count(std::string_view provider, std::size_t held) {
  // A listing of exactly kMaxListingEntries still passes.
  if (held > kMaxListingEntries) return std::unexpected(too_many_entries(provider));
  return {};
}

}  // namespace vellora::backend
