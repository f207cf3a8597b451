/*
 * Answers the host's requests for a container's items and for what changed since the last look. A
 * folder enumeration stores the versions of the children it lists; a change pass later lists the
 * same folders, compares against those versions and stores the new ones. Enumerator runs both as
 * tasks of the instance, which share its state and the flag that admits one pass at a time. The
 * anchor moves only when a pass has reported something.
 */
#include "extension/enumerate.h"

#include <unordered_set>

#include "extension/instance.h"

namespace vellora::ext {

namespace fp = platform::fp;

fp::SyncAnchor anchor_text(std::int64_t anchor) { return std::to_string(anchor); }

fp::SyncAnchor current_anchor(const State& state) { return anchor_text(state.anchor()); }

bool enumerates_nothing(const Context& ctx, std::string_view container) {
  return container == fp::kTrashContainer || ctx.domain == kPlaceholderDomain;
}

// Items are gathered locally and handed over at the end, so the observer gets either the whole set
// or an error, never a part followed by an error.
void enumerate_items(Context& ctx, std::string_view container, fp::EnumerationObserver& observer,
                     std::stop_token stop) {
  std::vector<fp::Item> items;
  if (container == fp::kWorkingSetContainer) {
    // Listing the working set renews nothing: only an enumeration of the
    // folder itself keeps it in the working set.
    for (const auto& [folder, remembered] : ctx.state.recent_folders()) {
      auto listed = children(ctx, folder, stop);
      if (!listed) {
        // A remembered folder that no longer exists is skipped so that the others still get
        // listed; reporting it as deleted is left to the change pass.
        if (listed.error().kind == Error::Kind::not_found) continue;
        observer.finish_enumerating_with_error(fp_error(listed.error()));
        return;
      }
      for (const auto& child : *listed) items.push_back(item_of(ctx, child));
    }
  } else {
    auto path = ctx.state.path(container);
    if (!path) {
      observer.finish_enumerating_with_error(fp_error(no_such_item()));
      return;
    }
    auto listed = children(ctx, *path, stop);
    if (!listed) {
      observer.finish_enumerating_with_error(fp_error(listed.error()));
      return;
    }
    // Reached only after a successful listing, so a failed one leaves the remembered versions
    // alone. These versions are what the next change pass compares with.
    ctx.state.remember(*path, *listed, /*opened=*/true);
    for (const auto& child : *listed) items.push_back(item_of(ctx, child));
  }
  observer.did_enumerate_items(std::move(items));
  observer.finish_enumerating_up_to_page(std::nullopt);
}

void enumerate_changes(Context& ctx, Flag& change_pass, std::string_view container,
                       fp::ChangeObserver& observer, std::stop_token stop) {
  if (container != fp::kWorkingSetContainer) {
    observer.finish_enumerating_changes(current_anchor(ctx.state), false);
    return;
  }
  // A pass is running: it will report what this one would.
  if (!change_pass.claim()) {
    // This caller leaves before a FlagHold exists, so it cannot release the claim of the pass that
    // is running.
    observer.finish_enumerating_changes(current_anchor(ctx.state), false);
    return;
  }
  FlagHold hold(change_pass);  // released after the observer has its answer

  std::vector<fp::Item> updated;
  std::vector<fp::ItemIdentifier> deleted;
  for (const auto& [folder, remembered] : ctx.state.recent_folders()) {
    auto listed = children(ctx, folder, stop);
    if (!listed) {
      if (listed.error().kind == Error::Kind::not_found) {
        // The folder alone is reported as deleted; its remembered children are not listed one by
        // one, because the loop moves on to the next folder.
        deleted.push_back(ctx.state.id(folder));
        ctx.state.forget(folder);
        continue;
      }
      // Nothing of this pass is reported; the state it renewed stays.
      observer.finish_enumerating_with_error(fp_error(listed.error()));
      return;
    }
    std::unordered_set<std::string> present;
    for (const auto& child : *listed) {
      present.insert(child.path);
      // Without an etag, a child remembered as "5-10" that now has 6 bytes and the same time gives
      // "6-10" and counts as updated. A child with no remembered version is new and is reported
      // the same way.
      auto was = remembered.find(child.path);
      if (was == remembered.end() || was->second != child.version())
        updated.push_back(item_of(ctx, child));
    }
    for (const auto& [path, version] : remembered) {
      // Comparison is by path, so a renamed child shows up twice: its new path as updated above,
      // its old path as deleted here.
      if (present.contains(path)) continue;
      deleted.push_back(ctx.state.id(path));
      ctx.state.forget(path);
    }
    // The opened time stays: a folder leaves the working set 900 s after the
    // host last enumerated it, however often passes run.
    ctx.state.remember(folder, *listed, /*opened=*/false);
  }

  // Worked out before the vectors are moved from, since they can't be relied on to keep their
  // contents afterwards.
  const bool changed = !updated.empty() || !deleted.empty();
  if (!updated.empty()) observer.did_update_items(std::move(updated));
  if (!deleted.empty()) observer.did_delete_items(std::move(deleted));
  // The bump comes before the finishing call, so the host receives the anchor that already covers
  // this pass's changes.
  if (changed) ctx.state.bump_anchor();
  observer.finish_enumerating_changes(current_anchor(ctx.state), false);
}

// ---- Enumerator ------------------------------------------------------------------

Enumerator::Enumerator(std::shared_ptr<Core> core, fp::ItemIdentifier container)
    : core_(std::move(core)), container_(std::move(container)) {}

void Enumerator::enumerate_items(std::shared_ptr<fp::EnumerationObserver> observer,
                                 const std::string& /*page*/) {
  // Everything comes in one page, whatever page is asked for.
  if (enumerates_nothing(core_->context, container_)) {
    observer->finish_enumerating_up_to_page(std::nullopt);
    return;
  }
  // The task captures its own copies of the core pointer, container and observer, so it does not
  // depend on this Enumerator staying alive.
  bool started = core_->tasks.spawn(
      std::stop_source(), [core = core_, container = container_, observer](std::stop_token stop) {
        ext::enumerate_items(core->context, container, *observer, stop);
      });
  if (!started) observer->finish_enumerating_with_error(fp_error(Error::unreachable()));
}

void Enumerator::enumerate_changes(std::shared_ptr<fp::ChangeObserver> observer,
                                   const fp::SyncAnchor& /*from*/) {
  bool started = core_->tasks.spawn(
      std::stop_source(), [core = core_, container = container_, observer](std::stop_token stop) {
        ext::enumerate_changes(core->context, core->change_pass, container, *observer, stop);
      });
  // When no task was started nothing else would answer the observer, so the error is delivered
  // here on the calling thread.
  if (!started) observer->finish_enumerating_with_error(fp_error(Error::unreachable()));
}

void Enumerator::current_sync_anchor(std::function<void(fp::SyncAnchor)> done) {
  done(current_anchor(*core_->state));
}

}  // namespace vellora::ext
