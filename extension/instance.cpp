/*
 * Answers the host's requests for one domain. Each request becomes a perform() call with two
 * parts: a body that does the work through a free function, and an adapter that reshapes the
 * outcome for the host's completion. What the requests share lives in Core, which each body holds
 * by shared pointer, so it stays alive as long as a body needs it. On destruction the tasks are
 * stopped and waited for before the state is flushed.
 */
#include "extension/instance.h"

#include <variant>

#include "extension/create.h"
#include "extension/enumerate.h"
#include "extension/fetch.h"
#include "extension/modify.h"
#include "extension/remove.h"
#include "platform/memory.h"
#include "src/appgroup/memory_limit.h"

namespace vellora::ext {

namespace fp = platform::fp;

namespace {

// A read_limit in the options replaces the app-group reading; either way the figure in MB sets the
// listing limit the State starts with.
int first_listed_limit(const InstanceOptions& options) {
  int mb = options.memory.read_limit ? options.memory.read_limit() : appgroup::read_memory_limit_mb();
  return listed_limit_for_mb(mb);
}

// A creation that sends a PUT: anything but a folder or a link.
bool uploads(const fp::ItemTemplate& item) {
  // A template without a content type counts as an upload, so its cancellation waits for the body
  // to end.
  return !item.content_type ||
         (*item.content_type != fp::kTypeFolder && *item.content_type != fp::kTypeSymbolicLink);
}

}  // namespace

// The later initialisers build on the earlier ones: dav reads domain, remote wraps dav, and
// context refers to remote and state. Members are initialised in the order the class declares
// them, whatever the order here, so a change to the declarations must keep that dependency. d is
// moved from first, which is why the rest read domain.
Core::Core(fp::Domain d, const InstanceOptions& options)
    : domain(std::move(d)),
      dav(domain.identifier, options.timings, options.launch),
      state(std::make_shared<State>(
          domain.identifier, first_listed_limit(options),
          options.state_dir.empty() ? default_state_dir() : options.state_dir, options.state)),
      remote(dav),
      context{remote, *state, domain.identifier, domain.display_name},
      memory_guard(std::make_unique<MemoryGuard>(
          state, [this] { dav.drop_caches(); }, options.memory)) {}

Instance::Instance(fp::Domain domain, InstanceOptions options)
    : core_(std::make_shared<Core>(std::move(domain), options)) {}

Instance::~Instance() {
  core_->memory_guard->stop();
  // Closing first makes spawn refuse new tasks, so wait has a fixed set to outlast. The flush
  // comes after both, so it includes identifiers that the last bodies gave out.
  core_->tasks.close_and_stop();
  // If a completion drops the last reference to the instance, this runs on a pool thread, and wait
  // leaves that thread's own task out.
  core_->tasks.wait();
  // Enumerators may keep the state alive past the instance; the identifiers
  // handed out so far are on disk before a new instance of the domain reads them.
  core_->state->flush();
  // The domain's listings and identifiers go with the last holder of its state.
  platform::trim_after_large_work();
}

// Stops only the memory guard: running requests go on and new ones are still accepted until the
// destructor closes the group.
void Instance::invalidate() { core_->memory_guard->stop(); }

fp::SyncAnchor Instance::anchor() const { return current_anchor(*core_->state); }

std::shared_ptr<fp::Progress> Instance::item(const fp::ItemIdentifier& identifier,
                                             fp::ItemCompletion done) {
  // The body copies the identifier and captures core_ instead of this, since it runs on another
  // thread and may outlast both the call and the host's reference.
  return perform<fp::Item>(
      core_->tasks,
      [core = core_, identifier](std::stop_token stop) {
        return item_for(core->context, identifier, stop);
      },
      [done = std::move(done)](std::optional<fp::Item> item, std::optional<fp::Error> error) {
        done(std::move(item), error);
      });
}

std::shared_ptr<fp::Enumerator> Instance::enumerator(const fp::ItemIdentifier& container) {
  // Sharing the Core lets an enumerator that the host keeps outlive this Instance.
  return std::make_shared<Enumerator>(core_, container);
}

std::shared_ptr<fp::Progress> Instance::fetch_contents(
    const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& /*requested*/,
    fp::FetchCompletion done) {
  return perform<Fetched>(
      core_->tasks,
      [core = core_, identifier](std::stop_token stop) {
        return ext::fetch_contents(core->context, identifier, stop);
      },
      [done = std::move(done)](std::optional<Fetched> fetched, std::optional<fp::Error> error) {
        // perform gives a value or an error, so the host gets file and item together or neither.
        if (fetched)
          done(std::move(fetched->file), std::move(fetched->item), std::nullopt);
        else
          done(std::nullopt, std::nullopt, error);
      });
}

std::shared_ptr<fp::Progress> Instance::create_item(
    const fp::ItemTemplate& item, fp::ItemFields /*fields*/,
    const std::optional<std::filesystem::path>& contents, fp::CreateItemOptions /*options*/,
    fp::ChangeCompletion done) {
  // How a cancellation is answered is settled from the template before the body starts: a folder
  // or symbolic link answers at once, while anything else waits for its body.
  return perform<fp::Item>(
      core_->tasks,
      [core = core_, item, contents](std::stop_token stop) {
        return ext::create_item(core->context, item, contents, stop);
      },
      [done = std::move(done)](std::optional<fp::Item> created, std::optional<fp::Error> error) {
        // Nothing of the template is left for the host to send again.
        done(std::move(created), 0, false, error);
      },
      uploads(item) ? OnCancel::answer_when_ended : OnCancel::answer_at_once);
}

std::shared_ptr<fp::Progress> Instance::modify_item(
    const fp::Item& item, const fp::ItemVersion& /*base_version*/, fp::ItemFields changed,
    const std::optional<std::filesystem::path>& contents, fp::ModifyItemOptions options,
    fp::ChangeCompletion done) {
  // Only a change with both the contents bit and a file waits for its body when cancelled. A bare
  // rename, or the bit without a file, answers at once.
  return perform<Modified>(
      core_->tasks,
      [core = core_, item, changed, contents, options](std::stop_token stop) {
        return ext::modify_item(core->context, item, changed, contents, stop, options);
      },
      [done = std::move(done)](std::optional<Modified> modified, std::optional<fp::Error> error) {
        if (modified)
          done(std::move(modified->item), modified->still_pending, false, std::nullopt);
        else
          done(std::nullopt, 0, false, error);
      },
      (changed & fp::kFieldContents) && contents ? OnCancel::answer_when_ended
                                                  : OnCancel::answer_at_once);
}

std::shared_ptr<fp::Progress> Instance::delete_item(const fp::ItemIdentifier& identifier,
                                                    const fp::ItemVersion& base_version,
                                                    fp::DeleteItemOptions options,
                                                    fp::DeleteCompletion done) {
  // A deletion has no value to give, but perform needs one to tell success from failure, so
  // monostate marks success and the adapter passes on only the error, which is then empty. With no
  // OnCancel given, a cancellation is answered at once, even if the body is still running.
  return perform<std::monostate>(
      core_->tasks,
      [core = core_, identifier, base_version,
       options](std::stop_token stop) -> Result<std::monostate> {
        auto deleted = ext::delete_item(core->context, identifier, base_version, options, stop);
        if (!deleted) return std::unexpected(deleted.error());
        return std::monostate{};
      },
      [done = std::move(done)](std::optional<std::monostate>, std::optional<fp::Error> error) {
        done(error);
      });
}

fp::ExtensionFactory extension_factory(InstanceOptions options) {
  // The factory keeps its own copy of the options, so it does not depend on the caller's, and each
  // domain's instance starts from the same ones.
  return [options](const fp::Domain& domain) -> std::shared_ptr<fp::ReplicatedExtension> {
    return std::make_shared<Instance>(domain, options);
  };
}

}  // namespace vellora::ext
