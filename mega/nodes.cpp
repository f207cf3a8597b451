/*
 * Decrypts node records into Nodes, converts attribute blobs and fingerprints between packed and
 * plain form, and maintains the node tree. node_from_record is the main path: it looks for a
 * usable key among the parts of r.k, folds a file key to 16 bytes, decrypts the attributes with it
 * and fills in name, times and checksum. Its result is a node, an empty optional for a skipped
 * record, or an error. The tree functions link nodes by handle, with children listed in the parent
 * and the parent named in the child.
 */
#include "mega/nodes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

namespace vellora::mega {

namespace {

// Times beyond about 262000 years either side of 1970 have no calendar date.
constexpr std::int64_t kCalendarLimit = 262000LL * 366 * 86400;

// A time out of range gives no time here, while clamped_time moves it to the nearest limit;
// modified may be empty, created may not.
std::optional<Time> calendar_time(std::int64_t secs) {
  if (secs > kCalendarLimit || secs < -kCalendarLimit) return std::nullopt;
  return Time(std::chrono::seconds(secs));
}

Time clamped_time(std::int64_t secs) {
  return Time(std::chrono::seconds(std::clamp(secs, -kCalendarLimit, kCalendarLimit)));
}

// The key of one part of "k" ("handle:key"), or none.
std::optional<std::string> key_of_part(const UserSession& s, std::string_view part, bool file,
                                       const ShareKeys* share_keys) {
  const auto colon = part.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view handle = part.substr(0, colon);
  const std::string_view text = part.substr(colon + 1);
  const std::size_t want = file ? 32 : 16;
  // The length tells the wrapping apart: 32 bytes take 43 base64 characters, so a longer text is
  // no AES-wrapped key. The handle is not compared in this branch.
  if (text.size() > 43) {  // wrapped with the account's RSA key
    auto bytes = b64_decode(text);
    if (!bytes) return std::nullopt;
    std::size_t pos = 0;
    auto c = read_mpi(*bytes, pos);
    if (!c) return std::nullopt;
    std::string m = rsa_decrypt(s.rsa, *c);
    // A failed rsa_decrypt gives one zero byte, so the key comes out too short and
    // node_from_record's size check turns it down.
    std::string key = m.substr(0, want);
    OPENSSL_cleanse(m.data(), m.size());
    return key;
  }
  auto key = b64_decode(text);
  if (!key || key->size() != want) return std::nullopt;
  if (handle == s.user_handle) {
    if (!aes_ecb_decrypt(s.master_key, *key)) return std::nullopt;
    return std::move(*key);
  }
  // A part under another user's or share's handle needs a share key stored for that handle;
  // without share_keys it yields nothing.
  if (share_keys) {
    if (auto it = share_keys->find(std::string(handle)); it != share_keys->end()) {
      if (!aes_ecb_decrypt(it->second, *key)) return std::nullopt;
      return std::move(*key);
    }
  }
  return std::nullopt;
}

Error attr_error(std::string why) { return Error::json(std::move(why)); }

}  // namespace

UserSession::~UserSession() {
  for (std::string* s : {&sid, &master_key}) {
    // Wipes the whole capacity, so that bytes left past the current size go too. rsa clears itself
    // in its own destructor.
    OPENSSL_cleanse(s->data(), s->capacity());
    s->clear();
  }
}

Result<std::optional<Node>> node_from_record(const UserSession& session, const FileNode& r,
                                             const ShareKeys* share_keys) {
  FileAttributes fa = r.fa ? parse_file_attributes(*r.fa) : FileAttributes{};
  Node node;
  node.handle = r.h;
  node.user = r.u;
  node.kind = r.t;
  node.size = r.s.value_or(0);
  node.created = clamped_time(r.ts);
  node.thumbnail = std::move(fa.thumbnail);
  node.preview = std::move(fa.preview);
  switch (r.t) {
    case NodeKind::Root: node.name = "Root"; return node;
    case NodeKind::Inbox: node.name = "Inbox"; return node;
    case NodeKind::Trash: node.name = "Trash"; return node;
    case NodeKind::File:
    case NodeKind::Folder: break;
    default: return std::optional<Node>();
  }
  if (!r.k) return std::optional<Node>();
  const bool file = r.t == NodeKind::File;

  std::optional<std::string> key;
  std::string_view parts(*r.k);
  // Tries the parts of "handle:key/handle:key" from left to right until one gives a key of a
  // fitting size. A part that fails is passed over and not reported.
  while (!key) {
    const auto slash = parts.find('/');
    const std::string_view part = parts.substr(0, slash);
    if (auto k = key_of_part(session, part, file, share_keys)) {
      const bool fits = file ? (k->size() >= 24 && k->size() <= 32) : k->size() == 16;
      if (fits) key = std::move(k);
    }
    if (slash == std::string_view::npos) break;
    parts.remove_prefix(slash + 1);
  }
  if (!key) return std::optional<Node>();
  if (file) {
    // Nonce and MAC are copied before the resize drops the bytes from 16 on; a 24-byte key has a
    // nonce but no meta_mac. fold_key cannot fail here, because the size was checked to be at
    // least 24.
    node.nonce = key->substr(16, 8);
    if (key->size() == 32) node.meta_mac = key->substr(24, 8);
    (void)fold_key(*key);
    key->resize(16);
  }
  node.key = std::move(*key);

  auto fail_or_skip = [&](Error e) -> Result<std::optional<Node>> {
    if (share_keys) return std::optional<Node>();  // a full fetch skips the record
    return std::unexpected(std::move(e));
  };
  auto blob = b64_decode(r.a);
  if (!blob) return fail_or_skip(blob.error());
  auto attrs = decrypt_attributes(node.key, std::move(*blob));
  if (!attrs) return fail_or_skip(attrs.error());

  std::optional<Fingerprint> fp;
  if (attrs->fingerprint) fp = decode_fingerprint(*attrs->fingerprint);
  if (fp) node.checksum = fp->checksum;
  // An explicit "t" wins over the fingerprint's time, even if it is out of calendar range and
  // leaves modified empty. A fingerprint time above the int64 maximum is passed over, since the
  // cast would not keep its value.
  if (attrs->modified) {
    node.modified = calendar_time(*attrs->modified);
  } else if (fp && fp->time <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    node.modified = calendar_time(static_cast<std::int64_t>(fp->time));
  }
  node.name = std::move(attrs->name);
  if (!r.p.empty()) node.parent = r.p;
  return node;
}

Result<NodeAttributes> decrypt_attributes(std::string_view key, std::string blob) {
  if (auto ok = aes_cbc_decrypt(key, blob); !ok) return std::unexpected(ok.error());
  if (blob.size() < 4 || blob.compare(0, 4, "MEGA") != 0)
    return std::unexpected(attr_error("the attributes do not begin with MEGA"));
  std::string_view text(blob);
  text.remove_prefix(4);
  // Cuts off the zero padding added by encode_attributes. When the JSON fills the last block
  // exactly there is no zero byte and the whole text stays.
  text = text.substr(0, text.find('\0'));
  auto v = json::parse(text, 128);
  if (!v) return std::unexpected(v.error());
  if (v->type != json::Value::Type::Object)
    return std::unexpected(attr_error("invalid type: " + std::string(v->type_name()) + ", expected struct NodeAttributes"));
  NodeAttributes out;
  bool seen_n = false, seen_c = false, seen_t = false;
  for (const auto& [k, value] : v->members) {
    if (k != "n" && k != "c" && k != "t") continue;
    bool& seen = k == "n" ? seen_n : k == "c" ? seen_c : seen_t;
    if (seen) return std::unexpected(attr_error("duplicate field `" + k + "`"));
    // Set before the value is looked at, so a null "c" followed by a second "c" is still a
    // duplicate.
    seen = true;
    if (k == "n") {
      if (value.type != json::Value::Type::String)
        return std::unexpected(attr_error("invalid type: " + std::string(value.type_name()) + ", expected a string"));
      out.name = value.string;
    } else if (k == "c") {
      if (value.is_null()) continue;
      if (value.type != json::Value::Type::String)
        return std::unexpected(attr_error("invalid type: " + std::string(value.type_name()) + ", expected a string"));
      out.fingerprint = value.string;
    } else {
      if (value.is_null()) continue;
      // Accepts integers that fit int64: -5 arrives as Int and 5 as Uint, while a Uint of 2^63 or
      // more and a float such as 5.0 are refused.
      if (value.type == json::Value::Type::Int) {
        out.modified = value.int_value;
      } else if (value.type == json::Value::Type::Uint &&
                 value.uint_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.modified = static_cast<std::int64_t>(value.uint_value);
      } else {
        return std::unexpected(attr_error("invalid type: " + std::string(value.type_name()) + ", expected i64"));
      }
    }
  }
  if (!seen_n) return std::unexpected(attr_error("missing field `n`"));
  return out;
}

Result<std::string> encode_attributes(const NodeAttributes& attrs, std::string_view key) {
  std::string blob = "MEGA{\"n\":";
  json::write_string(blob, attrs.name);
  if (attrs.fingerprint) {
    blob += ",\"c\":";
    json::write_string(blob, *attrs.fingerprint);
  }
  if (attrs.modified) blob += ",\"t\":" + std::to_string(*attrs.modified);
  for (const auto& [k, v] : attrs.other) {
    // These keys belong to the fields above; writing one twice would make decrypt_attributes fail
    // with a duplicate field.
    if (k == "n" || k == "c" || k == "t") continue;
    blob += ',';
    json::write_string(blob, k);
    blob += ':';
    blob += json::dump(v);
  }
  blob += '}';
  // Pads with zero bytes to whole AES blocks: 33 bytes become 48, 32 stay 32. aes_cbc_encrypt
  // leaves a partial last block as it is, so without this step the end of the text would stay
  // unencrypted.
  blob.resize((blob.size() + 15) / 16 * 16, '\0');
  if (auto ok = aes_cbc_encrypt(key, blob); !ok) return std::unexpected(ok.error());
  return blob;
}

// Reads 16 checksum bytes, a count n, then n time bytes, lowest first: n = 2 with 0x10 0x27 gives
// 0x2710 = 10000. More than 8 time bytes would not fit 64 bits and are refused; bytes after the
// time are ignored.
std::optional<Fingerprint> decode_fingerprint(std::string_view text) {
  auto bytes = b64_decode(text);
  if (!bytes || bytes->size() < 17) return std::nullopt;
  const std::size_t n = static_cast<unsigned char>((*bytes)[16]);
  if (n > 8 || bytes->size() - 17 < n) return std::nullopt;
  Fingerprint fp{bytes->substr(0, 16), 0};
  for (std::size_t i = 0; i < n; ++i)
    fp.time |= std::uint64_t(static_cast<unsigned char>((*bytes)[17 + i])) << (8 * i);
  return fp;
}

std::string encode_fingerprint(std::string_view checksum, std::uint64_t time) {
  std::string out(checksum.substr(0, 16));
  out.resize(16, '\0');
  std::string t;
  // Time 0 adds no bytes, so the text then holds the checksum and a count of 0.
  for (std::uint64_t v = time; v; v >>= 8) t += static_cast<char>(v & 0xFF);
  out += static_cast<char>(t.size());
  out += t;
  return b64_encode(out);
}

// Splits entries at slash, colon and star: "5:1*abc" has type 1, so abc becomes the preview.
// Entries without a colon or a star are passed over, and the last entry of a type wins.
FileAttributes parse_file_attributes(std::string_view fa) {
  FileAttributes out;
  while (true) {
    const auto slash = fa.find('/');
    const std::string_view entry = fa.substr(0, slash);
    const auto colon = entry.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view rest = entry.substr(colon + 1);
      const auto star = rest.find('*');
      if (star != std::string_view::npos) {
        const std::string_view type = rest.substr(0, star);
        if (type == "0") out.thumbnail = std::string(rest.substr(star + 1));
        if (type == "1") out.preview = std::string(rest.substr(star + 1));
      }
    }
    if (slash == std::string_view::npos) break;
    fa.remove_prefix(slash + 1);
  }
  return out;
}

NodeTree build_tree(std::unordered_map<std::string, Node> nodes, std::string cursor) {
  NodeTree tree;
  tree.cursor = std::move(cursor);
  // The special handles are collected before the map is moved into the tree; children lists are
  // kept as given.
  for (const auto& [handle, node] : nodes) {
    if (node.kind == NodeKind::Root) tree.root = handle;
    if (node.kind == NodeKind::Inbox) tree.inbox = handle;
    if (node.kind == NodeKind::Trash) tree.trash = handle;
  }
  tree.nodes = std::move(nodes);
  return tree;
}

void remove_subtree(NodeTree& tree, const std::string& handle) {
  auto it = tree.nodes.find(handle);
  if (it == tree.nodes.end()) return;
  // Unlink the top node from its parent first, then free the branch with an
  // explicit work list, so that a deep tree does not exhaust the stack.
  if (it->second.parent) {
    // The test against it leaves out a node that names itself as its parent, whose child list goes
    // with the branch anyway.
    if (auto p = tree.nodes.find(*it->second.parent); p != tree.nodes.end() && p != it) {
      auto& kids = p->second.children;
      if (auto k = std::find(kids.begin(), kids.end(), handle); k != kids.end()) kids.erase(k);
    }
  }
  std::vector<std::string> pending{handle};
  while (!pending.empty()) {
    std::string h = std::move(pending.back());
    pending.pop_back();
    auto n = tree.nodes.find(h);
    // A handle that is already gone is skipped, so repeated children or a loop in the links still
    // let the work list run empty.
    if (n == tree.nodes.end()) continue;
    for (auto& child : n->second.children) pending.push_back(std::move(child));
    tree.nodes.erase(n);
  }
}

// A rehash does not move map elements, so the pointer holds until that node is erased or the tree
// goes away.
const Node* node_by_handle(const NodeTree& tree, const std::string& handle) {
  auto it = tree.nodes.find(handle);
  return it == tree.nodes.end() ? nullptr : &it->second;
}

}  // namespace vellora::mega
