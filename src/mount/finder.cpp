/*
 * Works out the folder in which the desktop shows a drive, from the drive's display name.
 * mount_point looks in a cache shared by all threads, then asks the domain manager in two steps,
 * the identifier and then its root path, and stores the answer, hit or miss. On a miss it searches
 * the cloud storage folder for a name with the same location_key, and failing that builds the
 * default name. The cache's lock is not held while the manager is asked, so a slow answer doesn't
 * block lookups of other drives.
 */
#include "src/mount/finder.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "src/mount/domains.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::finder {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Display name -> (location, or none for a remembered miss; when stored).
struct LocationCache {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<std::optional<std::string>, Clock::time_point>> map;
};

LocationCache& location_cache() {
  static LocationCache c;
  return c;
}

// Invalid UTF-8 sequences become U+FFFD, as file names shown as text do.
std::string lossy_utf8(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the character, or past the malformed bytes with c negative, so the loop always
    // advances. The bytes 61 FF 62 come out as "a", U+FFFD, "b": three bytes become five.
    U8_NEXT(p, i, n, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// The domain whose display name is exactly name (never the placeholder), and
// the path the manager gives for its root; none for a miss.
std::optional<std::string> ask_location(const std::string& name) {
  auto& layer = domain_layer();
  // Read once and used for both steps, so with the default of 3 s the two waits add up to 6 s at
  // most.
  const auto wait = timings().location;

  OneShot<std::optional<std::string>> ids;
  auto ids_tx = ids.sender();
  // The name is captured by value because the completion may run after this function has given up
  // and returned.
  layer.get_domains([ids_tx, name](std::optional<std::vector<platform::FileProviderDomain>> domains,
                                   std::optional<std::string>) {
    std::optional<std::string> found;
    if (domains)
      for (const auto& d : *domains)
        if (d.display_name == name && d.identifier != kPlaceholderDomain) {
          found = d.identifier;
          // If two domains share the display name, the first in the manager's order wins.
          break;
        }
    ids_tx.send(std::move(found));
  });
  auto id = ids.wait_for(wait);
  // The outer optional is empty when no answer came, the inner one when no domain has the name;
  // both count as a miss.
  if (!id || !*id) return std::nullopt;

  const auto domain = new_domain(**id, name);
  if (!layer.has_manager(domain)) return std::nullopt;
  OneShot<std::optional<std::string>> url;
  auto url_tx = url.sender();
  layer.user_visible_root(domain, [url_tx](std::optional<std::string> path,
                                           std::optional<std::string>) {
    url_tx.send(std::move(path));
  });
  auto path = url.wait_for(wait);
  if (!path) return std::nullopt;
  return *path;
}

std::string fallback_location(const std::string& name) {
  auto home = util::home_dir();
  const fs::path base = (home ? fs::path(*home) : fs::path()) / "Library" / "CloudStorage";
  const std::string want = location_key(name);
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string file = lossy_utf8(it->path().filename().native());
      constexpr std::string_view prefix = "Vellora-";
      if (!file.starts_with(prefix)) continue;
      // Compares keys, so spacing, punctuation and case don't matter: "My Drive" has the key
      // "mydrive", and so has the rest of "Vellora-MyDrive".
      if (location_key(std::string_view(file).substr(prefix.size())) == want)
        return lossy_utf8((base / it->path().filename()).native());
    }
  }
  // Only spaces are dropped here, unlike in location_key: "R&D 2" gives "Vellora-R&D2", while its
  // key is "rd2".
  std::string folder = "Vellora-";
  for (char c : name)
    if (c != ' ') folder.push_back(c);
  return lossy_utf8((base / folder).native());
}

}  // namespace

std::string location_key(std::string_view name) {
  std::string kept;
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) continue;  // U+FFFD is neither a letter nor a digit
    // Counts decimal digits, letter-like numbers such as Roman numeral signs, and others such as
    // fractions.
    const bool numeric =
        (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
    if (numeric || u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
      kept.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return text::to_lower(kept);
}

std::string mount_point(const std::string& name) {
  auto& cache = location_cache();
  bool ask = true;
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.map.find(name); it != cache.map.end()) {
      if (it->second.first) return *it->second.first;
      // Whole seconds, so a miss is asked again once 30 of them have passed.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second.second);
      // Both sides are cut to whole seconds, so a miss_ttl of 500 ms becomes 0 and a miss is then
      // asked again on every call.
      ask = age >= std::chrono::duration_cast<std::chrono::seconds>(timings().miss_ttl);
    }
  }
  if (ask) {
    auto found = ask_location(name);
    {
      std::lock_guard lock(cache.mu);
      // Replaces an expired miss and restarts its period from the moment the answer came, not from
      // when it was asked for.
      cache.map.insert_or_assign(name, std::make_pair(found, Clock::now()));
    }
    if (found) return *found;
  }
  // Not cached, so a folder that appears while a miss is still believed is found by the next call.
  return fallback_location(name);
}

void clear_mount_point_cache() {
  auto& cache = location_cache();
  std::lock_guard lock(cache.mu);
  cache.map.clear();
}

}  // namespace vellora::finder
