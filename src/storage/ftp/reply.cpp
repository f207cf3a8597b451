/*
 * Reads a server's replies from the control socket and turns them into codes, text and typed
 * errors. read_reply takes lines from a LineReader, which holds bytes received beyond the current
 * line for the next call, so one reader has to serve a control connection throughout. Refusals get
 * their error from reply_error, which derives a kind from code and wording, while socket failures
 * go through io_error and count as transport errors. parse_pasv and announced_size pick numbers
 * out of a reply that has already been read.
 */
#include "src/storage/ftp/reply.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "src/base/json.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::ftp {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What a refusal means for callers that act on it. Codes tell little (550
// covers a missing file, a refused permission and an existing folder alike),
// so the common wordings of the servers' texts decide where they can.
Error::Kind kind_of_reply(std::uint16_t code, std::string_view text) {
  // The login codes are decided before the text is looked at, so a 530 saying "Permission denied"
  // is Auth and not Forbidden. Below, the first matching group wins.
  if (code == 530 || code == 532 || code == 332) return Error::Kind::Auth;
  const std::string lower = ascii_lower(text);
  // The text is lowered but the phrase is not, so phrases must be written in lower case.
  auto has = [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  if (has("no such file") || has("not found") || has("does not exist") || has("doesn't exist"))
    return Error::Kind::NotFound;
  if (has("file exists") || has("already exists")) return Error::Kind::Exists;
  if (has("permission denied") || has("access denied") || has("not permitted"))
    return Error::Kind::Forbidden;
  if (has("name not allowed") || has("invalid file name") || has("filename invalid"))
    return Error::Kind::Invalid;
  return Error::Kind::Other;
}

// One number of a PASV answer: decimal digits after an optional '+', at most
// 65535. Each fault has its own text: empty, a non-digit, or too large.
Result<std::uint16_t> parse_u16(std::string_view s) {
  auto fail = [](const char* why) {
    return std::unexpected(Error::other(std::string("bad PASV response: ") + why));
  };
  if (s.empty()) return fail("cannot parse integer from empty string");
  // A lone "+" is kept and then fails as a non-digit.
  if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return fail("invalid digit found in string");
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps v below 655360 before the test, so a long run of digits
    // cannot overflow 32 bits.
    if (v > 65535) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// Returns the line with its LF. An empty string means the stream ended with nothing pending, which
// read_reply depends on to notice a closed connection.
Result<std::string> LineReader::read_line() {
  std::string line;
  for (;;) {
    if (pos_ < end_) {
      const char* start = buffer_.data() + pos_;
      const char* stop = buffer_.data() + end_;
      const char* lf = std::find(start, stop, '\n');
      const char* take_to = lf == stop ? stop : lf + 1;
      line.append(start, take_to);
      pos_ += static_cast<std::size_t>(take_to - start);
      if (lf != stop) break;
    }
    // Reached only while the LF is still missing; it stops a server that sends one endless line
    // from filling memory.
    if (line.size() > kMaxLine) return std::unexpected(io_error_text("reply line too long"));
    ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    // The old buffer has been used up by now, so receiving over it loses nothing.
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    if (n == 0) break;  // end of stream: whatever came before it
  }
  // Checked on the whole line, since one recv may end in the middle of a character.
  if (!text::is_valid_utf8(line))
    return std::unexpected(io_error_text("stream did not contain valid UTF-8"));
  return line;
}

Result<Reply> read_reply(LineReader& reader) {
  auto first = reader.read_line();
  if (!first) return std::unexpected(first.error());
  const std::string& line = *first;
  if (line.size() < 4) {
    // The end of the stream reads as an empty line: the server went away.
    return std::unexpected(Error::other("short FTP response: " + json::debug_quote(line),
                                        line.empty() ? Error::Kind::Transport : Error::Kind::Other));
  }
  // The code is computed from these three characters, so they must be digits first: "227" gives 2
  // * 100 + 2 * 10 + 7.
  if (!is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]))
    return std::unexpected(Error::other("unparseable FTP response: " + json::debug_quote(line)));
  Reply reply;
  reply.code = static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
  reply.text = std::string(text::trim(line));
  // A '-' after the code opens a reply of several lines; with anything else there the reply is
  // complete.
  if (line[3] != '-') {
    reader.count_reply();
    return reply;
  }
  // Points into the first line, which stays alive and unchanged through the loop.
  const std::string_view code3(line.data(), 3);
  std::size_t received = line.size();
  for (;;) {
    auto next = reader.read_line();
    if (!next) return std::unexpected(next.error());
    // A received line holds at least its LF, so an empty one can only be the end of the stream.
    if (next->empty())
      return std::unexpected(Error::other(
          "FTP connection closed in the middle of a reply: " + json::debug_quote(reply.text), Error::Kind::Transport));
    // Each line is bounded by the reader; the reply as a whole is bounded
    // here, or a server could keep one reply going for ever.
    received += next->size();
    if (received > LineReader::kMaxReply)
      return std::unexpected(Error::other("FTP: the server's reply is longer than 1 MiB; stopped",
                                          Error::Kind::Transport));
    std::string_view t = text::trim(*next);
    reply.text += '\n';
    reply.text += t;
    // After "220-Welcome" the reply goes on until a line such as "220 Ready". Lines with another
    // code, or with '-' after the code, are just more text.
    if (t.size() >= 4 && t[3] == ' ' && t.substr(0, 3) == code3) {
      // Only a reply read to its end is counted; the error returns above leave the count alone.
      reader.count_reply();
      return reply;
    }
  }
}

Error reply_error(std::uint16_t code, std::string text) {
  // The kind is worked out first because the next line moves text away.
  auto kind = kind_of_reply(code, text);
  return Error::api("FTP", code, std::move(text)).with_kind(kind);
}

Error io_error_text(std::string what) {
  return Error::other(std::string(kIoFailure) + ": " + what, Error::Kind::Transport);
}

// Gives a timeout its own wording instead of the system's text for EAGAIN.
Error io_error(int errnum) {
  // SO_RCVTIMEO and SO_SNDTIMEO expire as EAGAIN.
  if (errnum == EAGAIN || errnum == EWOULDBLOCK) return io_error_text("timed out");
  return io_error_text(util::os_error(errnum));
}

// Returns only the port: "(192,168,1,5,8,73)" gives 8 * 256 + 73 = 2121. The four address numbers
// must parse but are not passed on.
Result<std::uint16_t> parse_pasv(const Reply& reply) {
  auto malformed = [&] { return std::unexpected(reply_error(227, reply.text)); };
  auto open = reply.text.find('(');
  auto close = reply.text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return malformed();
  std::string_view list = std::string_view(reply.text).substr(open + 1, close - open - 1);
  std::vector<std::uint16_t> numbers;
  for (;;) {
    auto comma = list.find(',');
    auto n = parse_u16(text::trim(list.substr(0, comma)));
    if (!n) return std::unexpected(n.error());
    numbers.push_back(*n);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // With both port numbers at most 255 the result is at most 255 * 256 + 255 = 65535, so the cast
  // loses nothing.
  if (numbers.size() != 6 || numbers[4] > 255 || numbers[5] > 255) return malformed();
  return static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);
}

// "150 Opening data connection for a(1).txt (1234 bytes)" gives 1234: searching from the end
// passes over parentheses in the file name. No result means the size is unknown, and read then
// relies on its own byte count.
std::optional<std::uint64_t> announced_size(std::string_view text) {
  auto end = text.rfind(" bytes)");
  if (end == std::string_view::npos) return std::nullopt;
  auto open = text.rfind('(', end);
  if (open == std::string_view::npos || open + 1 == end) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text.substr(open + 1, end - open - 1)) {
    // The bound leaves room for v * 10 + 9, so the next line cannot wrap round; a larger number
    // counts as no size.
    if (!is_digit(c) || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace vellora::ftp
