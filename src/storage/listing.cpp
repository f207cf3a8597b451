#include "src/storage/listing.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/text.h"

namespace vellora::backend {

// std::string compares through char_traits<char>, which orders bytes as
// unsigned values and a prefix before the longer text: the order we need.
bool compare_entries(const Entry& a, const Entry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return text::to_lower(a.name) < text::to_lower(b.name);
}

void sort_entries(std::vector<Entry>& entries) {
  if (entries.size() < 2) return;
  struct Key {
    bool is_dir;
    std::string lower;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.push_back({entries[i].is_dir, text::to_lower(entries[i].name), i});
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.lower < b.lower;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

}  // namespace vellora::backend
