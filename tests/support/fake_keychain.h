// An in-memory keychain for tests, installed for the life of the object; each
// operation can be made to fail with a chosen error.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"
#include "src/base/text.h"

namespace vellora::test {

// Answers the platform keychain interface from a map keyed by service and account, with one mutex
// around the map, the injected errors and the counters. Construction registers the object as the
// test keychain and destruction registers null, so it has to outlive the code that uses it. A
// find, sweep, set or remove counts itself first, then returns its injected error if one is set,
// and only then looks at the map. Tests arrange and inspect entries with put and peek, which skip
// both the counters and the errors.
class FakeKeychain final : public platform::Keychain {
 public:
  using Error = platform::KeychainError;

  FakeKeychain() { platform::set_keychain_for_test(this); }
  ~FakeKeychain() override { platform::set_keychain_for_test(nullptr); }
  // The registration holds this object's address, and a copy's destructor would clear it while the
  // original is still in use.
  FakeKeychain(const FakeKeychain&) = delete;
  FakeKeychain& operator=(const FakeKeychain&) = delete;

  // Every later call of that operation fails with err (none: works again).
  void fail_find(std::optional<Error> err) { locked([&] { find_error_ = std::move(err); }); }
  void fail_set(std::optional<Error> err) { locked([&] { set_error_ = std::move(err); }); }
  void fail_remove(std::optional<Error> err) { locked([&] { remove_error_ = std::move(err); }); }

  // Back to an empty keychain that works, with no calls counted.
  void reset() {
    // One lock covers the whole reset, so a concurrent call sees either the old state or the empty
    // one. The registration stays.
    locked([&] {
      items_.clear();
      find_error_.reset();
      set_error_.reset();
      remove_error_.reset();
      calls_ = 0;
      sweeps_ = 0;
    });
  }

  // Puts bytes straight into an item, as another program might have.
  void put(std::string_view account, std::string bytes, std::string_view service = "vellora") {
    // The bytes are not checked: after put("a", "\xff"), find gives BadEncoding and find_all lists
    // "a" without a value.
    locked([&] { items_[{std::string(service), std::string(account)}] = std::move(bytes); });
  }
  std::optional<std::string> peek(std::string_view account,
                                  std::string_view service = "vellora") const {
    std::lock_guard lock(mu_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // How many find/set/remove calls reached the keychain.
  int calls() const {
    // Sweeps and failed calls count too: one find and one find_all give 2 here and 1 in sweeps().
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool addressable(std::string_view service, std::string_view account) const override {
    return !service.empty() && !account.empty();
  }

  std::expected<std::string, Error> find(std::string_view service,
                                         std::string_view account) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (find_error_) return std::unexpected(*find_error_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::unexpected(Error{Error::Kind::NoEntry, {}});
    if (!text::is_valid_utf8(it->second))
      return std::unexpected(Error{Error::Kind::BadEncoding, {}});
    return it->second;
  }

  std::expected<std::map<std::string, std::optional<std::string>>, Error> find_all(
      std::string_view service) override {
    std::lock_guard lock(mu_);
    ++calls_;
    ++sweeps_;
    // Sweeps share the error set by fail_find.
    if (find_error_) return std::unexpected(*find_error_);
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& [key, bytes] : items_) {
      if (key.first != service) continue;
      if (text::is_valid_utf8(bytes)) {
        out.emplace(key.second, bytes);
      } else {
        // An undecodable entry keeps its account name in the result instead of failing the whole
        // sweep.
        out.emplace(key.second, std::nullopt);
      }
    }
    return out;
  }
  // How many of the calls were find_all sweeps.
  int sweeps() const {
    std::lock_guard lock(mu_);
    return sweeps_;
  }

  std::expected<void, Error> set(std::string_view service, std::string_view account,
                                 std::string_view value) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (set_error_) return std::unexpected(*set_error_);
    items_[{std::string(service), std::string(account)}] = std::string(value);
    return {};
  }

  std::expected<void, Error> remove(std::string_view service,
                                    std::string_view account) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (remove_error_) return std::unexpected(*remove_error_);
    // erase returns how many entries went, so removing the same item twice gives NoEntry the
    // second time.
    if (items_.erase({std::string(service), std::string(account)}) == 0)
      return std::unexpected(Error{Error::Kind::NoEntry, {}});
    return {};
  }

 private:
  template <class F>
  void locked(F&& f) {
    // The mutex is not recursive, so f must touch the fields directly and not call a method that
    // locks.
    std::lock_guard lock(mu_);
    f();
  }

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<Error> find_error_, set_error_, remove_error_;
  int calls_ = 0;
  int sweeps_ = 0;
};

}  // namespace vellora::test
