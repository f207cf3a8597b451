// The MEGA provider: the client record of a connection, the process-wide map
// of sessions (one login and one cached node tree per account and password),
// path helpers and the conversion of the library's errors.
//
// Everything here blocks the calling thread (provider code runs on the
// blocking pool), so the locks are plain mutexes. The login lock is held
// across the login by the task whose result the waiting ones need; the tree
// lock only guards the slot and is never held across a request, so a stalled
// poll or fetch holds up no other task. The memory guard only ever tries the
// tree lock.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mega/client.h"
#include "mega/nodes.h"
#include "src/base/error.h"

namespace vellora::mega {

// Inside this namespace `Error` is the library's; these name the application's.
using AppError = vellora::Error;
template <class T>
using AppResult = vellora::Result<T>;

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::string_view kProvider = "MEGA";

// What tests change in process: the API origin (a build setting), the clock
// of the tree's ages, the transport's retry delays and the settle pauses.
struct Settings {
  std::string origin;
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  std::chrono::milliseconds min_retry_delay{250};
  std::chrono::milliseconds max_retry_delay{5000};
  std::array<std::chrono::milliseconds, 3> settle_pauses{std::chrono::milliseconds(150),
                                                         std::chrono::milliseconds(300),
                                                         std::chrono::milliseconds(450)};
};
Settings& settings();

// The cached tree of a session. `tree` is shared with readers; it is changed
// in place only while the slot holds the one reference.
struct TreeSlot {
  std::shared_ptr<NodeTree> tree;
  ShareKeys share_keys;
  SteadyClock::time_point checked{};
  SteadyClock::time_point fetched{};
};

struct Session {
  std::mutex slot_mu;              // held only to read or swap `client`
  std::shared_ptr<Client> client;  // logged in, or none
  std::mutex login_lock;           // one login at a time
  std::mutex tree_lock;            // guards the members below; no request under it
  TreeSlot tree;
  // Bumped on every change of the slot: a fetch is stored only when the slot
  // has not changed since it was sent, so an older picture never replaces one
  // that already shows a later change.
  std::uint64_t version = 0;
  bool polling = false;            // a poll for tree() is under way
  bool fetching = false;           // a fetch for tree() is under way
  std::uint64_t fetch_rounds = 0;  // fetches for tree() ended so far
  std::optional<Error> fetch_failure;  // how the last of them failed, if it did
  std::condition_variable fetch_ended;
  // Folders being made, by parent handle and name: a second task making the
  // same one waits for it instead of making a twin.
  std::set<std::pair<std::string, std::string>> making;
  std::condition_variable made;
};

struct MegaClient {
  std::string email;     // trimmed and lower-cased
  std::string password;  // as stored
  std::string mfa;       // trimmed; empty: none
  std::vector<std::string> start_folder;
  std::shared_ptr<Session> session;
};

// The non-empty "/"-separated components, in order.
std::vector<std::string> split_path(std::string_view path);
// The components of the start folder followed by those of the path.
std::vector<std::string> path_segments(const std::vector<std::string>& start_folder,
                                       std::string_view path);
// Not empty, not "." or "..", without "/", "\" or NUL. Also decides whether a
// remote name may serve as a local file name.
bool valid_name(std::string_view name);

// SHA-256 hex of lower(trim(email)) + "\n" + secret. Never logged or stored.
std::string session_key(std::string_view email, std::string_view secret);
// The session for a key, made on first use; entries are never removed.
std::shared_ptr<Session> session_for(const std::string& key);
// A snapshot of every session (for the memory guard).
std::vector<std::shared_ptr<Session>> sessions();
// The memory guard's stage: empties every tree slot whose lock is free;
// answers how many trees were dropped.
std::uint64_t drop_idle_trees();

// Error::Api {"MEGA", status, message}.
AppError error(std::uint16_t status, std::string message);
// 404 "{path} not found"; an empty or all-slash path shows as "/".
AppError not_found(std::string_view path);
// The application's error for a library error.
AppError map_error(const Error& e);

}  // namespace vellora::mega
