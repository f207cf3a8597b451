// The page files compiled into the program: brotli streams in a table with a
// perfect hash, generated from this folder when the program is built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/app/app_context.h"

namespace vellora::ui {

const app_context::Assets& embedded_assets();

// The generated tables (embedded_assets.cpp in the build folder).
namespace generated {

struct Entry {
  const char* key;
  const unsigned char* data;
  std::size_t size;
};

struct PageHashes {
  const char* page;
  const char* const* hashes;
  std::size_t count;
};

// Slot of a key: asset_hash(seed, key) % slot count; -1 marks an empty slot.
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
extern const std::int32_t kEntrySlots[];
extern const std::size_t kEntrySlotCount;
extern const std::uint64_t kEntrySeed;

extern const char* const kGlobalHashes[];
extern const std::size_t kGlobalHashCount;

extern const PageHashes kPageHashes[];
extern const std::int32_t kPageSlots[];
extern const std::size_t kPageSlotCount;
extern const std::uint64_t kPageSeed;

}  // namespace generated

}  // namespace vellora::ui
