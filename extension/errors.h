// The extension's own error: the WebDAV client's outcomes (a status, no
// server, not found, forbidden), failures of the HTTP transport and of local
// files, cancellation, and the host's errors passed through; and how each is
// handed to the host as a file-provider or Cocoa error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/fileprovider_types.h"

namespace vellora::ext {

// What went wrong in the HTTP transport, by what it means for the server.
enum class Transport : std::uint8_t {
  cannot_connect,   // nothing accepts connections at the address
  connection_lost,  // the connection broke before the answer was complete
  timed_out,        // no progress within the request's time-out
  other,            // anything else the client could not do
};

struct Error {
  enum class Kind : std::uint8_t {
    status,        // an HTTP status no other kind covers, or 400 for a path with no URL
    unreachable,   // no server can be found for the drive
    not_found,     // HTTP 404
    forbidden,     // HTTP 403
    credentials,   // HTTP 511 (or 401): the storage refused the connection's sign-in
    transport,     // `transport` says what failed
    bad_response,  // the server's answer could not be read (a broken multistatus)
    local,         // a local file could not be written, read or moved
    cancelled,     // the caller stopped waiting
    platform,      // a file-provider or Cocoa error, passed on unchanged
  };

  Kind kind = Kind::status;
  int code = 0;                         // status: the HTTP status
  Transport transport = Transport::other;
  platform::fp::Error platform{};       // platform only
  std::string message;                  // transport, bad_response, local: what failed

  static Error status(int code) { return {Kind::status, code, {}, {}, {}}; }
  static Error unreachable() { return {Kind::unreachable, 0, {}, {}, {}}; }
  static Error not_found() { return {Kind::not_found, 0, {}, {}, {}}; }
  static Error forbidden() { return {Kind::forbidden, 0, {}, {}, {}}; }
  static Error credentials() { return {Kind::credentials, 0, {}, {}, {}}; }
  static Error transport_error(Transport t, std::string text) {
    return {Kind::transport, 0, t, {}, std::move(text)};
  }
  static Error bad_response(std::string text) {
    return {Kind::bad_response, 0, {}, {}, std::move(text)};
  }
  static Error local(std::string text) { return {Kind::local, 0, {}, {}, std::move(text)}; }
  static Error cancelled() { return {Kind::cancelled, 0, {}, {}, {}}; }
  static Error file_provider(int code) {
    return {Kind::platform, 0, {}, {platform::fp::ErrorDomain::file_provider, code}, {}};
  }
  static Error cocoa(int code) {
    return {Kind::platform, 0, {}, {platform::fp::ErrorDomain::cocoa, code}, {}};
  }

  // True for a transport failure that means nothing listens at the address
  // any more: no connection, a lost connection, or a time-out.
  bool connection_lost() const;

  bool operator==(const Error&) const = default;
};

// For logs and test output: "status 412", "unreachable", "transport
// cannot_connect: ..." and so on.
std::string describe(const Error& e);

template <class T>
using Result = std::expected<T, Error>;

// The error handed to the host for any failure of a request body. Each
// class of failure keeps its own error: the item or its folder gone (404,
// 409), access refused (403), the name refused (400, 414, 422), the sign-in
// refused (511, 401), no space (507); everything else is the server failing
// now (5xx, 408, 429, the transport).
platform::fp::Error fp_error(const Error& e);

}  // namespace vellora::ext
