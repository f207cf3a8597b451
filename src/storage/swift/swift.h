// The OpenStack Swift client record and its path helpers.
//
// A connection opens either at the account (the list of containers) or
// inside one fixed container. Paths are "/"-separated texts relative to that.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/http/http.h"

namespace vellora::swift {

// A text shared by every copy of a client, locked only to copy it in or out.
class SharedText {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
};

// Sizes that decide how files and listings travel; tests shrink them.
struct Limits {
  // A file of at most this many bytes is one PUT; a larger one becomes a
  // static large object.
  std::uint64_t slo_threshold = 5'368'709'120;  // 5 GiB
  // Segments are at least this large, and larger when the file would
  // otherwise need more than max_segments of them (rounded up to
  // segment_round).
  std::uint64_t segment_min = 1'073'741'824;  // 1 GiB
  std::uint64_t max_segments = 1000;
  std::uint64_t segment_round = 1'048'576;  // 1 MiB
  // The "limit=" of listing pages; 0 sends none (the server's own limit).
  std::uint32_t page_size = 0;
};

struct SwiftClient {
  std::string keystone_url;  // no trailing "/"; "/v3/auth/tokens" is appended
  std::string user;
  std::string password;
  std::string project;
  std::string user_domain;
  std::string project_domain;
  std::string region;
  std::string container;  // empty: the connection opens at the account
  http::Client http_client;  // own client with the short whole-exchange limit
  // The sign-in state, shared by every copy of the client.
  std::shared_ptr<SharedText> token = std::make_shared<SharedText>();
  std::shared_ptr<SharedText> storage_url = std::make_shared<SharedText>();
  Limits limits;
};

// (container, object) of a remote path: every leading "/" goes; with a fixed
// container the rest is the object, else the rest splits at its first "/".
std::pair<std::string, std::string> split_path(std::string_view container, std::string_view path);

// "/" + the percent-encoded pieces between slashes, outer slashes dropped
// and one trailing "/" kept; empty for "" or only slashes.
std::string encode_object(std::string_view text);

// The request path of an object name exactly as stored: every "/" kept,
// leading, doubled and trailing ones included, each piece percent-encoded.
// "/" + container + "/" + object for an object, "/" + container for "".
std::string exact_path(std::string_view container, std::string_view object);

}  // namespace vellora::swift
