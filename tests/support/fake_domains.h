// An in-memory File Provider domain manager for tests, installed as the mount
// layer's domain layer for the life of the object. Completions come on
// threads of their own, as the real manager's do, and each operation can be
// told to answer at once, late, never, by dropping its completion, or with an
// error.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileprovider_domains.h"

namespace vellora::test {

class FakeDomains final : public platform::FileProviderManager {
 public:
  enum class Op { get_domains, add, remove, reconnect, disconnect, signal, root };
  enum class Answer {
    now,    // completes at once (on another thread)
    late,   // completes after `delay`
    never,  // keeps the completion and never calls it
    drop,   // destroys the completion without calling it
    fail,   // completes at once with `error`
  };
  struct Behaviour {
    Answer answer = Answer::now;
    std::chrono::milliseconds delay{0};
    std::string error = "The operation couldn't be completed.";
  };
  struct Call {
    Op op;
    std::string id;
    std::string name;
    bool hidden = false;
  };

  FakeDomains();
  ~FakeDomains() override;
  FakeDomains(const FakeDomains&) = delete;
  FakeDomains& operator=(const FakeDomains&) = delete;

  void set(Op op, Behaviour behaviour);
  // The same for the calls of op on one domain only (takes precedence).
  void set(Op op, const std::string& id, Behaviour behaviour);
  // managerForDomain: gives nothing for this identifier.
  void refuse_manager(const std::string& id);
  // A domain that exists already, with the root path the manager gives for it
  // (none: the manager has no URL for it).
  void put(platform::FileProviderDomain domain, std::optional<std::string> root = std::nullopt);
  void set_root(const std::string& id, std::optional<std::string> root);
  // Called on the caller's thread as each call arrives, before it is answered.
  void on_call(std::function<void(const Call&)> hook);

  std::vector<platform::FileProviderDomain> domains() const;
  std::vector<std::string> ids() const;
  bool has(const std::string& id) const;
  std::optional<bool> connected(const std::string& id) const;
  std::optional<std::string> disconnect_reason(const std::string& id) const;

  std::vector<Call> calls() const;
  int count(Op op) const;
  int count(Op op, const std::string& id) const;
  // The most adds whose completion was outstanding at one time.
  int max_concurrent_adds() const;

  void get_domains(platform::DomainsCompletion done) override;
  void add_domain(const platform::FileProviderDomain& domain,
                  platform::ErrorCompletion done) override;
  void remove_domain(const platform::FileProviderDomain& domain,
                     platform::ErrorCompletion done) override;
  bool has_manager(const platform::FileProviderDomain& domain) override;
  void reconnect(const platform::FileProviderDomain& domain,
                 platform::ErrorCompletion done) override;
  void disconnect(const platform::FileProviderDomain& domain, const std::string& reason,
                  platform::ErrorCompletion done) override;
  void signal_working_set(const platform::FileProviderDomain& domain,
                          platform::ErrorCompletion done) override;
  void user_visible_root(const platform::FileProviderDomain& domain,
                         platform::UrlCompletion done) override;

 private:
  struct Domain {
    platform::FileProviderDomain domain;
    std::optional<std::string> root;
    bool connected = true;
    std::string reason;
    int signals = 0;
  };

  // Records the call and arranges for `complete(error)` by the behaviour of
  // op; `complete` applies the effect and calls the completion.
  void answer(Call call, std::function<void(std::optional<std::string>)> complete);
  Domain* find(const std::string& id);
  const Domain* find(const std::string& id) const;

  mutable std::mutex mu_;
  Behaviour behaviour(Op op, const std::string& id) const;  // caller holds mu_

  std::map<Op, Behaviour> behaviour_;
  std::map<std::pair<Op, std::string>, Behaviour> behaviour_for_;
  std::vector<Domain> domains_;
  std::vector<std::string> no_manager_;
  std::function<void(const Call&)> on_call_;
  std::vector<Call> calls_;
  std::vector<std::function<void(std::optional<std::string>)>> held_;  // never answered
  std::vector<std::thread> threads_;
  int adds_in_flight_ = 0;
  int max_adds_in_flight_ = 0;
};

}  // namespace vellora::test
