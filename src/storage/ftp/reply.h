// The reply side of the FTP control connection: a buffered line reader over a
// socket, the reply grammar, the PASV answer, and the errors of the provider.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vellora::ftp {

struct Reply {
  std::uint16_t code = 0;
  std::string text;  // every line trimmed, code included, joined by LF

  bool operator==(const Reply&) const = default;
};

// Reads lines through an 8192-byte buffer from a socket it does not own.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  // A server that never ends a line would otherwise grow the line without
  // bound.
  static constexpr std::size_t kMaxLine = 65536;

  explicit LineReader(int fd) : fd_(fd) {}

  // A reply of many lines is refused past this many bytes in all.
  static constexpr std::size_t kMaxReply = 1 << 20;

  // One line up to and including its LF; at the end of the stream what is
  // left (the empty text once nothing is). Failures are io_error texts.
  Result<std::string> read_line();

  // Replies read whole so far (read_reply counts them).
  std::uint64_t replies() const { return replies_; }
  void count_reply() { ++replies_; }

 private:
  int fd_;
  std::uint64_t replies_ = 0;
  std::array<char, kBufferSize> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// One reply, multi-line replies joined; a reply longer than kMaxReply bytes
// fails ("FTP: the server's reply is longer than 1 MiB; stopped").
Result<Reply> read_reply(LineReader& reader);

// The server refused: "FTP API error (status {code}): {text}", its kind read
// from the code and the server's words where they tell.
Error reply_error(std::uint16_t code, std::string text);
inline Error reply_error(const Reply& r) { return reply_error(r.code, r.text); }

// What an I/O failure of the connection or of the local file begins with.
inline constexpr std::string_view kIoFailure = "FTP I/O";

// "FTP I/O: {what}" of the system error errnum; a socket time-out reads
// "timed out".
Error io_error(int errnum);
Error io_error_text(std::string what);

// The data port of a 227 answer: the fifth and sixth number of its
// parenthesised list; the address in the list is not used.
Result<std::uint16_t> parse_pasv(const Reply& reply);

// The size a 150 reply announces as "(N bytes)", when it does.
std::optional<std::uint64_t> announced_size(std::string_view text);

}  // namespace vellora::ftp
