// Host keys trusted on first use: the server's key is checked against the
// user's ~/.ssh/known_hosts and the application's known_hosts in the data
// directory; a host seen for the first time is added to the application's
// file, which the account sync reads and rewrites as well.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/base/error.h"

struct _LIBSSH2_SESSION;

namespace vellora::sftp {

inline constexpr std::string_view kHostKeyComment = "added by Vellora";

// The host name a known_hosts line carries: the bare host for port 22,
// "[host]:port" otherwise.
std::string host_pattern(std::string_view host, std::uint16_t port);

// libssh2's known-host key-type bits for a host-key type reported by the
// handshake; 0 for a type it has no bits for.
int key_type_bits(int hostkey_type);

// The application's file: config::data_dir() / "known_hosts".
std::filesystem::path app_known_hosts();

// The host-key algorithms to offer a host the known_hosts files know: the
// algorithms of the stored key types first, then the rest libssh2 supports,
// so that a server with several keys presents the one stored and a server
// with only a key of another type meets the "has changed" refusal. Empty
// for a host with no stored lines (libssh2's own order then).
std::string host_key_preference(_LIBSSH2_SESSION* session, std::string_view host,
                                std::uint16_t port);

// Checks the key the handshake brought against the host's lines of every
// key type. A match goes on; a different key (of any type) stored for the
// host is refused ("has changed"); a host not seen before is
// added to the application's file under the configuration lock (the file's
// other lines are kept byte for byte); anything that keeps the check from
// answering is refused.
Result<void> verify_host_key(_LIBSSH2_SESSION* session, std::string_view host,
                             std::uint16_t port);

}  // namespace vellora::sftp
