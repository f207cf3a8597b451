/*
 * Builds both framing strings up front, so the file's bytes never pass through here.
 */
#include "src/storage/multipart.h"

namespace vellora::backend {

std::pair<std::string, std::string> multipart_body(std::string_view boundary,
                                                   const std::optional<TextPart>& leading,
                                                   std::string_view file_headers) {
  const std::string b(boundary);
  std::string head;
  if (leading) head += "--" + b + "\r\n" + leading->headers + "\r\n\r\n" + leading->value + "\r\n";
  head += "--" + b + "\r\n" + std::string(file_headers) + "\r\n\r\n";
  // The CRLF before the closing boundary belongs to the delimiter, not to the file.
  return {std::move(head), "\r\n--" + b + "--\r\n"};
}

}  // namespace vellora::backend
