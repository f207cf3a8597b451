// The MEGA client record, path helpers and the process-wide session map
// (one login and node tree per account and password).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::mega {

struct Session;  // a logged-in session with its node tree, owned by the MEGA code

struct SessionSlot {
  std::mutex mu;
  std::shared_ptr<Session> session;
};

struct MegaClient {
  std::string email;
  std::string password;
  std::string mfa;
  std::vector<std::string> start_folder;
  std::shared_ptr<SessionSlot> slot;
};

// The non-empty "/"-separated components, in order.
std::vector<std::string> split_path(std::string_view path);
// The components of the start folder followed by those of the path.
std::vector<std::string> path_segments(const std::vector<std::string>& start_folder,
                                       std::string_view path);

// SHA-256 hex of lower(trim(email)) + "\n" + secret. Never logged or stored.
std::string session_key(std::string_view email, std::string_view secret);

// The slot for a key, made on first use; entries are never removed.
std::shared_ptr<SessionSlot> session_slot(const std::string& key);
// A snapshot of every slot (for the memory guard).
std::vector<std::shared_ptr<SessionSlot>> session_slots();

}  // namespace vellora::mega
