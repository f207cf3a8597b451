// The guard of every paged listing: a page token, cursor, link or marker that
// comes back again would page in a circle for ever, and a listing without
// end would grow without bound, so both end the listing with an error.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vellora::backend {

inline constexpr std::size_t kMaxPages = 10'000;
// The most entries one listing may hold, whatever the provider: as many as
// the page guard lets through in pages of a hundred. A server that sends more
// is refused rather than followed until memory runs out.
inline constexpr std::size_t kMaxListingEntries = kMaxPages * 100;

// The longest name an entry may have: 255 characters of up to four bytes
// each, past what any store keeps.
inline constexpr std::size_t kMaxNameBytes = 1020;
// The most text (names and paths) one listing may hold: a million entries
// of ordinary names fit well within it.
inline constexpr std::size_t kMaxListingBytes = std::size_t{256} << 20;

// "{provider}: the listing has {what}; stopped": the error of every bound.
Error listing_bound(std::string_view provider, std::string_view what);
// "{provider}: the listing has more than {kMaxListingEntries} entries; stopped"
Error too_many_entries(std::string_view provider);
// "{provider}: the listing has a name longer than {kMaxNameBytes} bytes; stopped"
Error name_too_long(std::string_view provider);
// "{provider}: the listing has more than {kMaxListingBytes} bytes; stopped"
Error too_many_bytes(std::string_view provider);

// too_many_entries(provider) once a listing holds more than
// kMaxListingEntries entries; checked after each page of a paged listing.
Result<void> check_entry_count(std::string_view provider, std::size_t held);

class PageGuard {
 public:
  explicit PageGuard(std::string provider, std::size_t max_pages = kMaxPages)
      : provider_(std::move(provider)), max_pages_(max_pages) {}

  // Called with the token of the next page before it is fetched.
  // Error::other("{provider}: the listing ...") when the token was given
  // before or the listing already has max_pages pages.
  Result<void> next(std::string_view token);

 private:
  std::string provider_;
  std::size_t max_pages_;
  std::size_t pages_ = 1;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace vellora::backend
