// File Provider domains over the platform's domain manager: waiting for its
// completions with deadlines, listing, connecting, signalling, and the jobs
// that publish a drive and list the domains for the mount layer.
// Every call blocks; run them where blocking is allowed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider_domains.h"
#include "src/appgroup/names.h"
#include "src/base/error.h"

namespace vellora::finder {

using appgroup::kPlaceholderDomain;
inline constexpr std::string_view kPlaceholderName = "Vellora";
inline constexpr std::string_view kDisconnectReason =
    "Vellora isn't running. Open Vellora to use this location.";
inline constexpr std::string_view kTimedOut = "timed out waiting for macOS";
inline constexpr std::string_view kNoManager = "no manager for the location";

// Every wait of the mount layer, on the monotonic clock, and its periods.
struct Timings {
  std::chrono::milliseconds list{15'000};      // the domain list
  std::chrono::milliseconds change{30'000};    // add, remove, reconnect, disconnect
  std::chrono::milliseconds location{3'000};   // each step of a drive's location lookup
  std::chrono::milliseconds miss_ttl{30'000};  // how long a location miss is believed
  std::chrono::milliseconds refresh{45'000};   // working-set signal period of a mount
};
Timings timings();
// Tests shorten the waits; none puts the defaults back.
void set_timings_for_test(std::optional<Timings> t);

// The domain manager of the process: the one installed for tests, else the
// registry in the app-group folder.
platform::FileProviderManager& domain_layer();
// The caller keeps ownership and must outlive the installation; nullptr puts
// the real one back.
void set_domain_layer_for_test(platform::FileProviderManager* layer);

platform::FileProviderDomain new_domain(std::string identifier, std::string display_name);

// A one-shot channel between a completion (called on any thread, possibly
// never, possibly after nobody waits) and a waiting thread.
template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };
  // Owned by every copy of the completion: the last copy to go without a
  // value ends the wait at once, as a dropped sending side does.
  struct Guard {
    explicit Guard(std::shared_ptr<State> s) : state(std::move(s)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<State> state;
    ~Guard() {
      {
        std::lock_guard lock(state->mu);
        state->closed = true;
      }
      state->cv.notify_all();
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Guard> g) : guard_(std::move(g)) {}
    void send(T value) const {
      auto& s = *guard_->state;
      {
        std::lock_guard lock(s.mu);
        if (s.value || s.closed) return;
        s.value.emplace(std::move(value));
      }
      s.cv.notify_all();
    }

   private:
    std::shared_ptr<Guard> guard_;
  };

  OneShot() : state_(std::make_shared<State>()) {}

  // Only one sender per channel.
  Sender sender() { return Sender(std::make_shared<Guard>(state_)); }

  // The value, or none when the deadline passed or the sender went without one.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, deadline, [&] { return state_->value || state_->closed; });
    return std::move(state_->value);
  }
  std::optional<T> wait_for(std::chrono::steady_clock::duration d) {
    return wait_until(std::chrono::steady_clock::now() + d);
  }

 private:
  std::shared_ptr<State> state_;
};

// Every domain identifier of the application, the placeholder included, in
// the order the registry gives them; empty when no answer comes within 15 s.
std::vector<std::string> list_domain_ids();

// Reconnects (true) or disconnects (false) a domain; waits at most 30 s.
// Errors: "no manager for the location", "timed out waiting for macOS", or the
// layer's own description.
std::expected<void, std::string> set_domain_connected(const std::string& id, bool connect);

// Thread body run once at launch: removes the quit marker and reconnects every
// domain but the placeholder, logging each failure.
void reconnect_domains();

// Asks the manager to look for changes in the domain; never waits.
void signal_working_set(const std::string& id);

// Removes a domain and waits for the outcome (at most the change deadline);
// the outcome is the caller's to ignore.
std::expected<void, std::string> remove_domain(const std::string& id);

// Adds a domain and waits (at most the change deadline).
std::expected<void, std::string> add_domain(const platform::FileProviderDomain& domain);

}  // namespace vellora::finder

namespace vellora::mount {

// Publishes the drive in drives.json, makes sure the hidden placeholder
// domain exists and adds the drive's domain. The error is the text to put
// after "macOS could not add the Finder location: ".
Status add_domain_job(const std::string& id, const std::string& name, const std::string& url);

// The application's File Provider domain identifiers without the placeholder.
std::vector<std::string> list_domain_ids_job();

}  // namespace vellora::mount
