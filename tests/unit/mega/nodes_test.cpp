// Node records, attribute blobs, fingerprints, "fa" texts and the node tree.
#include "mega/nodes.h"

#include <gtest/gtest.h>

#include "unit/mega/fixtures.h"

namespace vellora::mega {
namespace {

// Exercises the node code without a network: attribute blobs, fingerprints, "fa" texts, records
// turned into nodes, and the tree built from them. The helpers wrap and attrs_text encrypt test
// input with the library's own AES functions, so a record built here opens only if
// node_from_record picks the right key. A file's 32-byte key is wrapped under the master key or a
// share key, and its attributes are encrypted under the folded 16-byte form of that key. The tree
// tests skip encryption and fill Node maps by hand.
const std::string kMaster(16, '\x11');
const std::string kOwn = "me";

struct Session : UserSession {
  Session() {
    user_handle = kOwn;
    master_key = kMaster;
    rsa = *parse_rsa_private_key(*b64_decode(fixtures::kPrivk));
  }
};

// The key is taken by value because ECB encrypts in place and callers use the same key again. Its
// length must be a multiple of 16.
std::string wrap(std::string key, std::string_view under) {
  EXPECT_TRUE(aes_ecb_encrypt(under, key));
  return b64_encode(key);
}

std::string attrs_text(std::string_view json, std::string_view key) {
  std::string blob = "MEGA" + std::string(json);
  // Rounds up to whole AES blocks with zeros. "MEGA" and {"x":1} make 11 bytes, so (11 + 15) / 16
  // * 16 = 16; a length that is already a multiple of 16 gets no padding.
  blob.resize((blob.size() + 15) / 16 * 16, '\0');
  EXPECT_TRUE(aes_cbc_encrypt(key, blob));
  return b64_encode(blob);
}

TEST(MegaAttributes, EncodeAndDecrypt) {
  const std::string key(16, 'k');
  auto blob = encode_attributes({"x", std::nullopt, std::nullopt, {}}, key);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 16u);  // "MEGA" + {"n":"x"} = 13 bytes, padded

  // The non-ASCII letter and the quotes make the name pass through JSON escaping both ways.
  NodeAttributes full{"naïve \"q\"", encode_fingerprint(std::string(16, 'c'), 1700000000), 42, {}};
  auto back = decrypt_attributes(key, *encode_attributes(full, key));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->name, full.name);
  EXPECT_EQ(back->fingerprint, full.fingerprint);
  EXPECT_EQ(back->modified, 42);

  auto plain = [&](std::string text) {
    std::string b = text;
    // CBC takes whole blocks only, so the length is cut down to a multiple of 16 first. The
    // 20-byte "tail" case encrypts 16 bytes and appends the last four as plain text.
    b.resize(b.size() / 16 * 16);
    EXPECT_TRUE(aes_cbc_encrypt(key, b));
    return b + text.substr(b.size());  // an incomplete last block stays as it is
  };
  struct Case {
    std::string_view name;
    // Bytes after a zero do not matter, so "tail" is accepted behind three zeros, while "x" or
    // "xx" directly after the closing brace is refused. The nesting case counts the outer object
    // plus 128 arrays, which makes 129 levels.
    std::string plaintext;
    bool ok;
  } cases[] = {
      {"zeros after the JSON", std::string("MEGA{\"n\":\"a\"}") + std::string(19, '\0'), true},
      {"a space, then zeros", std::string("MEGA{\"n\":\"a\"} ") + std::string(18, '\0'), true},
      {"other keys accepted", std::string("MEGA{\"n\":\"a\",\"x\":[1],\"t\":null,\"c\":null}") + std::string(8, '\0'), true},
      {"incomplete last block, no zero before it", std::string("MEGA{\"n\":\"abcdefghijk\"}xx"), false},
      {"incomplete last block after a zero", std::string("MEGA{\"n\":\"a\"}") + std::string(3, '\0') + "tail", true},
      {"no MEGA prefix", std::string("MEGB{\"n\":\"a\"}") + std::string(3, '\0'), false},
      {"shorter than 4 bytes", std::string("MEG"), false},
      {"missing n", std::string("MEGA{\"c\":\"a\"}") + std::string(3, '\0'), false},
      {"n twice", std::string("MEGA{\"n\":\"a\",\"n\":\"b\"}") + std::string(11, '\0'), false},
      {"text after the JSON", std::string("MEGA{\"n\":\"a\"}x") + std::string(2, '\0'), false},
      {"nesting of 129", "MEGA{\"n\":\"a\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}", false},
  };
  for (const auto& c : cases) {
    auto r = decrypt_attributes(key, plain(c.plaintext));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // A missing prefix, a short text and bad JSON all give the same variant, so a caller cannot
      // tell them apart by it.
      EXPECT_EQ(r.error().variant, Error::Variant::JsonError) << c.name;
    }
  }
}

TEST(MegaFingerprint, Texts) {
  const std::string sum(16, 's');
  struct Case {
    std::string bytes;
    // An empty time means that decoding must fail. The layout is 16 checksum bytes, a length byte,
    // then that many time bytes, lowest first: 02 01 02 gives 0x0201. A length with too few bytes
    // behind it is refused, and so is 9, which exceeds a 64-bit number. Bytes past the stated
    // length are ignored.
    std::optional<std::uint64_t> time;
  } cases[] = {
      {sum, std::nullopt},
      {sum + '\0', 0},
      {sum + '\x02' + "\x01\x02", 0x0201},
      {sum + '\x02' + "\x01", std::nullopt},
      {sum + '\x09' + std::string(9, '\x01'), std::nullopt},
      {sum + '\x01' + "\x05" + "ignored", 5},
  };
  for (const auto& c : cases) {
    auto fp = decode_fingerprint(b64_encode(c.bytes));
    ASSERT_EQ(fp.has_value(), c.time.has_value()) << c.bytes.size();
    if (fp) {
      EXPECT_EQ(fp->time, *c.time);
      EXPECT_EQ(fp->checksum, sum);
    }
  }
  EXPECT_FALSE(decode_fingerprint("not base64!"));
  EXPECT_EQ(decode_fingerprint(encode_fingerprint(sum, 1700000000))->time, 1700000000u);
}

TEST(MegaFileAttributes, Texts) {
  struct Case {
    std::string_view fa;
    // Parts are split at "/", and the number between ":" and "*" selects the kind: 0 is the
    // thumbnail, 1 the preview. The last part of a kind wins, so "1:0*a/2:0*b" gives "b". "00" is
    // not taken as 0, and a part lacking ":" or "*" is passed over without an error.
    std::optional<std::string> thumb, preview;
  } cases[] = {
      {"924:0*thumbH/924:1*prevH", "thumbH", "prevH"},
      {"1:0*a/2:0*b", "b", std::nullopt},
      {"1:00*a/2:1*p", std::nullopt, "p"},
      {"0*a/1:1p", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fa = parse_file_attributes(c.fa);
    EXPECT_EQ(fa.thumbnail, c.thumb) << c.fa;
    EXPECT_EQ(fa.preview, c.preview) << c.fa;
  }
}

TEST(MegaNodes, RecordConversion) {
  Session s;
  const std::string folder_key(16, 'F');
  std::string file_key(32, '\0');
  // Bytes 1 to 32 are all different, so a slice taken from the wrong offset shows up in the nonce
  // and MAC checks below.
  for (int i = 0; i < 32; ++i) file_key[i] = static_cast<char>(i + 1);
  std::string folded = file_key;
  ASSERT_TRUE(fold_key(folded));
  // fold_key changes only the first half and keeps the length, so the second half is cut off to
  // leave the AES key. Here folded[0] is 0x01 ^ 0x11 = 0x10.
  folded.resize(16);

  // A root needs neither readable attributes nor a key: "garbage" and the absent key text are no
  // obstacle. Its name is fixed, and the parent "P" is dropped.
  FileNode root{NodeKind::Root, "garbage", "1:0*th", "R", "P", 100, "u", std::nullopt, {}, {}, 7};
  auto n = node_from_record(s, root);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->name, "Root");
  EXPECT_FALSE((*n)->parent);
  EXPECT_EQ((*n)->size, 7u);
  EXPECT_EQ((*n)->thumbnail, "th");
  EXPECT_EQ((*n)->key, std::string(16, '\0'));

  FileNode kind7 = root;
  kind7.t = NodeKind::Unknown;
  // The result has three outcomes: an error, an empty optional for a skipped record, or a node. An
  // unknown kind is skipped, so the outer value is still present.
  EXPECT_FALSE(*node_from_record(s, kind7));

  const std::string fp = encode_fingerprint(std::string(16, 'c'), 1000);
  FileNode file{NodeKind::File,
                attrs_text(R"({"n":"doc.txt","c":")" + fp + R"(","t":2000})", folded),
                std::nullopt, "F1", "P", 100, "u",
                "other:" + wrap(file_key, std::string(16, 'o')) + "/" + kOwn + ":" + wrap(file_key, kMaster),
                {}, {}, std::nullopt};
  n = node_from_record(s, file);
  ASSERT_TRUE(n && *n) << (n ? "skipped" : n.error().text());
  EXPECT_EQ((*n)->name, "doc.txt");
  EXPECT_EQ((*n)->key, folded);
  // The second half of the unfolded key holds the nonce in bytes 16 to 23 and the MAC in bytes 24
  // to 31.
  EXPECT_EQ((*n)->nonce, file_key.substr(16, 8));
  EXPECT_EQ((*n)->meta_mac, file_key.substr(24, 8));
  EXPECT_EQ((*n)->modified, Time(std::chrono::seconds(2000)));  // "t" wins over the fingerprint
  EXPECT_EQ((*n)->checksum, std::string(16, 'c'));
  EXPECT_EQ((*n)->parent, "P");
  EXPECT_EQ((*n)->size, 0u);

  // Without "t" the fingerprint's time is used.
  FileNode no_t = file;
  no_t.a = attrs_text(R"({"n":"doc.txt","c":")" + fp + R"(","t":null})", folded);
  EXPECT_EQ((*node_from_record(s, no_t))->modified, Time(std::chrono::seconds(1000)));

  // A share key opens the first part during a full fetch only.
  ShareKeys shares{{"other", std::string(16, 'o')}};
  FileNode shared = file;
  shared.k = "other:" + wrap(file_key, std::string(16, 'o'));
  EXPECT_TRUE(*node_from_record(s, shared, &shares));
  // A key that cannot be opened skips the record and is not an error.
  EXPECT_FALSE(*node_from_record(s, shared));

  // Files need 32-byte keys under the master key: 16 bytes are not used.
  FileNode short_key = file;
  short_key.k = kOwn + ":" + wrap(std::string(16, 'x'), kMaster);
  EXPECT_FALSE(*node_from_record(s, short_key));
  FileNode no_k = file;
  no_k.k.reset();
  EXPECT_FALSE(*node_from_record(s, no_k));

  // An RSA-wrapped folder key is the first 16 bytes of the decrypted number
  // (the fixture's challenge decrypts to 01 02 03 ...).
  std::string rsa_key;
  for (int i = 1; i <= 16; ++i) rsa_key += static_cast<char>(i);
  // "anyone" is neither the session's user nor a handle in a share list, yet the RSA-wrapped key
  // is still tried.
  FileNode rsa_folder{NodeKind::Folder, attrs_text(R"({"n":"shared"})", rsa_key), std::nullopt, "D", "", 5,
                      "u", "anyone:" + std::string(fixtures::kCsid), {}, {}, std::nullopt};
  n = node_from_record(s, rsa_folder);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->name, "shared");
  EXPECT_EQ((*n)->key, rsa_key);
  EXPECT_FALSE((*n)->parent);  // "p" empty

  // Bad attributes: an error for events, a skipped record in a full fetch.
  FileNode bad = file;
  bad.a = attrs_text(R"({"x":1})", folded);
  EXPECT_FALSE(node_from_record(s, bad));
  // The file's own key part opens in both calls; passing the share list is what turns the error
  // into a skip.
  EXPECT_FALSE(*node_from_record(s, bad, &shares));
  bad.a = "!!";
  EXPECT_EQ(node_from_record(s, bad).error().variant, Error::Variant::Base64DecodeError);

  // A "ts" beyond any calendar date does not crash the conversion.
  FileNode far = file;
  // Converting this many seconds to a clock with finer ticks would overflow.
  far.ts = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(*node_from_record(s, far));
}

TEST(MegaTree, BuildAndCut) {
  std::unordered_map<std::string, Node> nodes;
  auto add = [&](std::string h, NodeKind k, std::optional<std::string> parent) {
    Node n;
    n.handle = h;
    n.kind = k;
    n.parent = parent;
    nodes[h] = n;
    // Parents must be added before their children. Otherwise this lookup creates an empty entry,
    // and adding the parent later overwrites the child list collected in it.
    if (parent) nodes[*parent].children.push_back(h);
  };
  add("R", NodeKind::Root, std::nullopt);
  add("T", NodeKind::Trash, std::nullopt);
  add("A", NodeKind::Folder, "R");
  add("B", NodeKind::Folder, "A");
  add("C", NodeKind::File, "B");
  add("D", NodeKind::File, "R");
  auto tree = build_tree(std::move(nodes), "cur");
  EXPECT_EQ(tree.root, "R");
  EXPECT_EQ(tree.trash, "T");
  EXPECT_FALSE(tree.inbox);
  EXPECT_EQ(tree.cursor, "cur");

  // An unknown handle leaves the tree as it was.
  remove_subtree(tree, "nope");
  EXPECT_EQ(tree.nodes.size(), 6u);
  remove_subtree(tree, "A");
  // Removing A also takes B and C, so 6 - 3 = 3 nodes stay. A must leave its parent's child list
  // too, or R would keep a handle with no node.
  EXPECT_EQ(tree.nodes.size(), 3u);
  EXPECT_EQ(node_by_handle(tree, "R")->children, std::vector<std::string>{"D"});
  EXPECT_FALSE(node_by_handle(tree, "C"));

  // A chain far deeper than any stack would take in recursion.
  std::unordered_map<std::string, Node> deep;
  constexpr int kDepth = 300000;
  for (int i = 0; i < kDepth; ++i) {
    Node n;
    n.handle = std::to_string(i);
    if (i) n.parent = std::to_string(i - 1);
    if (i + 1 < kDepth) n.children.push_back(std::to_string(i + 1));
    // std::move is only a cast, so n.handle is still intact when it is used as the map key; the
    // assignment empties n afterwards.
    deep[n.handle] = std::move(n);
  }
  auto chain = build_tree(std::move(deep), "");
  remove_subtree(chain, "1");
  // Cutting at "1" removes 299999 nodes and leaves "0" alone.
  EXPECT_EQ(chain.nodes.size(), 1u);
  EXPECT_TRUE(node_by_handle(chain, "0")->children.empty());
}

}  // namespace
}  // namespace vellora::mega
