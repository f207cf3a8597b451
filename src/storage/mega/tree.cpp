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

Result<bool> refresh_tree(const Client& client, TreeSlot& slot) {
  auto polled = poll_events(client, slot.tree->cursor);
  if (!polled) {
    const Error& e = polled.error();
    if (e.variant == Error::Variant::ApiError && e.code == ErrorCode::BadSession) return std::unexpected(e);
    return false;
  }
  if (std::holds_alternative<EventsWait>(*polled)) {
    slot.checked = settings().now();
    return true;
  }
  auto& ready = std::get<EventsReady>(*polled);
  // Readers keep their own reference: change the tree only when none does.
  if (slot.tree.use_count() != 1) return false;
  if (!apply_node_events(*slot.tree, ready.events, *client.session, slot.share_keys)) {
    slot.tree.reset();  // half applied: fetch anew
    return false;
  }
  slot.tree->cursor = std::move(ready.next);
  slot.checked = settings().now();
  return true;
}

Result<Tree> tree(const MegaClient& record, const Client& client) {
  Session& s = *record.session;
  std::lock_guard lock(s.tree_lock);
  bool fetch = !s.tree.tree;
  if (!fetch) {
    const auto now = settings().now();
    if (older_than(now, s.tree.fetched, std::chrono::seconds(300))) {
      fetch = true;
    } else if (older_than(now, s.tree.checked, std::chrono::seconds(5))) {
      auto fresh = refresh_tree(client, s.tree);
      if (!fresh) return std::unexpected(fresh.error());
      fetch = !*fresh;
    }
  }
  if (fetch) {
    auto slot = fetch_tree(client);
    if (!slot) return std::unexpected(slot.error());
    s.tree = std::move(*slot);
  }
  return Tree(s.tree.tree);
}

Result<void> settle_tree(const MegaClient& record, const Client& client,
                         const std::function<bool(const NodeTree&)>& condition) {
  Session& s = *record.session;
  std::lock_guard lock(s.tree_lock);
  if (s.tree.tree) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(settings().settle_pauses[attempt - 1]);
      auto fresh = refresh_tree(client, s.tree);
      if (!fresh) return std::unexpected(fresh.error());
      if (!*fresh) break;
      if (condition(*s.tree.tree)) return {};
    }
  }
  auto slot = fetch_tree(client);
  if (!slot) return std::unexpected(slot.error());
  s.tree = std::move(*slot);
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
