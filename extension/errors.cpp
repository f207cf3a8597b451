#include "extension/errors.h"

namespace vellora::ext {

namespace fp = platform::fp;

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
    case Error::Kind::transport: {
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

fp::Error fp_error(const Error& e) {
  using K = Error::Kind;
  switch (e.kind) {
    case K::unreachable: return {fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable};
    case K::not_found: return {fp::ErrorDomain::file_provider, fp::kErrorNoSuchItem};
    case K::forbidden: return {fp::ErrorDomain::cocoa, fp::kCocoaFileWriteNoPermission};
    case K::status:
      if (e.code == 507) return {fp::ErrorDomain::file_provider, fp::kErrorInsufficientQuota};
      // Client errors are the request's fault and not worth retrying; 408 and
      // 429 are, so they count as a server that cannot serve right now.
      if (e.code >= 400 && e.code <= 499 && e.code != 408 && e.code != 429)
        return {fp::ErrorDomain::cocoa, fp::kCocoaFileWriteUnknown};
      break;
    case K::platform: return e.platform;
    default: break;
  }
  return {fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable};
}

}  // namespace vellora::ext
