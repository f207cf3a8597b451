// The owner of one file descriptor: it closes the descriptor when it goes,
// moves but never copies, so no path of a function can leak or close twice.
#pragma once

#include <utility>

namespace vellora {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes fd.
  void reset(int fd = -1) noexcept;
  // Closes now and answers 0 or close's errno, for writers whose last error
  // can surface only there. The descriptor is gone either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace vellora
