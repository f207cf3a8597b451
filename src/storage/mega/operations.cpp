/*
 * Carries out listing, folder creation and deletion on the session's cached node tree. Each
 * operation joins the start folder and the path into segments, then runs its body under
 * with_login, which supplies the logged-in client. Listing answers from the tree alone. The two
 * changing operations find their nodes in the tree, copy the handles they need, let go of the
 * tree, send the request and then call settle_tree with a test that tells whether the tree shows
 * the change.
 */
#include "src/storage/mega/operations.h"

#include <map>
#include <set>

#include "src/base/util.h"
#include "src/storage/listing.h"
#include "src/storage/mega/tree.h"
#include "src/storage/paging.h"
#include "src/storage/paths.h"

namespace vellora::mega {

namespace {

// The path is built on the caller's path, not on the start folder: "docs" and "a.txt" give
// "/docs/a.txt", and an empty trimmed_path gives "/a.txt". A node without a modification time
// shows its creation time.
Entry entry_of(const Node& node, std::string_view trimmed_path) {
  Entry e;
  e.name = node.name;
  e.path = trimmed_path.empty() ? "/" + node.name : "/" + std::string(trimmed_path) + "/" + node.name;
  e.is_dir = is_folder(node);
  e.size = e.is_dir ? 0 : node.size;
  const Time t = node.modified.value_or(node.created);
  e.modified = util::format_rfc3339_seconds(t.time_since_epoch().count());
  return e;
}

Result<void> create_folder(const Client& client, const std::string& parent, const std::string& name) {
  if (!client.session) return std::unexpected(Error::of(Error::Variant::MissingUserSession));
  std::string key = random_bytes(16);
  NodeAttributes attrs;
  attrs.name = name;
  // The attributes are encoded while the key is still plain; the next step encrypts that key under
  // the account's master key for sending, so the two must not change places.
  auto blob = encode_attributes(attrs, key);
  if (!blob) return std::unexpected(blob.error());
  if (auto ok = aes_ecb_encrypt(client.session->master_key, key); !ok) return ok;
  cmd::UploadComplete p;
  p.t = parent;
  p.n = NodeObject{NodeKind::Folder, b64_encode(*blob), b64_encode(key), "xxxxxxxx", std::nullopt};
  p.i = random_request_id();
  auto done = send_one<UploadCompleteResponse>(client, std::move(p));
  if (!done) return std::unexpected(done.error());
  return {};
}

// Marks a folder as being made in the session until the scope ends.
class Making {
 public:
  // The key must already be in the session's set: the caller inserts it under tree_lock, and this
  // object only takes it out again, on error returns too.
  Making(Session& s, std::pair<std::string, std::string> key) : s_(s), key_(std::move(key)) {}
  ~Making() {
    {
      std::lock_guard lock(s_.tree_lock);
      s_.making.erase(key_);
    }
    s_.made.notify_all();
  }
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;

 private:
  Session& s_;
  std::pair<std::string, std::string> key_;
};

}  // namespace

// MEGA allows several nodes with one name in a folder, so children are grouped by name and each
// name yields one entry, the node that preferred picks.
AppResult<std::vector<Entry>> list(const MegaClient& record, std::string_view path) {
  const auto segments = path_segments(record.start_folder, path);
  const std::string trimmed(backend::strip_outer_slashes(path));
  auto listed = with_login<std::vector<Entry>>(record, [&](const std::shared_ptr<Client>& client)
                                                     -> Outcome<std::vector<Entry>> {
    auto t = tree(record, *client);
    if (!t) return std::unexpected(t.error());
    const NodeTree& tr = **t;
    const Node* cur = walk(tr, segments);
    if (!cur) return std::unexpected(not_found(path));
    if (!is_folder(*cur)) return std::unexpected(error(400, std::string(path) + " is not a folder"));
    // Remembers the names in the order they first appear, which the map would lose; the stable
    // sort then keeps that order for names that tie.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Node*>> groups;
    for (const auto& h : cur->children) {
      const Node* c = node_by_handle(tr, h);
      // Names that fail valid_name are left out, since a path containing them could not be split
      // back into the same segments.
      if (!c || (c->kind != NodeKind::File && c->kind != NodeKind::Folder) || !valid_name(c->name)) continue;
      auto& g = groups[c->name];
      if (g.empty()) order.push_back(c->name);
      g.push_back(c);
    }
    std::vector<Entry> out;
    out.reserve(order.size());
    for (const auto& name : order) out.push_back(entry_of(*preferred(groups[name]), trimmed));
    if (out.size() >= 2) backend::sort_entries(out);
    return out;
  });
  if (listed) {
    // The count is checked after same-named nodes were merged, so it concerns the entries really
    // returned.
    if (auto ok = backend::check_entry_count("MEGA", listed->size()); !ok) return std::unexpected(ok.error());
  }
  return listed;
}

AppResult<std::vector<std::string>> list_buckets(const MegaClient& record) {
  // The copy shares the session pointer, so clearing its start folder reuses the same login and
  // tree and leaves the caller's record alone.
  MegaClient top = record;
  top.start_folder.clear();
  auto entries = list(top, "/");
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries)
    if (e.is_dir) names.push_back(std::move(e.name));
  return names;
}

// Missing parents are made too, including those of the start folder, and a folder that already
// exists is a success.
AppResult<void> mkdir(const MegaClient& record, std::string_view path) {
  const auto segments = path_segments(record.start_folder, path);
  // A name the walk can never find would be created again and again.
  for (const auto& seg : segments)
    if (!valid_name(seg)) return std::unexpected(error(400, "invalid folder name: " + seg));
  std::set<std::size_t> sent;  // at most one "p" per missing segment, retries included
  return with_login<void>(record, [&](const std::shared_ptr<Client>& client) -> Outcome<void> {
    // Each pass walks from the root and makes at most the first missing folder. For a/b/c with
    // only a present, the first pass makes b, the second makes c and the third finds all three and
    // returns.
    for (;;) {
      auto t = tree(record, *client);
      if (!t) return std::unexpected(t.error());
      const NodeTree& tr = **t;
      const Node* cur = tr.root ? node_by_handle(tr, *tr.root) : nullptr;
      if (!cur) return std::unexpected(AppError::other("MEGA: the account's Cloud Drive is missing"));
      std::size_t i = 0;
      for (; i < segments.size(); ++i) {
        const Node* next = preferred(find_node(tr, cur->handle, segments[i]));
        if (!next) break;
        if (!is_folder(*next))
          return std::unexpected(error(409, std::string(path) + ": a file is in the way"));
        cur = next;
      }
      if (i == segments.size()) return {};
      // This segment was already created once, yet the walk still misses it; failing here avoids
      // making a twin.
      if (sent.contains(i))
        return std::unexpected(error(502, std::string(path) + ": the new folder " + segments[i] +
                                              " did not appear"));
      const std::string parent = cur->handle;
      const std::string name = segments[i];
      // Releases this task's hold on the tree, which may be changed in place only while the slot
      // has the sole reference. cur and tr must not be used after this, hence the copied parent
      // handle.
      t->reset();
      Session& s = *record.session;
      auto key = std::pair(parent, name);
      {
        std::unique_lock lock(s.tree_lock);
        // The test and the insert happen under one hold of the lock, so two tasks cannot both
        // claim the same folder. If the other task failed, the new walk finds the folder still
        // missing and this task tries it itself.
        if (s.making.contains(key)) {
          // Another task is making this folder: walk again once it is done.
          s.made.wait(lock, [&] { return !s.making.contains(key); });
          continue;
        }
        s.making.insert(key);
      }
      // Lives until the end of the pass, past settle_tree, so waiting tasks wake only after the
      // new folder had its chance to show in the tree.
      Making making(s, std::move(key));
      if (auto made = create_folder(*client, parent, name); !made) return std::unexpected(made.error());
      sent.insert(i);
      auto settled = settle_tree(record, *client, [&](const NodeTree& after) {
        const Node* n = preferred(find_node(after, parent, name));
        return n && is_folder(*n);
      });
      if (!settled) return std::unexpected(settled.error());
    }
  });
}

AppResult<void> remove(const MegaClient& record, std::string_view path) {
  // Tests the caller's path before the start folder is joined, so "/" is refused even when the
  // start folder lies deep in the account.
  if (split_path(path).empty())
    return std::unexpected(
        error(400, std::string(backend::kRefuseStartFolder)).with_kind(AppError::Kind::Forbidden));
  const auto segments = path_segments(record.start_folder, path);
  return with_login<void>(record, [&](const std::shared_ptr<Client>& client) -> Outcome<void> {
    auto t = tree(record, *client);
    if (!t) return std::unexpected(t.error());
    const NodeTree& tr = **t;
    const Node* node = walk(tr, segments);
    if (!node) return std::unexpected(not_found(path));
    const Node* trash = tr.trash ? node_by_handle(tr, *tr.trash) : nullptr;
    if (!trash) return std::unexpected(AppError::other("MEGA: the account has no Rubbish Bin"));
    // Handles and parent are copied because the nodes belong to the tree, which is released before
    // the move is sent.
    const std::string handle = node->handle;
    const std::optional<std::string> old_parent = node->parent;
    const std::string trash_handle = trash->handle;
    t->reset();
    if (auto moved = send_expect_zero(*client, cmd::Move{handle, trash_handle, random_request_id()}); !moved)
      return std::unexpected(moved.error());
    auto settled = settle_tree(record, *client, [&](const NodeTree& after) {
      const Node* n = node_by_handle(after, handle);
      // Either outcome counts as done: the node has left the tree, or it now hangs under another
      // parent than before.
      return !n || n->parent != old_parent;
    });
    if (!settled) return std::unexpected(settled.error());
    return {};
  });
}

}  // namespace vellora::mega
