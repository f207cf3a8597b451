// The FTP client record and its pure helpers. The protocol steps live with
// the FTP provider.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vellora::ftp {

struct Session;  // an open control connection, owned by the provider code

// The connection's session slot: every clone shares it; its lock orders the
// operations of one connection.
struct SessionSlot {
  std::mutex mu;
  std::shared_ptr<Session> session;
};

struct FtpClient {
  std::string host;
  std::string user;
  std::string password;
  std::string start_folder;  // "/pub" or empty
  std::uint16_t port = 21;
  std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
};

// Host and port of an endpoint such as "ftp://host:2121/" (a leading ftp://,
// sftp://, http:// or https:// in any case is dropped); the "port" field
// wins when it is a valid port, else the endpoint's, else 21. Never fails.
std::pair<std::string, std::uint16_t> parse_endpoint(std::string_view endpoint,
                                                     std::string_view port_field);

// The first 12 of the 32 lower-case hex digits of a fresh version-4 UUID.
std::string random_id();

// The hidden upload name next to a target: "{folder/}.{name cut to 200
// bytes}.vellora-{id}".
std::string temp_name(std::string_view target, std::string_view id);

// The server path of a remote path under the start folder.
std::string server_path(std::string_view start_folder, std::string_view path);

}  // namespace vellora::ftp
