// MEGA's nodes: node records decrypted into Nodes, the attribute blob in both
// directions, fingerprint and file-attribute texts, and the node tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mega/commands.h"
#include "mega/error.h"
#include "mega/json.h"
#include "mega/session.h"
#include "mega/utils.h"

namespace vellora::mega {

using Time = std::chrono::sys_seconds;

struct Node {
  std::string handle;
  std::string name;
  std::string user;
  std::optional<std::string> parent;
  std::vector<std::string> children;
  NodeKind kind = NodeKind::File;
  std::uint64_t size = 0;
  std::string key = std::string(16, '\0');  // the folder key or the folded file key
  std::optional<std::string> nonce;         // files: file key bytes 16..24
  std::optional<std::string> meta_mac;      // files with a 32-byte key: bytes 24..32
  Time created{};
  std::optional<Time> modified;
  std::optional<std::string> checksum;  // 16 bytes of the fingerprint
  std::optional<std::string> thumbnail;
  std::optional<std::string> preview;
};

struct NodeTree {
  std::string cursor;
  std::optional<std::string> root, inbox, trash;
  std::unordered_map<std::string, Node> nodes;
};

struct NodeAttributes {
  std::string name;                         // "n"
  std::optional<std::string> fingerprint;   // "c"
  std::optional<std::int64_t> modified;     // "t"
  // Other keys; written by encode_attributes, not kept when reading.
  std::vector<std::pair<std::string, json::Value>> other;
};

struct Fingerprint {
  std::string checksum;  // 16 bytes
  std::uint64_t time = 0;
};

struct FileAttributes {
  std::optional<std::string> thumbnail;  // type 0
  std::optional<std::string> preview;    // type 1
};

// One record as a Node; none when the record is skipped. `share_keys` is
// given during a full fetch (it also makes attribute failures skip the record
// instead of failing); events pass none.
Result<std::optional<Node>> node_from_record(const UserSession& session, const FileNode& record,
                                             const ShareKeys* share_keys = nullptr);

Result<NodeAttributes> decrypt_attributes(std::string_view key, std::string blob);
Result<std::string> encode_attributes(const NodeAttributes& attrs, std::string_view key);

std::optional<Fingerprint> decode_fingerprint(std::string_view text);
// The text form of a fingerprint (the n time bytes are the fewest that hold it).
std::string encode_fingerprint(std::string_view checksum, std::uint64_t time);
FileAttributes parse_file_attributes(std::string_view fa);

NodeTree build_tree(std::unordered_map<std::string, Node> nodes, std::string cursor);
// Removes the node and all its descendants, without recursion.
void remove_subtree(NodeTree& tree, const std::string& handle);
const Node* node_by_handle(const NodeTree& tree, const std::string& handle);

}  // namespace vellora::mega
