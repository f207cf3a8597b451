// The session's cached node tree: the full fetch, the event channel that
// keeps it current (one poll per 5 s at most, a full fetch every 300 s), the
// settle after a change, and the path walk over it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/storage/mega/session.h"

namespace vellora::mega {

using Tree = std::shared_ptr<const NodeTree>;

// The current tree of the record's session (fetched, polled or as it is).
// No lock is held across the requests: while one task polls or fetches,
// the others are served the tree as it stands (or, with none yet, wait for
// that fetch).
Result<Tree> tree(const MegaClient& record, const Client& client);
// The whole tree, decrypted, with the fetch time.
Result<TreeSlot> fetch_tree(const Client& client);

struct EventsReady {
  std::vector<EventResponse> events;
  std::string next;
};
struct EventsWait {};
using Poll = std::variant<EventsReady, EventsWait>;
// One request on the event channel (with its own retries of -3).
Result<Poll> poll_events(const Client& client, const std::string& cursor);
// Applies decoded events to a tree no one else holds; false when an event
// cannot be decoded (the tree is then unusable).
bool apply_node_events(NodeTree& tree, const std::vector<EventResponse>& events, const UserSession& session,
                       const ShareKeys& share_keys);
// Makes the cached tree show a change the server accepted (up to four polls,
// else a full fetch). The caller has dropped its own tree reference.
Result<void> settle_tree(const MegaClient& record, const Client& client,
                         const std::function<bool(const NodeTree&)>& condition);
// Rebuilds every node's child list from the parents.
void rebuild_children(NodeTree& tree);

// ---- paths ----

// The children of the parent of kind file or folder whose valid name is
// exactly `name`, in child order.
std::vector<const Node*> find_node(const NodeTree& tree, const std::string& parent, std::string_view name);
// The one that a path through that name opens: the latest time (modified,
// else created), then the greater handle, then the later one.
const Node* preferred(const std::vector<const Node*>& candidates);
// The node the segments lead to from the root; none when there is none.
const Node* walk(const NodeTree& tree, const std::vector<std::string>& segments);
bool is_folder(const Node& node);

}  // namespace vellora::mega
