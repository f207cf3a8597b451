// The framing of a multipart body around a streamed file: the text before
// the file's bytes and the text after them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vellora::backend {

struct TextPart {
  std::string headers;  // header lines, several joined by CRLF
  std::string value;
};

// head: "--{b}\r\n{headers}\r\n\r\n{value}\r\n" for the leading part, then
// "--{b}\r\n{file headers}\r\n\r\n"; tail: "\r\n--{b}--\r\n".
std::pair<std::string, std::string> multipart_body(std::string_view boundary,
                                                   const std::optional<TextPart>& leading,
                                                   std::string_view file_headers);

}  // namespace vellora::backend
