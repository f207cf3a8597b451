// The WebDAV exchanges the drive benchmarks send: the answer read and
// dropped, and the listing request the File Provider extension sends.
#pragma once

#include <cstdint>
#include <string>

#include "src/http/http.h"

namespace vellora::bench {

struct Failure {
  std::string what;
};

// Reads the rest of an answer, dropping it; answers its length.
inline std::uint64_t drain(http::Response& r) {
  std::uint64_t n = 0;
  for (;;) {
    auto chunk = r.next_chunk();
    if (!chunk) throw Failure{chunk.error().fmt()};
    if (!*chunk) break;
    n += (*chunk)->size();
  }
  return n;
}

inline http::Request propfind(const std::string& url) {
  http::Request req("PROPFIND", url);
  req.header("Depth", "1");
  req.header("Content-Type", "text/xml");
  req.body = std::string(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
      "<D:getcontentlength/><D:getlastmodified/><D:getetag/></D:prop></D:propfind>");
  return req;
}

}  // namespace vellora::bench
