// The one order of every folder listing: folders first, then names compared
// after full Unicode lower-casing as UTF-8 byte strings (a prefix first).
// Names that tie keep the provider's order.
#pragma once

#include <vector>

#include "src/storage/entry.h"

namespace vellora::backend {

// True when a goes strictly before b.
bool compare_entries(const Entry& a, const Entry& b);
bool compare_remote_entries(const RemoteEntry& a, const RemoteEntry& b);

// Stable sorts by that order; each name is lower-cased once.
void sort_entries(std::vector<Entry>& entries);
void sort_remote_entries(std::vector<RemoteEntry>& entries);

// The same members as Entry values, order kept, no permissions.
std::vector<Entry> into_entries(std::vector<RemoteEntry> entries);

}  // namespace vellora::backend
