#include "src/storage/mega/tree.h"

#include <thread>

#include "src/base/percent.h"

namespace vellora::mega {

namespace {

Error response_type() { return Error::of(Error::Variant::InvalidServerResponseType); }
Error no_session() { return Error::of(Error::Variant::MissingUserSession); }

bool older_than(SteadyClock::time_point now, SteadyClock::time_point stamp, std::chrono::seconds age) {
  if (now < stamp) return false;  // a clock that went back: count it young
  return std::chrono::duration_cast<std::chrono::seconds>(now - stamp) >= age;
}

// "scheme://authority" of the origin.
std::string origin_root(std::string_view origin) {
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return std::string(origin);
  auto auth_end = origin.find_first_of("/?#", scheme_end + 3);
  return std::string(origin.substr(0, auth_end));
}

}  // namespace

bool is_folder(const Node& node) { return node.kind == NodeKind::Folder || node.kind == NodeKind::Root; }

void rebuild_children(NodeTree& tree) {
  for (auto& [h, n] : tree.nodes) n.children.clear();
  for (auto& [h, n] : tree.nodes) {
    if (!n.parent || *n.parent == h) continue;
    if (auto p = tree.nodes.find(*n.parent); p != tree.nodes.end()) p->second.children.push_back(h);
  }
}

Result<TreeSlot> fetch_tree(const Client& client) {
  if (!client.session) return std::unexpected(no_session());
  const UserSession& s = *client.session;
  auto answers = client.send_requests({cmd::FetchNodes{1, std::nullopt}, cmd::UserAttributes{s.user_handle, "^!keys", 1}});
  if (!answers) return std::unexpected(answers.error());
  if (answers->size() == 1) {
    if (auto* code = std::get_if<ErrorCode>(&(*answers)[0])) return std::unexpected(Error::api(*code));
  }
  if (answers->size() != 2) return std::unexpected(response_type());
  auto* nodes = std::get_if<FetchNodesResponse>(&(*answers)[0]);
  auto* keys = std::get_if<UserAttributesResponse>(&(*answers)[1]);
  if (!nodes || !keys) return std::unexpected(response_type());
  auto share = hkdf_aes_gcm_open(s.master_key, keys->av);
  if (!share) return std::unexpected(share.error());
  std::unordered_map<std::string, Node> decoded;
  for (const FileNode& record : nodes->f) {
    auto node = node_from_record(s, record, &*share);
    if (!node || !*node) continue;  // undecryptable nodes are left out
    std::string handle = (*node)->handle;
    decoded.insert_or_assign(std::move(handle), std::move(**node));
  }
  TreeSlot slot;
  slot.tree = std::make_shared<NodeTree>(build_tree(std::move(decoded), nodes->sn));
  rebuild_children(*slot.tree);
  slot.share_keys = std::move(*share);
  slot.fetched = slot.checked = settings().now();
  return slot;
}

Result<Poll> poll_events(const Client& client, const std::string& cursor) {
  if (!client.session) return std::unexpected(no_session());
  const std::string url = origin_root(client.origin) + "/sc?" +
                          percent::form({{"sn", cursor}, {"sid", client.session->sid}});
  auto delay = client.min_retry_delay;
  for (unsigned attempt = 1; attempt <= client.max_retries; ++attempt) {
    if (attempt > 1) {
      std::this_thread::sleep_for(delay);
      delay = std::min(delay * 2, client.max_retry_delay);
    }
    auto body = client.http->get(url, {});
    if (!body) return std::unexpected(body.error());
    auto text = read_all(**body, client.max_answer);
    if (!text) return std::unexpected(text.error());
    if (auto code = bare_error(*text)) {
      if (*code == ErrorCode::Again) continue;
      return std::unexpected(Error::api(*code));
    }
    auto batch = parse_event_batch(*text);
    if (!batch) return std::unexpected(batch.error());
    if (std::holds_alternative<EventBatchResponseWait>(*batch)) return Poll(EventsWait{});
    auto& ready = std::get<EventBatchResponseReady>(*batch);
    return Poll(EventsReady{std::move(ready.a), std::move(ready.sn)});
  }
  return std::unexpected(Error::of(Error::Variant::MaxRetriesReached));
}

bool apply_node_events(NodeTree& tree, const std::vector<EventResponse>& events, const UserSession& session,
                       const ShareKeys& share_keys) {
  for (const auto& event : events) {
    if (const auto* added = std::get_if<event::NewNodes>(&event)) {
      for (const FileNode& record : added->t.f) {
        auto node = node_from_record(session, record, &share_keys);
        if (!node) return false;
        if (!*node) continue;
        std::string handle = (*node)->handle;
        tree.nodes.insert_or_assign(std::move(handle), std::move(**node));
      }
    } else if (const auto* update = std::get_if<event::Update>(&event)) {
      auto it = tree.nodes.find(update->n);
      if (it == tree.nodes.end()) continue;
      auto blob = b64_decode(update->at);
      if (!blob) return false;
      auto attrs = decrypt_attributes(it->second.key, std::move(*blob));
      if (!attrs) return false;
      Node& n = it->second;
      n.name = std::move(attrs->name);
      std::optional<Fingerprint> fp;
      if (attrs->fingerprint) fp = decode_fingerprint(*attrs->fingerprint);
      n.checksum = fp ? std::optional(fp->checksum) : std::nullopt;
      if (attrs->modified) {
        n.modified = Time(std::chrono::seconds(*attrs->modified));
      } else if (fp) {
        n.modified = Time(std::chrono::seconds(static_cast<std::int64_t>(fp->time)));
      } else {
        n.modified.reset();
      }
    } else if (const auto* gone = std::get_if<event::Deletion>(&event)) {
      rebuild_children(tree);  // the subtree walk follows the child lists
      remove_subtree(tree, gone->n);
    }
  }
  for (const auto& [h, n] : tree.nodes) {
    if (n.kind == NodeKind::Root) tree.root = h;
    if (n.kind == NodeKind::Inbox) tree.inbox = h;
    if (n.kind == NodeKind::Trash) tree.trash = h;
  }
  rebuild_children(tree);
  return true;
}

namespace {

using Lock = std::unique_lock<std::mutex>;

// A poll's answer applied to the slot (under the tree lock): true fresh,
// false stale; only an expired session (-15) is an error. The answer is
// applied only while the slot still stands at the cursor it was asked
// from: another task that moved it on left it at least as fresh.
Result<bool> apply_poll(Session& s, const Client& client, const std::string& cursor, Result<Poll> polled) {
  if (!polled) {
    const Error& e = polled.error();
    if (e.variant == Error::Variant::ApiError && e.code == ErrorCode::BadSession) return std::unexpected(e);
    return false;
  }
  TreeSlot& slot = s.tree;
  if (!slot.tree) return false;
  if (slot.tree->cursor != cursor) return true;
  if (std::holds_alternative<EventsWait>(*polled)) {
    slot.checked = settings().now();
    return true;
  }
  auto& ready = std::get<EventsReady>(*polled);
  // Readers keep their own reference: change the tree only when none does.
  if (slot.tree.use_count() != 1) return false;
  ++s.version;
  if (!apply_node_events(*slot.tree, ready.events, *client.session, slot.share_keys)) {
    slot.tree.reset();  // half applied: fetch anew
    return false;
  }
  slot.tree->cursor = std::move(ready.next);
  slot.checked = settings().now();
  return true;
}

// One poll from the slot's cursor; the request runs without the lock.
Result<bool> poll_once(Session& s, const Client& client, Lock& lock) {
  if (!s.tree.tree) return false;
  const std::string cursor = s.tree.tree->cursor;
  lock.unlock();
  auto polled = poll_events(client, cursor);
  lock.lock();
  return apply_poll(s, client, cursor, std::move(polled));
}

// One full fetch, sent without the lock and stored only when the slot has
// not changed meanwhile (a change stored after the fetch was sent may be
// newer than the fetch's picture). True when it was stored.
Result<bool> fetch_once(Session& s, const Client& client, Lock& lock) {
  const std::uint64_t since = s.version;
  lock.unlock();
  auto slot = fetch_tree(client);
  lock.lock();
  if (!slot) return std::unexpected(slot.error());
  if (s.version != since) return false;
  s.tree = std::move(*slot);
  ++s.version;
  return true;
}

// Marks a poll or fetch for tree() under way; however the scope ends, the
// mark goes under the lock and the end of a fetch wakes the tasks waiting on it.
class Underway {
 public:
  Underway(Session& s, Lock& lock, bool Session::*flag) : s_(s), lock_(lock), flag_(flag) { s_.*flag_ = true; }
  ~Underway() {
    if (!lock_.owns_lock()) lock_.lock();
    s_.*flag_ = false;
    if (flag_ == &Session::fetching) {
      ++s_.fetch_rounds;
      s_.fetch_ended.notify_all();
    }
  }
  Underway(const Underway&) = delete;
  Underway& operator=(const Underway&) = delete;

 private:
  Session& s_;
  Lock& lock_;
  bool Session::*flag_;
};

}  // namespace

Result<Tree> tree(const MegaClient& record, const Client& client) {
  Session& s = *record.session;
  Lock lock(s.tree_lock);
  for (;;) {
    if (s.tree.tree) {
      const auto now = settings().now();
      const bool aged = older_than(now, s.tree.fetched, std::chrono::seconds(300));
      // While another task polls or fetches, the tree as it stands serves.
      if (s.fetching || (!aged && (s.polling || !older_than(now, s.tree.checked, std::chrono::seconds(5)))))
        return Tree(s.tree.tree);
      if (!aged) {
        Result<bool> fresh = false;
        {
          Underway mark(s, lock, &Session::polling);
          fresh = poll_once(s, client, lock);
        }
        if (!fresh) return std::unexpected(fresh.error());
        if (*fresh && s.tree.tree) return Tree(s.tree.tree);
        if (s.fetching && s.tree.tree) return Tree(s.tree.tree);
      }
    }
    if (s.fetching) {
      // No tree to serve: the fetch under way serves every task that waits.
      const std::uint64_t round = s.fetch_rounds;
      s.fetch_ended.wait(lock, [&] { return s.fetch_rounds != round; });
      if (!s.tree.tree && s.fetch_failure) return std::unexpected(*s.fetch_failure);
      continue;
    }
    Result<bool> stored = false;
    {
      Underway mark(s, lock, &Session::fetching);
      s.fetch_failure.reset();
      stored = fetch_once(s, client, lock);
      if (!stored) s.fetch_failure = stored.error();
    }
    if (!stored) return std::unexpected(stored.error());
    // Not stored: the slot moved on while the fetch ran; take it as it is.
    if (s.tree.tree) return Tree(s.tree.tree);
  }
}

Result<void> settle_tree(const MegaClient& record, const Client& client,
                         const std::function<bool(const NodeTree&)>& condition) {
  Session& s = *record.session;
  Lock lock(s.tree_lock);
  if (s.tree.tree) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (attempt > 0) {
        lock.unlock();
        std::this_thread::sleep_for(settings().settle_pauses[attempt - 1]);
        lock.lock();
      }
      // Polls of its own: one under way for tree() may have been sent before the change.
      auto fresh = poll_once(s, client, lock);
      if (!fresh) return std::unexpected(fresh.error());
      if (!*fresh) break;
      if (s.tree.tree && condition(*s.tree.tree)) return {};
    }
  }
  // A fetch of its own, sent after the change; when the slot moves on while
  // it runs, the slot as it stands may show the change already.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto stored = fetch_once(s, client, lock);
    if (!stored) return std::unexpected(stored.error());
    if (*stored || (s.tree.tree && condition(*s.tree.tree))) return {};
  }
  return {};
}

// ---- paths ----

std::vector<const Node*> find_node(const NodeTree& tree, const std::string& parent, std::string_view name) {
  std::vector<const Node*> out;
  const Node* p = node_by_handle(tree, parent);
  if (!p) return out;
  for (const auto& h : p->children) {
    const Node* c = node_by_handle(tree, h);
    if (!c || (c->kind != NodeKind::File && c->kind != NodeKind::Folder)) continue;
    if (c->name == name && valid_name(c->name)) out.push_back(c);
  }
  return out;
}

const Node* preferred(const std::vector<const Node*>& candidates) {
  const Node* best = nullptr;
  for (const Node* n : candidates) {
    if (!best) {
      best = n;
      continue;
    }
    const Time tn = n->modified.value_or(n->created);
    const Time tb = best->modified.value_or(best->created);
    if (tn > tb || (tn == tb && n->handle >= best->handle)) best = n;
  }
  return best;
}

const Node* walk(const NodeTree& tree, const std::vector<std::string>& segments) {
  if (!tree.root) return nullptr;
  const Node* cur = node_by_handle(tree, *tree.root);
  for (const auto& seg : segments) {
    if (!cur || !is_folder(*cur)) return nullptr;
    cur = preferred(find_node(tree, cur->handle, seg));
  }
  return cur;
}

}  // namespace vellora::mega
