// The one order of every folder listing: folders first, then names compared
// after full Unicode lower-casing as UTF-8 byte strings (a prefix first).
// Names that tie keep the provider's order.
#pragma once

#include <vector>

#include "src/storage/entry.h"

namespace vellora::backend {

// True when a goes strictly before b.
bool compare_entries(const Entry& a, const Entry& b);

// Stable sorts by that order; each name is lower-cased once.
void sort_entries(std::vector<Entry>& entries);

}  // namespace vellora::backend
