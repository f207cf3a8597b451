// The MEGA provider's pure pieces: names and paths, the error table, the
// chunk plan, the chunk MAC, the fingerprint and the choice among nodes of
// one name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mega/utils.h"
#include "src/storage/mega/mega.h"
#include "src/storage/mega/transfer.h"
#include "src/storage/mega/tree.h"
#include "support/pattern.h"

namespace vellora::mega {
namespace {

// Compares the provider's offline logic either with literal tables or with slower calculations
// written out in this file. The tables pin exact strings and choices. The MAC and fingerprint
// tests feed the same pattern data in uneven pieces and compare with a direct computation, so a
// result may not depend on how the bytes were cut. The reference MAC takes its chunk sizes from
// ChunkPlan itself, which is why those sizes have a test of their own.
TEST(MegaNames, ValidNamesAndPaths) {
  // The NUL row needs the constructor with a length: a plain literal would end at the NUL and test
  // the valid name "a" instead.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"a", true}, {"a b.txt", true}, {"...", true}, {"", false}, {".", false}, {"..", false},
               {"a/b", false}, {"a\\b", false}, {std::string("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(valid_name(c.name), c.valid) << c.name;
  // Runs of slashes yield no empty segments: six slashes here leave two names.
  EXPECT_EQ(split_path("//a///b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(path_segments({"Work", "2024"}, "/docs/"), (std::vector<std::string>{"Work", "2024", "docs"}));
  // An empty path and one of slashes only both print as "/", so the sentence never starts with a
  // blank; "/Docs/x" stands as given.
  EXPECT_EQ(not_found("").fmt(), "MEGA API error (status 404): / not found");
  EXPECT_EQ(not_found("//").fmt(), "MEGA API error (status 404): / not found");
  EXPECT_EQ(not_found("/Docs/x").fmt(), "MEGA API error (status 404): /Docs/x not found");
}

TEST(MegaErrors, LibraryErrorsMapToTheApplicationsSentences) {
  // Codes with a sentence of their own also get a fitting HTTP status. Failed and Unknown keep the
  // library's text under status 502, with the numeric code in it. The MAC mismatch and the I/O
  // error print without a status.
  struct Case {
    Error in;
    std::string text;
  } cases[] = {
      {Error::api(ErrorCode::Again), "MEGA API error (status 503): MEGA is busy; try again in a moment"},
      {Error::api(ErrorCode::TooManyConnections), "MEGA API error (status 503): MEGA is busy; try again in a moment"},
      {Error::api(ErrorCode::NotFound), "MEGA API error (status 404): not found"},
      {Error::api(ErrorCode::Access), "MEGA API error (status 403): access denied"},
      {Error::api(ErrorCode::Exists), "MEGA API error (status 409): already exists"},
      {Error::api(ErrorCode::BadSession), "MEGA API error (status 401): the session has expired; sign in again"},
      {Error::api(ErrorCode::Blocked), "MEGA API error (status 403): MEGA has blocked this account"},
      {Error::api(ErrorCode::GoingOverQuota), "MEGA API error (status 507): the account is out of storage space"},
      {Error::api(ErrorCode::PaywallQuota), "MEGA API error (status 402): the account needs attention on mega.nz"},
      {Error::api(ErrorCode::Failed), "MEGA API error (status 502): failed permanently (code -5)"},
      {Error::api(ErrorCode::Unknown), "MEGA API error (status 502): unknown error (code 1)"},
      {Error::of(Error::Variant::CondensedMacMismatch), "MEGA: the downloaded file failed its integrity check"},
      {Error::of(Error::Variant::MaxRetriesReached), "HTTP error: MEGA did not answer (gave up after several tries)"},
      {Error::of(Error::Variant::IoError, "disk full"), "MEGA: disk full"},
      {Error::of(Error::Variant::MissingUserSession),
       "MEGA API error (status 502): missing user session (consider logging in first)"},
      {Error::of(Error::Variant::Base64DecodeError, "bad"), "MEGA API error (status 502): base64 encode error: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_error(c.in).fmt(), c.text) << c.in.text();
  // Equal text does not prove an equal form, so the form is checked apart from the table.
  EXPECT_TRUE(map_error(Error::api(ErrorCode::Again)).form == vellora::Error::Form::Api);
  EXPECT_EQ(map_error(Error::http("refused")).form, vellora::Error::Form::Http);
  // A text that already starts with the prefix prints it once, not twice.
  EXPECT_EQ(map_error(Error::http("HTTP error: refused")).fmt(), "HTTP error: refused");
}

TEST(MegaTransfer, ChunkPlanGrowsTo1MiB) {
  std::vector<std::size_t> sizes;
  ChunkPlan plan;
  // advance() runs after each push, so the first entry is the initial size. Each step adds 128 KiB
  // until the eighth chunk reaches 1024 KiB, where the size stays; the first eight chunks together
  // cover 4608 KiB.
  for (int i = 0; i < 10; ++i, plan.advance()) sizes.push_back(plan.size / 1024);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{128, 256, 384, 512, 640, 768, 896, 1024, 1024, 1024}));
}

// The MAC block by block, as written down: CBC from nonce || nonce per chunk.
std::string naive_mac(const std::string& key, const std::string& nonce, const std::string& data) {
  // With empty data the loop never runs, and folding these zeros gives eight zero bytes.
  std::string file_mac(16, '\0');
  std::size_t at = 0;
  for (ChunkPlan plan; at < data.size(); plan.advance()) {
    std::string chunk = data.substr(at, plan.size);
    // Advance before the padding below, or the zeros would be counted as file data.
    at += chunk.size();
    // Round up to whole 16-byte blocks: 5 bytes become (5 + 15) / 16 * 16 = 16, while a full chunk
    // keeps its length.
    chunk.resize((chunk.size() + 15) / 16 * 16, '\0');
    // The 8-byte nonce doubled fills one block. Starting afresh from it makes a chunk's MAC
    // independent of the chunks before it.
    std::string c = nonce + nonce;
    for (std::size_t i = 0; i < chunk.size(); i += 16) {
      // XOR first, then encrypt in place: c is always the previous cipher block, and after the
      // last block it is the chunk's MAC.
      for (int j = 0; j < 16; ++j) c[j] ^= chunk[i + j];
      (void)aes_ecb_encrypt(key, c);
    }
    // The chunk MACs are chained the same way from a zero block, so their order matters.
    for (int j = 0; j < 16; ++j) file_mac[j] ^= c[j];
    (void)aes_ecb_encrypt(key, file_mac);
  }
  std::string out(8, '\0');
  // Fold 16 bytes to 8: the first four are word 0 XOR word 1, the last four word 2 XOR word 3.
  // Byte 4, for example, is file_mac[8] ^ file_mac[12].
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(file_mac[i] ^ file_mac[4 + i]);
    out[4 + i] = static_cast<char>(file_mac[8 + i] ^ file_mac[12 + i]);
  }
  return out;
}

// Returns at most piece bytes a call, however much room the caller offers, to imitate short reads.
// A count of 0 marks the end.
class StringReader final : public ByteReader {
 public:
  StringReader(std::string s, std::size_t piece) : s_(std::move(s)), piece_(piece) {}
  Result<std::size_t> read(char* buf, std::size_t max) override {
    // at_ never passes the end, so the subtraction cannot wrap.
    const std::size_t n = std::min({max, piece_, s_.size() - at_});
    std::memcpy(buf, s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t piece_, at_ = 0;
};

TEST(MegaTransfer, StreamedMacMatchesTheBlockwiseDefinition) {
  const std::string key = test::pattern(16, 1), nonce = test::pattern(8, 2);
  // No data, a padded block, exactly the first chunk, one byte into the second, and 3 MiB, which
  // ends inside the seventh chunk (2688 to 3584 KiB).
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{131072}, std::size_t{131073},
                           std::size_t{3} << 20}) {
    const std::string data = test::pattern(size, 3);
    // 7777 is 16 * 486 + 1, so reads end in the middle of blocks and straddle chunk borders.
    StringReader reader(data, 7777);
    auto mac = stream_mac(key, nonce, reader);
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, naive_mac(key, nonce, data)) << size;
  }
  StringReader empty("", 1);
  EXPECT_EQ(*stream_mac(key, nonce, empty), std::string(8, '\0'));
}

// Most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The total size goes in up front and each piece comes with its absolute offset, in ascending
// order. crc_part() is read only after everything was fed.
std::string fingerprint_in_pieces(const std::string& data, std::size_t piece) {
  Fingerprinter fp(data.size());
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::size_t n = std::min(piece, data.size() - at);
    fp.feed(at, reinterpret_cast<const unsigned char*>(data.data() + at), n);
  }
  EXPECT_TRUE(fp.complete());
  return fp.crc_part();
}

TEST(MegaTransfer, FingerprintOfSmallQuarteredAndSampledFiles) {
  // Up to 16 bytes the checksum part is the data itself, filled up with zeros.
  const std::string sixteen = test::pattern(16, 4);
  EXPECT_EQ(fingerprint_in_pieces(sixteen, 3), sixteen);
  EXPECT_EQ(fingerprint_in_pieces("abc", 1), std::string("abc") + std::string(13, '\0'));
  // Quarters start at 17 * i / 4, rounded down: 0, 4, 8 and 12. The last one runs to the end and
  // so takes 5 bytes.
  const std::string seventeen = test::pattern(17, 5);
  EXPECT_EQ(fingerprint_in_pieces(seventeen, 5),
            be32(crc32(seventeen.substr(0, 4))) + be32(crc32(seventeen.substr(4, 4))) +
                be32(crc32(seventeen.substr(8, 4))) + be32(crc32(seventeen.substr(12, 5))));
  // Four CRCs over 32 samples of 64 bytes read 8192 bytes, so 8193 is the first size the samples
  // cannot cover.
  for (std::size_t size : {std::size_t{8193}, std::size_t{1} << 20}) {
    const std::string data = test::pattern(size, 6);
    std::string expected;
    for (std::uint64_t i = 0; i < 4; ++i) {
      std::uint32_t c = 0;
      // The 128 samples are spread from offset 0 to size - 64, so the last ends exactly at the end
      // of the file. For 8193, sample 1 starts at 8129 / 127 = 64 and sample 127 at 8129, which
      // skips only byte 8128. Passing c back in continues one CRC over all 32 samples.
      for (std::uint64_t j = 0; j < 32; ++j) c = crc32(data.substr((size - 64) * (32 * i + j) / 127, 64), c);
      expected += be32(c);
    }
    // 1000 is no multiple of 64, so samples get cut between feeds; 131072 takes the smaller file
    // in one feed.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{131072}})
      EXPECT_EQ(fingerprint_in_pieces(data, piece), expected) << size << "/" << piece;
  }
  // 100 bytes were announced and one arrived: a stream that ends early must not count as complete.
  Fingerprinter short_stream(100);
  short_stream.feed(0, reinterpret_cast<const unsigned char*>("x"), 1);
  EXPECT_FALSE(short_stream.complete());
}

TEST(MegaTransfer, FingerprintTextCarriesTheTimeLeastSignificantFirst) {
  auto bytes = b64_decode(fingerprint_text(std::string(16, 'c'), 1700000000));
  ASSERT_TRUE(bytes);
  // After the 16 checksum bytes come a length byte and the time. 1700000000 is 0x6553F100, so its
  // lowest byte, 00, comes first; the explicit length 5 keeps that NUL in the expected string.
  EXPECT_EQ(bytes->substr(16), std::string("\x04\x00\xF1\x53\x65", 5));
  // Time 0 needs no bytes, which leaves the length byte 0 alone. A negative time is written the
  // same way.
  EXPECT_EQ(b64_decode(fingerprint_text(std::string(16, 'c'), 0))->substr(16), std::string(1, '\0'));
  EXPECT_EQ(b64_decode(fingerprint_text(std::string(16, 'c'), -5))->substr(16), std::string(1, '\0'));
}

TEST(MegaTree, PreferredNodeAmongSameNames) {
  auto node = [](std::string handle, std::int64_t created, std::optional<std::int64_t> modified) {
    Node n;
    n.handle = std::move(handle);
    n.created = Time(std::chrono::seconds(created));
    if (modified) n.modified = Time(std::chrono::seconds(*modified));
    return n;
  };
  // want is an index into nodes. When times tie, the greater handle wins ("bb" over "b"); when
  // handles tie too, the later entry wins, so the choice is always determined.
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    std::size_t want;
  } cases[] = {
      {"later modification", {node("b", 0, 20), node("a", 0, 30)}, 1},
      {"modification over creation", {node("b", 50, std::nullopt), node("a", 0, 60)}, 1},
      {"equal times: greater handle", {node("bb", 0, 5), node("b", 0, 5)}, 0},
      {"equal handles: the later", {node("x", 0, 5), node("x", 0, 5)}, 1},
  };
  for (const auto& c : cases) {
    // Comparing addresses, not contents, tells the two identical nodes of the last row apart. The
    // pointers stay valid because c.nodes does not change.
    std::vector<const Node*> ptrs;
    for (const auto& n : c.nodes) ptrs.push_back(&n);
    EXPECT_EQ(preferred(ptrs), ptrs[c.want]) << c.what;
  }
}

}  // namespace
}  // namespace vellora::mega
