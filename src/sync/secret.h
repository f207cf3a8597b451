// Memory for passwords, keys and decrypted payloads. Every allocation that
// held such bytes is zeroed over its whole capacity before it is released or
// left behind by growth, so no copy stays in freed memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vellora::sync {

// Zeroes n bytes in a way the compiler may not drop.
void wipe(void* data, std::size_t n);
// Zeroes a string's whole allocation (capacity, not only size) and empties it.
void wipe(std::string& s);

// A growable byte buffer that wipes what it releases.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) { append(bytes); }
  ~SecretBytes() { release(); }
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // n bytes at the end, zero-filled; the new bytes' start.
  std::uint8_t* extend(std::size_t n);
  void append(std::string_view bytes);
  void push_back(std::uint8_t b) { *extend(1) = b; }
  // Keeps the first n bytes (the rest stays allocated until release).
  void truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }

 private:
  void reserve(std::size_t need);
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// A 32-byte key, zeroed when it goes.
struct Key32 {
  static constexpr std::size_t kSize = 32;
  std::array<std::uint8_t, kSize> bytes{};

  Key32() = default;
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32() { wipe(bytes.data(), bytes.size()); }

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  bool operator==(const Key32&) const = default;
};

}  // namespace vellora::sync
