// The building blocks of every operation: the drive's server as the
// operations see it, the context of one domain, an entry for one path, the
// children of a folder, the item of an entry, and the item lookup request.
// Nothing is cached here: every question goes to the server afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "extension/entry.h"
#include "extension/errors.h"
#include "extension/state.h"
#include "platform/fileprovider_types.h"

namespace vellora::ext {

class Dav;

// The requests the operations send to the drive's server. Each runs with the
// single repeat after a lost server; a stopped call fails with
// Error::cancelled.
class Remote {
 public:
  virtual ~Remote() = default;
  // PROPFIND at depth 0 or 1; the entries in document order.
  virtual Result<std::vector<DavEntry>> list(std::string_view path, int depth,
                                             std::stop_token stop) = 0;
  // GET into a new local file that the caller owns.
  virtual Result<std::filesystem::path> download(std::string_view path, std::stop_token stop) = 0;
  // PUT of a local file, or of an empty body. Stopped, it fails with
  // Error::cancelled only while the server cannot have the whole body;
  // after that it ends with the server's answer. With `only_new` a file
  // already there is left whole and the answer is status 412.
  virtual Result<void> upload(std::string_view path,
                              const std::optional<std::filesystem::path>& from, bool only_new,
                              std::stop_token stop) = 0;
  // MOVE that never replaces an existing target, or, with `replace`, replaces
  // a file there.
  virtual Result<void> move(std::string_view from, std::string_view to, bool replace,
                            std::stop_token stop) = 0;
  // A request with no headers and no body of its own: MKCOL, DELETE.
  virtual Result<void> send(std::string_view method, std::string_view path,
                            std::stop_token stop) = 0;
};

// The drive's local server through the extension's WebDAV client.
class DavRemote final : public Remote {
 public:
  explicit DavRemote(Dav& dav) : dav_(dav) {}
  Result<std::vector<DavEntry>> list(std::string_view path, int depth,
                                     std::stop_token stop) override;
  Result<std::filesystem::path> download(std::string_view path, std::stop_token stop) override;
  Result<void> upload(std::string_view path, const std::optional<std::filesystem::path>& from,
                      bool only_new, std::stop_token stop) override;
  Result<void> move(std::string_view from, std::string_view to, bool replace,
                    std::stop_token stop) override;
  Result<void> send(std::string_view method, std::string_view path, std::stop_token stop) override;

 private:
  Dav& dav_;
};

// What the operations of one domain work with.
struct Context {
  Remote& remote;
  State& state;
  std::string domain;        // the domain's identifier
  std::string display_name;  // names the root item
};

// The fixed entry of the drive's root; never asked of the server.
DavEntry root_entry();

// The entry of one path: the root entry for "/", else a depth-0 listing whose
// first entry is taken, with the path asked for. Error::not_found when the
// answer holds no entry.
Result<DavEntry> entry(Context& ctx, std::string_view path, std::stop_token stop);

// The direct children of a folder, in the server's order.
Result<std::vector<DavEntry>> children(Context& ctx, std::string_view path, std::stop_token stop);

// The host's item of an entry (identifiers made on first sight).
platform::fp::Item item_of(Context& ctx, const DavEntry& entry);

// The no-such-item error of an identifier the state does not know.
Error no_such_item();

// A name that may stand as one piece of a drive path: not empty, not "." or
// "..", no "/" and no NUL. A name the host gives is checked before it is
// joined to a folder, so that it can only ever name an item of that folder.
bool valid_name(std::string_view name);

// The item lookup request: the identifier's path (none: no such item, nothing
// sent), its entry, its item.
Result<platform::fp::Item> item_for(Context& ctx, std::string_view identifier,
                                    std::stop_token stop);

}  // namespace vellora::ext
