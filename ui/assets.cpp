/*
 * Looks up page files and per-page hash lists in tables generated at build time, and unpacks a
 * file each time it is requested. Both kinds of lookup go through one template that hashes the key
 * to a slot, follows the slot to a table row and confirms the key. The tables are constant and no
 * unpacked result is kept, so calls share no changing state.
 */
#include "ui/assets.h"

#include <brotli/decode.h>

#include <string>

#include "ui/asset_hash.h"

namespace vellora::ui {

namespace {

using namespace generated;

// One probe decides, with no search through further slots. The final comparison is needed because
// an unknown key also hashes to some slot, often an occupied one.
template <class T>
const T* lookup(std::string_view key, const T* table, const std::int32_t* slots,
                std::size_t slot_count, std::uint64_t seed, const char* T::*key_of) {
  // Also keeps the modulo below from dividing by zero.
  if (slot_count == 0) return nullptr;
  std::int32_t at = slots[asset_hash(seed, key.data(), key.size()) % slot_count];
  if (at < 0) return nullptr;
  const T& e = table[at];
  return key == std::string_view(e.*key_of) ? &e : nullptr;
}

std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.resize(size > 0 ? size : 64);
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  std::size_t written = 0;
  BrotliDecoderResult result;
  for (;;) {
    std::size_t available_out = out.size() - written;
    // Recomputed on each pass, because resize may have moved the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                           nullptr);
    written = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // A 100-byte stream holding 350 bytes goes through buffers of 100, 200 and 400 before the
      // final trim to 350.
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream ends the loop asking for more input and is rejected here too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  out.resize(written);
  return out;
}

class EmbeddedAssets final : public app_context::Assets {
 public:
  std::optional<std::string> get(std::string_view path) const override {
    const Entry* e = lookup(path, kEntries, kEntrySlots, kEntrySlotCount, kEntrySeed, &Entry::key);
    if (!e) return std::nullopt;
    return decompress(e->data, e->size);
  }

  // The views show the compressed bytes in place, not the unpacked text.
  std::vector<std::pair<std::string, std::string_view>> list() const override {
    std::vector<std::pair<std::string, std::string_view>> out;
    for (std::size_t i = 0; i < kEntryCount; ++i)
      out.emplace_back(kEntries[i].key,
                       std::string_view(reinterpret_cast<const char*>(kEntries[i].data), kEntries[i].size));
    return out;
  }

  // An unknown page still gets the global hashes.
  std::vector<std::string> page_hashes(std::string_view page) const override {
    std::vector<std::string> out;
    if (const PageHashes* p =
            lookup(page, kPageHashes, kPageSlots, kPageSlotCount, kPageSeed, &PageHashes::page))
      for (std::size_t i = 0; i < p->count; ++i) out.emplace_back(p->hashes[i]);
    for (std::size_t i = 0; i < kGlobalHashCount; ++i) out.emplace_back(kGlobalHashes[i]);
    return out;
  }
};

}  // namespace

const app_context::Assets& embedded_assets() {
  static const EmbeddedAssets assets;
  return assets;
}

}  // namespace vellora::ui
