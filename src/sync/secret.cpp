/*
 * Owns the memory that secrets live in and zeroes it before giving it back. A SecretBytes buffer
 * is given up through release, which the destructor, move assignment and growth share; moves hand
 * the pointer over without copying bytes.
 */
#include "src/sync/secret.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vellora::sync {

void wipe(void* data, std::size_t n) {
  if (data != nullptr && n > 0) sodium_memzero(data, n);
}

void wipe(std::string& s) {
  // The allocation is capacity() + 1 bytes (the terminator); an inline
  // buffer is covered the same way.
  wipe(s.data(), s.capacity());
  s.clear();
}

SecretBytes::SecretBytes(SecretBytes&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

void SecretBytes::release() {
  // Over cap_, not size_, since truncate leaves old bytes past the end.
  wipe(data_, cap_);
  std::free(data_);
  data_ = nullptr;
  size_ = cap_ = 0;
}

void SecretBytes::reserve(std::size_t need) {
  if (need <= cap_) return;
  std::size_t cap = cap_ < 32 ? 32 : cap_;
  while (cap < need) cap *= 2;
  // Not realloc, which could free the old block unwiped. If the allocation fails, the old contents
  // are still untouched.
  auto* fresh = static_cast<std::uint8_t*>(std::calloc(cap, 1));
  if (fresh == nullptr) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  const std::size_t size = size_;
  release();
  data_ = fresh;
  size_ = size;
  cap_ = cap;
}

std::uint8_t* SecretBytes::extend(std::size_t n) {
  reserve(size_ + n);
  std::uint8_t* at = data_ + size_;
  // Room left by truncate may hold old bytes, so fresh memory being zero is not enough.
  std::memset(at, 0, n);
  size_ += n;
  return at;
}

void SecretBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // bytes must not point into this buffer: growth wipes and frees the old block before the copy.
  std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

}  // namespace vellora::sync
