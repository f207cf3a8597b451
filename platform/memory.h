// The process's memory footprint and the hand-back of free heap memory, the
// Linux stand-ins for the task footprint and the malloc zone pressure relief.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vellora::platform {

// Private memory of this process, resident or swapped out, in bytes; none when
// /proc cannot tell.
std::optional<std::uint64_t> footprint_bytes();

// Returns as much free heap memory to the system as the allocator can.
void pressure_relief();

// Keeps the heap in a few arenas: a process whose many worker threads each
// pass large buffers through would otherwise hold freed memory per thread.
void limit_heap_arenas();

// Parsers of the two /proc files, apart so that their arithmetic can be
// checked on fixed texts. smaps_rollup: Private_Clean + Private_Dirty + Swap.
// status (older kernels): RssAnon + VmSwap. None when a field is missing.
std::optional<std::uint64_t> footprint_from_smaps_rollup(std::string_view text);
std::optional<std::uint64_t> footprint_from_status(std::string_view text);

}  // namespace vellora::platform
