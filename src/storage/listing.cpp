#include "src/storage/listing.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/text.h"

namespace vellora::backend {
namespace {

// std::string compares through char_traits<char>, which orders bytes as
// unsigned values and a prefix before the longer text: the order we need.
bool goes_before(bool a_dir, std::string_view a_name, bool b_dir, std::string_view b_name) {
  if (a_dir != b_dir) return a_dir;
  return text::to_lower(a_name) < text::to_lower(b_name);
}

template <class T>
void stable_sort_by_name(std::vector<T>& entries) {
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
  std::vector<T> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

}  // namespace

bool compare_entries(const Entry& a, const Entry& b) {
  return goes_before(a.is_dir, a.name, b.is_dir, b.name);
}

bool compare_remote_entries(const RemoteEntry& a, const RemoteEntry& b) {
  return goes_before(a.is_dir, a.name, b.is_dir, b.name);
}

void sort_entries(std::vector<Entry>& entries) { stable_sort_by_name(entries); }

void sort_remote_entries(std::vector<RemoteEntry>& entries) { stable_sort_by_name(entries); }

std::vector<Entry> into_entries(std::vector<RemoteEntry> entries) {
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (auto& e : entries)
    out.push_back(Entry{std::move(e.name), std::move(e.path), e.is_dir, e.size,
                        std::move(e.modified), std::nullopt});
  return out;
}

}  // namespace vellora::backend
