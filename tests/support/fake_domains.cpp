/*
 * Keeps a list of domains in memory and answers the manager's asynchronous operations through
 * answer(), which runs the test's hook, notes the call, then completes, holds or drops it as the
 * behaviour set for it says. The lambda each operation passes in changes the list when the
 * completion runs, not when the call is made, so a late answer also has a late effect. One mutex
 * guards the state, and it is released before the hook and the completions run, so both may call
 * back into the object. The constructor installs the object as the domain layer; the destructor
 * takes it out, then waits for the completion threads.
 */
#include "support/fake_domains.h"

#include <algorithm>

#include "src/mount/domains.h"

namespace vellora::test {

using platform::FileProviderDomain;

FakeDomains::FakeDomains() { finder::set_domain_layer_for_test(this); }

FakeDomains::~FakeDomains() {
  // Taken out of the layer first, so that new calls are not sent here while the threads are being
  // joined.
  finder::set_domain_layer_for_test(nullptr);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out under the lock but joined without it: their completions take mu_
    // themselves, and joining with it held would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  held_.clear();
}

void FakeDomains::set(Op op, Behaviour behaviour) {
  std::lock_guard lock(mu_);
  behaviour_[op] = std::move(behaviour);
}

void FakeDomains::set(Op op, const std::string& id, Behaviour behaviour) {
  std::lock_guard lock(mu_);
  behaviour_for_[{op, id}] = std::move(behaviour);
}

// Falls from the entry for this op and id to the one for the op alone, then to a default
// Behaviour, which completes at once without error.
FakeDomains::Behaviour FakeDomains::behaviour(Op op, const std::string& id) const {
  if (auto it = behaviour_for_.find({op, id}); it != behaviour_for_.end()) return it->second;
  if (auto it = behaviour_.find(op); it != behaviour_.end()) return it->second;
  return {};
}

void FakeDomains::refuse_manager(const std::string& id) {
  std::lock_guard lock(mu_);
  no_manager_.push_back(id);
}

// Does not look for an entry with the same identifier: after two puts of one id, find() sees the
// first, while remove_domain erases both.
void FakeDomains::put(FileProviderDomain domain, std::optional<std::string> root) {
  std::lock_guard lock(mu_);
  domains_.push_back({std::move(domain), std::move(root)});
}

void FakeDomains::set_root(const std::string& id, std::optional<std::string> root) {
  std::lock_guard lock(mu_);
  if (auto* d = find(id)) d->root = std::move(root);
}

std::vector<FileProviderDomain> FakeDomains::domains() const {
  std::lock_guard lock(mu_);
  std::vector<FileProviderDomain> out;
  for (const auto& d : domains_) out.push_back(d.domain);
  return out;
}

std::vector<std::string> FakeDomains::ids() const {
  std::vector<std::string> out;
  // domains() takes mu_ itself, so it must not be held here.
  for (const auto& d : domains()) out.push_back(d.identifier);
  return out;
}

bool FakeDomains::has(const std::string& id) const {
  std::lock_guard lock(mu_);
  return find(id) != nullptr;
}

std::optional<bool> FakeDomains::connected(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto* d = find(id);
  if (!d) return std::nullopt;
  return d->connected;
}

std::optional<std::string> FakeDomains::disconnect_reason(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto* d = find(id);
  if (!d) return std::nullopt;
  return d->reason;
}

std::vector<FakeDomains::Call> FakeDomains::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeDomains::count(Op op) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::ranges::count_if(calls_, [&](const Call& c) { return c.op == op; }));
}

int FakeDomains::count(Op op, const std::string& id) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::ranges::count_if(calls_, [&](const Call& c) { return c.op == op && c.id == id; }));
}

int FakeDomains::max_concurrent_adds() const {
  std::lock_guard lock(mu_);
  return max_adds_in_flight_;
}

// Caller holds mu_ and must keep it while using the pointer, which points into domains_ and is
// void once that vector grows or shrinks.
FakeDomains::Domain* FakeDomains::find(const std::string& id) {
  for (auto& d : domains_)
    if (d.domain.identifier == id) return &d;
  return nullptr;
}

const FakeDomains::Domain* FakeDomains::find(const std::string& id) const {
  for (const auto& d : domains_)
    if (d.domain.identifier == id) return &d;
  return nullptr;
}

void FakeDomains::on_call(std::function<void(const Call&)> hook) {
  std::lock_guard lock(mu_);
  on_call_ = std::move(hook);
}

void FakeDomains::answer(Call call, std::function<void(std::optional<std::string>)> complete) {
  std::function<void(const Call&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_call_;
  }
  // Run without the lock and before the behaviour is looked up, so a hook can call set() and
  // change the answer to this very call. The call is not yet in calls() at this point.
  if (hook) hook(call);
  std::lock_guard lock(mu_);
  // Looked up before `call` is moved into the record, as it needs the id.
  const Behaviour b = behaviour(call.op, call.id);
  calls_.push_back(std::move(call));
  switch (b.answer) {
    case Answer::never:
      held_.push_back(std::move(complete));
      return;
    case Answer::drop:
      return;  // `complete` goes with this frame, uncalled
    case Answer::now:
    case Answer::late:
    case Answer::fail: {
      std::optional<std::string> error;
      // Only `fail` passes the text on: an error set along with `now` or `late` is ignored, as is
      // a delay set along with anything but `late`.
      if (b.answer == Answer::fail) error = b.error;
      const auto delay = b.answer == Answer::late ? b.delay : std::chrono::milliseconds(0);
      // Everything is captured by value because this frame is gone when the thread gets to run.
      // The destructor joins it, so a long delay also holds up the end of the test.
      threads_.emplace_back([complete = std::move(complete), error, delay] {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        complete(error);
      });
      return;
    }
  }
}

void FakeDomains::get_domains(platform::DomainsCompletion done) {
  answer({Op::get_domains, {}, {}},
         [this, done](std::optional<std::string> error) {
           if (error) return done(std::nullopt, error);
           // The list is read when the completion runs, so it includes changes made after the
           // call.
           done(domains(), std::nullopt);
         });
}

void FakeDomains::add_domain(const FileProviderDomain& domain, platform::ErrorCompletion done) {
  bool counted = false;
  {
    std::lock_guard lock(mu_);
    const auto a = behaviour(Op::add, domain.identifier).answer;
    // Only an add whose completion will come is counted, because the count is taken down in that
    // completion; a held or dropped add would keep it raised for good.
    if (a != Answer::never && a != Answer::drop) {
      counted = true;
      // Two overlapping late adds take the count to 1 and then 2; the maximum stays 2 after both
      // have finished and the count is back at 0.
      max_adds_in_flight_ = std::max(max_adds_in_flight_, ++adds_in_flight_);
    }
  }
  answer({Op::add, domain.identifier, domain.display_name, domain.hidden},
         [this, domain, done, counted](std::optional<std::string> error) {
           {
             std::lock_guard lock(mu_);
             // Taken down on failure too, and before `done` runs, so an add started from within
             // `done` does not count as overlapping this one.
             if (counted) --adds_in_flight_;
             if (!error) {
               // Adding a known identifier replaces its description and marks it connected but
               // keeps its root. A new one has no root until set_root gives it one.
               if (auto* d = find(domain.identifier)) {
                 d->domain = domain;
                 d->connected = true;
               } else {
                 domains_.push_back({domain, std::nullopt});
               }
             }
           }
           done(error);
         });
}

void FakeDomains::remove_domain(const FileProviderDomain& domain, platform::ErrorCompletion done) {
  answer({Op::remove, domain.identifier, domain.display_name},
         [this, id = domain.identifier, done](std::optional<std::string> error) {
           if (!error) {
             std::lock_guard lock(mu_);
             const auto before = domains_.size();
             std::erase_if(domains_, [&](const Domain& d) { return d.domain.identifier == id; });
             // An unchanged size means that nothing matched, which is reported as an error.
             if (domains_.size() == before) error = platform::kNoSuchDomain;
           }
           done(error);
         });
}

bool FakeDomains::has_manager(const FileProviderDomain& domain) {
  // Answered directly rather than through answer(), so it runs no hook and leaves no entry in
  // calls().
  std::lock_guard lock(mu_);
  return std::ranges::find(no_manager_, domain.identifier) == no_manager_.end();
}

void FakeDomains::reconnect(const FileProviderDomain& domain, platform::ErrorCompletion done) {
  answer({Op::reconnect, domain.identifier, domain.display_name},
         [this, id = domain.identifier, done](std::optional<std::string> error) {
           if (!error) {
             std::lock_guard lock(mu_);
             if (auto* d = find(id)) {
               d->connected = true;
               // After this disconnect_reason() gives an empty string; nullopt is kept for an
               // unknown domain.
               d->reason.clear();
             } else {
               error = platform::kNoSuchDomain;
             }
           }
           done(error);
         });
}

void FakeDomains::disconnect(const FileProviderDomain& domain, const std::string& reason,
                             platform::ErrorCompletion done) {
  answer({Op::disconnect, domain.identifier, domain.display_name},
         [this, id = domain.identifier, reason, done](std::optional<std::string> error) {
           if (!error) {
             std::lock_guard lock(mu_);
             if (auto* d = find(id)) {
               d->connected = false;
               // Call has no field for the reason, so a test reads it back through
               // disconnect_reason().
               d->reason = reason;
             } else {
               error = platform::kNoSuchDomain;
             }
           }
           done(error);
         });
}

void FakeDomains::signal_working_set(const FileProviderDomain& domain,
                                     platform::ErrorCompletion done) {
  answer({Op::signal, domain.identifier, domain.display_name},
         [this, id = domain.identifier, done](std::optional<std::string> error) {
           if (!error) {
             std::lock_guard lock(mu_);
             // Unlike reconnect and disconnect, signalling an unknown domain is not an error.
             if (auto* d = find(id)) ++d->signals;
           }
           if (done) done(error);
         });
}

void FakeDomains::user_visible_root(const FileProviderDomain& domain, platform::UrlCompletion done) {
  answer({Op::root, domain.identifier, domain.display_name},
         [this, id = domain.identifier, done](std::optional<std::string> error) {
           if (error) return done(std::nullopt, error);
           std::optional<std::string> root;
           {
             std::lock_guard lock(mu_);
             if (const auto* d = find(id)) root = d->root;
           }
           // Exactly one of the two arguments is set. A domain that exists but has no root gives
           // the same error as one that does not exist.
           done(root, root ? std::nullopt : std::optional<std::string>(platform::kNoSuchDomain));
         });
}

}  // namespace vellora::test
