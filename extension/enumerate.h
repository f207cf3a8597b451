// Enumeration and change detection. A folder enumeration lists the folder,
// remembers its children's versions and makes it the newest folder of the
// working set (the folders enumerated in the last 900 s, at most 25). A
// change pass over the working set lists those folders again and reports
// the children whose versions changed as updated and those that went as
// deleted; passes of one instance never overlap. The trash and every
// container of the placeholder domain enumerate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "extension/frame.h"
#include "extension/lookup.h"
#include "platform/fileprovider_host.h"
#include "src/appgroup/names.h"

namespace vellora::ext {

using appgroup::kPlaceholderDomain;

// The anchor as the host sees it: the decimal digits, no leading zeros.
platform::fp::SyncAnchor anchor_text(std::int64_t anchor);
platform::fp::SyncAnchor current_anchor(const State& state);

// True for the trash and for any container of the placeholder domain.
bool enumerates_nothing(const Context& ctx, std::string_view container);

// The items of the working set or of a folder, in one page. (The containers
// that enumerate nothing are answered by the enumerator before this.)
void enumerate_items(Context& ctx, std::string_view container,
                     platform::fp::EnumerationObserver& observer, std::stop_token stop);

// A change pass when `container` is the working set; any other container
// reports no changes. The anchor passed in by the host is never consulted:
// every pass compares with the remembered listings.
void enumerate_changes(Context& ctx, Flag& change_pass, std::string_view container,
                       platform::fp::ChangeObserver& observer, std::stop_token stop);

struct Core;

// The enumerator of one container; it keeps its instance's objects alive and
// runs each enumeration and pass as a task of the instance.
class Enumerator final : public platform::fp::Enumerator {
 public:
  Enumerator(std::shared_ptr<Core> core, platform::fp::ItemIdentifier container);

  void enumerate_items(std::shared_ptr<platform::fp::EnumerationObserver> observer,
                       const std::string& page) override;
  void enumerate_changes(std::shared_ptr<platform::fp::ChangeObserver> observer,
                         const platform::fp::SyncAnchor& from) override;
  void current_sync_anchor(std::function<void(platform::fp::SyncAnchor)> done) override;
  // Work already started runs to its end.
  void invalidate() override {}

 private:
  std::shared_ptr<Core> core_;
  platform::fp::ItemIdentifier container_;
};

}  // namespace vellora::ext
