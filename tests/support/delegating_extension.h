// An extension that passes every call to another; a test's extension
// derives from it and overrides only the calls it changes.
#pragma once

#include <memory>

#include "platform/fileprovider_host.h"

namespace vellora::test {

// Every override forwards its arguments to inner_ and hands back what that returns, keeping no
// state of its own. A derived class that overrides one call can do its own work and then call the
// base method to go on. Calls the inner extension makes on itself do not come back through these
// overrides.
class DelegatingExtension : public platform::fp::ReplicatedExtension {
 public:
  using Item = platform::fp::Item;
  using ItemIdentifier = platform::fp::ItemIdentifier;
  using Progress = platform::fp::Progress;

  // The inner extension is shared, so a test can keep its own pointer to it. It must not be null,
  // since no call checks it.
  explicit DelegatingExtension(std::shared_ptr<platform::fp::ReplicatedExtension> inner)
      : inner_(std::move(inner)) {}

  void invalidate() override { inner_->invalidate(); }
  // The completion is moved on to the inner extension, so it is no longer usable here. A derived
  // class that wants to see or change the result must wrap done before forwarding it.
  std::shared_ptr<Progress> item(const ItemIdentifier& id, platform::fp::ItemCompletion done) override {
    return inner_->item(id, std::move(done));
  }
  std::shared_ptr<platform::fp::Enumerator> enumerator(const ItemIdentifier& c) override {
    return inner_->enumerator(c);
  }
  std::shared_ptr<Progress> fetch_contents(const ItemIdentifier& id,
                                           const std::optional<platform::fp::ItemVersion>& v,
                                           platform::fp::FetchCompletion done) override {
    return inner_->fetch_contents(id, v, std::move(done));
  }
  std::shared_ptr<Progress> delete_item(const ItemIdentifier& id, const platform::fp::ItemVersion& v,
                                        platform::fp::DeleteItemOptions o,
                                        platform::fp::DeleteCompletion done) override {
    return inner_->delete_item(id, v, o, std::move(done));
  }
  std::shared_ptr<Progress> create_item(const platform::fp::ItemTemplate& t, platform::fp::ItemFields fields,
                                        const std::optional<std::filesystem::path>& contents,
                                        platform::fp::CreateItemOptions o,
                                        platform::fp::ChangeCompletion done) override {
    return inner_->create_item(t, fields, contents, o, std::move(done));
  }
  std::shared_ptr<Progress> modify_item(const Item& item, const platform::fp::ItemVersion& base,
                                        platform::fp::ItemFields changed,
                                        const std::optional<std::filesystem::path>& contents,
                                        platform::fp::ModifyItemOptions o,
                                        platform::fp::ChangeCompletion done) override {
    return inner_->modify_item(item, base, changed, contents, o, std::move(done));
  }

 protected:
  // Protected so that a derived class can also reach the inner extension directly, past its own
  // overrides.
  std::shared_ptr<platform::fp::ReplicatedExtension> inner_;
};

}  // namespace vellora::test
