/*
 * Restores the saved connections as mounts at start-up and keeps the texts of failed mounts until
 * they are collected. auto_mount_on_start hands run() to the blocking pool as one job; run()
 * reaches settings, secrets and mounts through the Services callbacks alone. Its failures then go
 * into a mutex-guarded list that append_mount_errors fills and take_mount_errors empties.
 */
#include "src/mount/automount.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <mutex>

#include "src/config/config.h"
#include "src/base/runtime_asio.h"
#include "src/config/secrets.h"
#include "src/mount/domains.h"

namespace vellora::automount {

namespace {

struct ErrorList {
  std::mutex mu;
  std::vector<std::string> texts;
};

ErrorList& mount_errors() {
  // Never deleted, so a thread still appending during process exit finds the list and its mutex
  // alive.
  static ErrorList* list = new ErrorList;
  return *list;
}

}  // namespace

bool marked_for_auto_mount(const Connection& connection) {
  auto it = connection.fields.find("auto_mount");
  // Exactly "1" counts; a missing field or a value such as "true" does not.
  return it != connection.fields.end() && it->second == "1";
}

Services process_services() {
  Services s;
  s.load_connections = [] { return config::load_connections(); };
  s.list_domain_ids = []() -> std::optional<std::vector<std::string>> {
    try {
      return mount::list_domain_ids_job();
    } catch (...) {
      // run() turns this into an empty list: nothing is unmounted, and just the marked connections
      // are mounted.
      return std::nullopt;  // the job failed: no domains
    }
  };
  s.unmount = [](const std::string& id) { mount::unmount(id); };
  s.hydrate_client_secret = [](Connection c) { return config::hydrate_client_secret(std::move(c)); };
  s.secret_get = [](std::string_view id) { return config::secret_get(id); };
  s.mount_connection = [](const Connection& c, std::string_view secret) {
    return mount::mount_connection(c, secret);
  };
  return s;
}

std::vector<std::string> run(const Services& services) {
  auto connections = services.load_connections();
  // Must come before the clean-up below: with no connections to compare against, every domain
  // would look unsaved and be unmounted.
  if (!connections) return {};
  std::vector<std::string> domains = services.list_domain_ids().value_or(std::vector<std::string>{});

  auto saved = [&](const std::string& id) {
    return std::any_of(connections->begin(), connections->end(),
                       [&](const Connection& c) { return c.id == id; });
  };
  for (const auto& id : domains)
    if (!saved(id)) services.unmount(id);

  std::vector<std::string> failures;
  for (const auto& stored : *connections) {
    // With domains {a, b} and saved {b, c}, c marked: a was unmounted above, b is mounted for its
    // domain, c for its mark.
    const bool has_location = std::find(domains.begin(), domains.end(), stored.id) != domains.end();
    if (!marked_for_auto_mount(stored) && !has_location) continue;
    Connection connection = services.hydrate_client_secret(stored);
    std::string secret;
    // A failed lookup and an absent secret both leave the string empty, and the mount is still
    // tried.
    if (auto got = services.secret_get(connection.id); got && *got) secret = **got;
    auto mounted = services.mount_connection(connection, secret);
    if (!mounted) failures.push_back(connection.name + ": " + mounted.error().fmt());
  }
  return failures;
}

void auto_mount_on_start() {
  namespace asio = boost::asio;
  runtime::start();
  asio::co_spawn(
      runtime::io(),
      []() -> asio::awaitable<void> {
        // Every step waits on the domain layer or a server and they run one
        // after the other, so the whole sequence is one job of the blocking
        // pool that the task awaits.
        std::vector<std::string> failures;
        try {
          failures = co_await runtime::blocking([] { return run(process_services()); });
        } catch (...) {
        }
        append_mount_errors(std::move(failures));
      },
      asio::detached);
}

void append_mount_errors(std::vector<std::string> texts) {
  if (texts.empty()) return;
  auto& list = mount_errors();
  std::lock_guard lock(list.mu);
  for (auto& t : texts) list.texts.push_back(std::move(t));
}

std::vector<std::string> take_mount_errors() {
  auto& list = mount_errors();
  std::lock_guard lock(list.mu);
  std::vector<std::string> out;
  // Swapping under the lock hands out each text once.
  out.swap(list.texts);
  return out;
}

}  // namespace vellora::automount
