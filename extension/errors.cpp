/*
 * Sorts the extension's errors and turns each into log text or into the host's error. Both
 * conversions switch on the kind first and read only the fields that kind fills in. For the host,
 * an HTTP status is looked up in a table before a range check, and whatever no branch settles ends
 * as server unreachable.
 */
#include "extension/errors.h"

namespace vellora::ext {

namespace fp = platform::fp;

// The kind must be tested too, since errors of other kinds also hold a transport value:
// not_found() leaves it at the zero enumerator, cannot_connect.
bool Error::connection_lost() const {
  return kind == Kind::transport &&
         (transport == Transport::cannot_connect || transport == Transport::connection_lost ||
          transport == Transport::timed_out);
}

std::string describe(const Error& e) {
  switch (e.kind) {
    case Error::Kind::status: return "status " + std::to_string(e.code);
    case Error::Kind::unreachable: return "unreachable";
    case Error::Kind::not_found: return "not found";
    case Error::Kind::forbidden: return "forbidden";
    case Error::Kind::credentials: return "credentials refused";
    case Error::Kind::transport: {
      // Indexed by the enumerator's value, so the order must match Transport: timed_out is 2 and
      // gives "timed out".
      static constexpr const char* kNames[] = {"cannot connect", "connection lost", "timed out",
                                               "transport"};
      std::string out = kNames[static_cast<int>(e.transport)];
      if (!e.message.empty()) out += ": " + e.message;
      return out;
    }
    case Error::Kind::bad_response: return "bad response: " + e.message;
    case Error::Kind::local: return "local file: " + e.message;
    case Error::Kind::cancelled: return "cancelled";
    case Error::Kind::platform: return fp::describe(e.platform);
  }
  return "error";
}

namespace {

struct StatusRow {
  int status;
  fp::Error error;
};

constexpr fp::Error kNoSuchItem{fp::ErrorDomain::file_provider, fp::kErrorNoSuchItem};
constexpr fp::Error kNameRefused{fp::ErrorDomain::cocoa, fp::kCocoaFileWriteInvalidFileName};
constexpr fp::Error kUnreachable{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable};

// Statuses no kind of their own covers.
constexpr StatusRow kStatuses[] = {
    {400, kNameRefused},
    {409, kNoSuchItem},  // a folder on the way is gone
    {414, kNameRefused},
    {422, kNameRefused},
    {401, {fp::ErrorDomain::file_provider, fp::kErrorNotAuthenticated}},
    {511, {fp::ErrorDomain::file_provider, fp::kErrorNotAuthenticated}},
    {507, {fp::ErrorDomain::file_provider, fp::kErrorInsufficientQuota}},
    // The server cannot serve right now.
    {408, kUnreachable},
    {429, kUnreachable},
};

}  // namespace

fp::Error fp_error(const Error& e) {
  using K = Error::Kind;
  switch (e.kind) {
    case K::unreachable: return kUnreachable;
    case K::not_found: return kNoSuchItem;
    case K::forbidden: return {fp::ErrorDomain::cocoa, fp::kCocoaFileWriteNoPermission};
    case K::credentials: return {fp::ErrorDomain::file_provider, fp::kErrorNotAuthenticated};
    case K::status:
      // An exact row wins over the 4xx range below: 429 gives server unreachable, while 412 has no
      // row and becomes an unknown write error. 503 matches neither and falls to the last return.
      for (const auto& row : kStatuses)
        if (row.status == e.code) return row.error;
      // Other client errors are the request's fault and not worth retrying.
      if (e.code >= 400 && e.code <= 499) return {fp::ErrorDomain::cocoa, fp::kCocoaFileWriteUnknown};
      break;
    case K::platform: return e.platform;
    default: break;
  }
  // Transport, bad_response, local and cancelled errors end here too.
  return kUnreachable;
}

}  // namespace vellora::ext
