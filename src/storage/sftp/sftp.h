// The SFTP client record and the SFTP helpers used outside the provider.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/base/util.h"

namespace vellora::sftp {

struct Session;  // an SSH session with its SFTP channel, owned by the provider code

struct SessionSlot {
  std::mutex mu;
  std::shared_ptr<Session> session;
};

struct SftpClient {
  std::string host;
  std::string user;
  std::string secret;    // a password, or the text of a private key
  std::string key_path;  // private-key file, may be empty
  std::string start_folder;
  std::uint16_t port = 22;
  std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
};

// A leading "~/" (or a lone "~") becomes the user's home folder. The store
// resolves key files the same way when it bookmarks them.
inline std::string expand_home(std::string_view path) { return util::expand_home(path); }

// The server path of a remote path under the start folder (same rule as FTP).
std::string server_path(std::string_view start_folder, std::string_view path);

}  // namespace vellora::sftp
