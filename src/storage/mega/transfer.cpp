/*
 * Moves file contents between MEGA and local files, encrypting or decrypting on the way. Bytes are
 * processed in the chunks of ChunkPlan, because the MAC depends on where chunks begin and end.
 * fetch and download share fetch_capped, which finds the node and streams it through read_node
 * into a sink; read goes by way of a temporary file. upload streams the file, creates its node and
 * only then deletes the files it replaces; write uploads from a temporary file. Transfers run
 * inside with_login and may run twice, so each attempt sets up its own file and cipher state.
 */
#include "src/storage/mega/transfer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <optional>

#include "src/base/text.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"
#include "src/storage/download_sink.h"
#include "src/storage/http_helpers.h"
#include "src/storage/mega/operations.h"
#include "src/storage/mega/tree.h"
#include "src/storage/paths.h"
#include "src/storage/temp_files.h"

namespace vellora::mega {

namespace {

// Makes a context that the caller must free. OpenSSL takes no key length here and reads 16 bytes
// from key.data(), so the view must hold that many. Padding is off because the callers pad by
// themselves or use CTR, which needs none.
EVP_CIPHER_CTX* cipher(const EVP_CIPHER* type, std::string_view key, const unsigned char* iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, type, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
    std::abort();  // only an allocation failure gets here: the key is always 16 bytes
  return ctx;
}
EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// The length is narrowed to int, which is enough because callers pass at most one chunk of 1 MiB.
// Output may be written over the input.
void update(void* ctx, unsigned char* out, const unsigned char* in, std::size_t len) {
  int n = 0;
  if (len && EVP_EncryptUpdate(as_ctx(ctx), out, &n, in, static_cast<int>(len)) != 1) std::abort();
}

Error io_error(std::string text) { return Error::of(Error::Variant::IoError, std::move(text)); }

// Reads until `want` bytes or the end; answers how many came.
template <class ReadFn>
Result<std::size_t> fill(unsigned char* buf, std::size_t want, ReadFn&& read) {
  std::size_t got = 0;
  // Short reads are joined until the chunk is full. Otherwise the chunk boundaries, and with them
  // the MAC, would depend on how the source happens to deliver its bytes.
  while (got < want) {
    auto n = read(buf + got, want - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// One read, repeated only when a signal interrupted it; 0 means the end of the file.
Result<std::size_t> read_fd(int fd, unsigned char* buf, std::size_t max) {
  for (;;) {
    ssize_t n = ::read(fd, buf, max);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(std::strerror(errno)));
    return static_cast<std::size_t>(n);
  }
}

// nonce || the block's number, big-endian.
std::string counter_at(std::string_view nonce, std::uint64_t block) {
  std::string iv(nonce.substr(0, 8));
  // Appends the eight counter bytes, highest first: block 258 gives six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) iv += static_cast<char>((block >> shift) & 0xFF);
  return iv;
}

}  // namespace

// ---- ciphers ----

Ctr::Ctr(std::string_view key, std::string_view nonce, std::uint64_t block) {
  const std::string iv = counter_at(nonce, block);
  ctx_ = cipher(EVP_aes_128_ctr(), key, reinterpret_cast<const unsigned char*>(iv.data()));
}
Ctr::~Ctr() { EVP_CIPHER_CTX_free(as_ctx(ctx_)); }
void Ctr::apply(unsigned char* buf, std::size_t len) { update(ctx_, buf, buf, len); }

// The CBC context computes each chunk's MAC and the ECB context folds it into the file MAC. Both
// keep their key for the object's life.
ChunkMac::ChunkMac(std::string_view key, std::string_view nonce) {
  std::memcpy(iv_.data(), nonce.data(), 8);
  std::memcpy(iv_.data() + 8, nonce.data(), 8);
  cbc_ = cipher(EVP_aes_128_cbc(), key, iv_.data());
  ecb_ = cipher(EVP_aes_128_ecb(), key, nullptr);
}
ChunkMac::~ChunkMac() {
  EVP_CIPHER_CTX_free(as_ctx(cbc_));
  EVP_CIPHER_CTX_free(as_ctx(ecb_));
}

// Encrypts the padded chunk with CBC, XORs the last cipher block into the file MAC and encrypts
// that MAC. The order of chunks therefore matters. Restarting the CBC context with a null cipher
// and key keeps both and resets only the IV.
void ChunkMac::add_chunk(unsigned char* buf, std::size_t len, unsigned char* scratch) {
  if (len == 0) return;
  // Rounds up to whole blocks: 20 bytes become 32, and the 12 bytes behind the data are zeroed.
  // The caller's buffer needs that spare room.
  const std::size_t padded = (len + 15) / 16 * 16;
  std::memset(buf + len, 0, padded - len);
  // A fresh chain per chunk, from nonce || nonce.
  if (EVP_EncryptInit_ex(as_ctx(cbc_), nullptr, nullptr, nullptr, iv_.data()) != 1) std::abort();
  update(cbc_, scratch, buf, padded);
  // Only the last cipher block counts, since CBC chaining makes it depend on the whole chunk.
  for (int i = 0; i < 16; ++i) file_mac_[i] ^= scratch[padded - 16 + i];
  update(ecb_, file_mac_.data(), file_mac_.data(), 16);
}

// Leaves the state as it is. With no chunk added the result is eight zero bytes, which is what an
// empty upload records.
std::string ChunkMac::condensed() const {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(file_mac_[i] ^ file_mac_[4 + i]);
    out[4 + i] = static_cast<char>(file_mac_[8 + i] ^ file_mac_[12 + i]);
  }
  return out;
}

Result<std::string> stream_mac(std::string_view key, std::string_view nonce, ByteReader& reader) {
  ChunkMac mac(key, nonce);
  std::vector<unsigned char> buf(kMaxChunk + 16), scratch(kMaxChunk + 16);
  // A short last chunk is still added; the next fill then gets 0 bytes and ends the loop.
  for (ChunkPlan plan;; plan.advance()) {
    auto got = fill(buf.data(), plan.size, [&](unsigned char* p, std::size_t n) {
      return reader.read(reinterpret_cast<char*>(p), n);
    });
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    mac.add_chunk(buf.data(), *got, scratch.data());
  }
  return mac.condensed();
}

// ---- fingerprint ----

Fingerprinter::Fingerprinter(std::uint64_t size) : size_(size) {
  // Up to 16 bytes there are no ranges: the bytes themselves become the CRC part.
  if (size <= 16) return;
  if (size <= 8192) {
    // Four adjoining quarters cover the whole file, one per CRC. A size of 17 gives 0-4, 4-8, 8-12
    // and 12-17.
    for (int i = 0; i < 4; ++i) ranges_.push_back({i, size * i / 4, size * (i + 1) / 4});
    return;
  }
  for (std::uint64_t s = 0; s < 128; ++s) {
    // Spreads 128 samples of 64 bytes evenly, from offset 0 for s = 0 to size - 64 for s = 127,
    // with 32 consecutive samples for each CRC. Sizes here are above 8192, so the starts lie at
    // least 64 bytes apart: for 8193 the second sample begins at 64, and samples never overlap.
    const std::uint64_t at = (size - 64) * s / 127;
    ranges_.push_back({static_cast<int>(s / 32), at, at + 64});
  }
}

// Pieces must come in order and without gaps, because next_ only moves forward and a CRC is
// continued from its last value. Pieces may be cut anywhere. For the range 25-50, a piece 0-30
// adds bytes 25 to 29 and leaves the range open; the piece from 30 on completes it.
void Fingerprinter::feed(std::uint64_t offset, const unsigned char* data, std::size_t len) {
  if (size_ <= 16) {
    if (offset < 16) small_.append(reinterpret_cast<const char*>(data), std::min<std::uint64_t>(len, 16 - offset));
    return;
  }
  const std::uint64_t end = offset + len;
  while (next_ < ranges_.size()) {
    const Range& r = ranges_[next_];
    const std::uint64_t lo = std::max(r.begin, offset), hi = std::min(r.end, end);
    if (r.begin >= end) break;
    if (lo < hi)
      crc_[r.crc] = crc32(std::string_view(reinterpret_cast<const char*>(data + (lo - offset)), hi - lo), crc_[r.crc]);
    // The range goes on in the next piece, so next_ stays on it.
    if (hi < r.end) break;
    ++next_;
  }
}

// Tells whether each byte the fingerprint needs was fed. An empty file is complete from the start.
bool Fingerprinter::complete() const {
  return size_ <= 16 ? small_.size() == size_ : next_ == ranges_.size();
}

// Small files give their bytes padded with zeros to 16; larger ones give the four CRCs, each with
// its high byte first.
std::string Fingerprinter::crc_part() const {
  if (size_ <= 16) {
    std::string out = small_;
    out.resize(16, '\0');
    return out;
  }
  std::string out;
  for (std::uint32_t c : crc_)
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((c >> shift) & 0xFF);
  return out;
}

std::string fingerprint_text(std::string_view crc_part, std::int64_t unix_seconds) {
  return encode_fingerprint(crc_part, unix_seconds > 0 ? static_cast<std::uint64_t>(unix_seconds) : 0);
}

// ---- downloads ----

namespace {

// What read_node needs of a node, copied so that the tree can be released before the long
// transfer.
struct FileNodeCopy {
  std::string handle;
  std::uint64_t size = 0;
  std::string key;
  std::optional<std::string> nonce, meta_mac;
};

// Bytes as they are decrypted; answers false once no more are wanted.
using Hand = std::function<AppResult<bool>(std::string_view plain)>;

// The node's plaintext from `from` (a multiple of 16) to `end`, each piece
// handed on as it arrives and is decrypted. The MAC covers the whole file in
// its chunk plan, so only a whole read can be checked: it holds the last
// chunk back until the MAC is verified, and a corrupted file never reaches
// its end. A range is decrypted from its block and taken as it comes.
Outcome<void> read_node(const Client& client, const FileNodeCopy& node, std::uint64_t from,
                        std::uint64_t end, const Hand& hand) {
  // A range that happens to span the whole file counts as whole too, and is then checked against
  // the MAC.
  const bool whole = from == 0 && end == node.size;
  if (!node.nonce || (whole && !node.meta_mac))
    return std::unexpected(Error::of(Error::Variant::Other, "the file carries no MAC to check it against"));
  cmd::Download g;
  g.g = 1;
  g.ssl = 2;
  g.n = node.handle;
  auto answer = send_one<DownloadResponse>(client, std::move(g));
  if (!answer) return std::unexpected(answer.error());
  if (answer->g.find("://") == std::string::npos)
    return std::unexpected(Error::of(Error::Variant::UrlParseError, "relative URL without a base"));
  // The transfer URL takes an inclusive byte range as its last segment.
  const std::string url = answer->g + "/" + std::to_string(from) + "-" + std::to_string(end - 1);
  auto body = client.http->get(url, {});
  if (!body) return std::unexpected(body.error());

  // The counter starts at the block where the read begins: from = 96 starts at block 6. Any offset
  // that is no multiple of 16 would shift the keystream against the data.
  Ctr ctr(node.key, *node.nonce, from / 16);
  std::optional<ChunkMac> mac;
  if (whole) mac.emplace(node.key, *node.nonce);
  std::vector<unsigned char> buf(kMaxChunk + 16), scratch(whole ? kMaxChunk + 16 : 0);
  for (ChunkPlan plan; from < end; plan.advance()) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(plan.size, end - from));
    // True for the last chunk of a whole read. A file of 200000 bytes hands on its first 131072 as
    // they arrive and holds the other 68928 until the MAC matches.
    const bool held = whole && from + want == end;
    std::size_t got = 0;
    while (got < want) {
      auto n = (*body)->read(reinterpret_cast<char*>(buf.data() + got), want - got);
      if (!n) return std::unexpected(n.error());
      // The end of the body before the wanted bytes is an error, so a cut connection does not pass
      // for a short file.
      if (*n == 0) return std::unexpected(io_error("the download ended early"));
      // Decrypts just the bytes that arrived; the keystream carries on from the previous call,
      // whatever the piece sizes.
      ctr.apply(buf.data() + got, *n);
      if (!held) {
        auto more = hand(std::string_view(reinterpret_cast<const char*>(buf.data() + got), *n));
        if (!more) return std::unexpected(more.error());
        // The receiver has all it wants, so the read ends here as a success.
        if (!*more) return {};
      }
      got += *n;
    }
    from += got;
    if (!mac) continue;
    // The buffer now holds the full plaintext chunk. The MAC is taken after the pieces were handed
    // on, since add_chunk writes only behind them.
    mac->add_chunk(buf.data(), got, scratch.data());
    if (!held) continue;
    const std::string condensed = mac->condensed();
    if (CRYPTO_memcmp(condensed.data(), node.meta_mac->data(), 8) != 0)
      return std::unexpected(Error::of(Error::Variant::CondensedMacMismatch));
    auto more = hand(std::string_view(reinterpret_cast<const char*>(buf.data()), got));
    if (!more) return std::unexpected(more.error());
  }
  return {};
}

// Paths, caps and ranges are settled here before data is asked for. Each attempt looks the node up
// again with its own client and opens its own sink.
AppResult<std::uint64_t> fetch_capped(const MegaClient& record, std::string_view remote, const std::string& local,
                                      const backend::DownloadOptions& options, std::optional<std::uint64_t> cap) {
  const auto segments = path_segments(record.start_folder, remote);
  return with_login<std::uint64_t>(record, [&](const std::shared_ptr<Client>& client) -> Outcome<std::uint64_t> {
    auto t = tree(record, *client);
    if (!t) return std::unexpected(t.error());
    const Node* node = walk(**t, segments);
    if (!node) return std::unexpected(not_found(remote));
    if (is_folder(*node)) return std::unexpected(error(400, std::string(remote) + " is a folder"));
    // Checked against the node's recorded size before the sink is opened, so a file over the cap
    // costs no transfer.
    if (cap && node->size > *cap) return std::unexpected(backend::size_cap_error(node->size, *cap));
    const FileNodeCopy copy{node->handle, node->size, node->key, node->nonce, node->meta_mac};
    // node points into the tree and must not be used from here on; copy takes its place.
    t->reset();
    // CTR starts at any block: a range is asked from the block it begins in.
    std::uint64_t from = 0, end = copy.size, skip = 0;
    std::optional<std::uint64_t> want;
    if (const auto& r = options.range) {
      const std::uint64_t first = std::min(r->first, copy.size);
      // Clipping the count to what is left avoids overflow in the sum. For a file of 1000 bytes,
      // first = 100 and count = 50 give end = 150, from = 96 and skip = 4, the four decrypted
      // bytes ahead of the range.
      end = first + std::min(r->count, copy.size - first);
      // An empty range sets from to end, which leaves skip at 0 and passes over read_node below.
      from = end == first ? end : first / 16 * 16;
      skip = first - std::min(from, first);
      want = r->count;
    }
    auto sink = backend::DownloadSink::open(local, options, skip, want, "MEGA");
    if (!sink) return std::unexpected(sink.error());
    // An empty file or range makes no request but still opens and finishes the sink.
    if (from < end) {
      // Each piece goes on at once: the reader gives what has arrived.
      auto read = read_node(*client, copy, from, end, [&](std::string_view plain) -> AppResult<bool> {
        auto more = sink->take(plain);
        if (!more || !*more) return more;
        return sink->take({});
      });
      if (!read) {
        sink->keep_gathered();
        return std::unexpected(read.error());
      }
    }
    return sink->finish();
  });
}

}  // namespace

AppResult<std::uint64_t> fetch(const MegaClient& record, std::string_view remote, const std::string& local,
                               const backend::DownloadOptions& options) {
  return fetch_capped(record, remote, local, options, std::nullopt);
}

AppResult<std::uint64_t> download(const MegaClient& record, std::string_view remote, const std::string& local,
                                  std::optional<std::uint64_t> cap) {
  return fetch_capped(record, remote, local, {}, cap);
}

AppResult<std::string> read(const MegaClient& record, std::string_view path, std::optional<std::uint64_t> cap) {
  auto temp = backend::temp_path("mega-dl");
  if (!temp) return std::unexpected(temp.error());
  const std::string local = temp->string();
  // In place before the download starts, so that the failing returns below pass through it as
  // well.
  backend::RemoveOnExit remove_temp{local};
  auto size = download(record, path, local, cap);
  if (!size) return std::unexpected(size.error());
  auto out = util::read_file(local);
  if (!out) return std::unexpected(AppError::other(local + ": read failed"));
  return std::move(*out);
}

// ---- uploads ----

namespace {

// The upload's body: reads the file a chunk at a time, takes the fingerprint
// and the MAC from the plaintext, then encrypts the chunk in place.
struct UploadState {
  // Borrowed: the caller opened it and keeps it open until the POST is over.
  int fd = -1;
  std::uint64_t size = 0;
  // Plaintext bytes taken from the file so far, which is also the offset of the next chunk.
  std::uint64_t done = 0;
  std::vector<unsigned char> buf = std::vector<unsigned char>(kMaxChunk + 16);
  std::vector<unsigned char> scratch = std::vector<unsigned char>(kMaxChunk + 16);
  // The part of buf not yet handed out is pos to len, already encrypted.
  std::size_t pos = 0, len = 0;
  ChunkPlan plan;
  Ctr ctr;
  ChunkMac mac;
  Fingerprinter fp;
  // Keeps a local read error, so that upload_stream can report it in place of the HTTP error it
  // leads to.
  std::optional<Error> failure;
  bool ended = false;

  UploadState(int f, std::uint64_t n, std::string_view key, std::string_view nonce)
      : fd(f), size(n), ctr(key, nonce), mac(key, nonce), fp(n) {}

  // Hands out what is left of the current chunk and prepares the next one only when that is used
  // up. A call may return fewer bytes than max; 0 means the end.
  Result<std::size_t> read(char* out, std::size_t max) {
    if (pos == len) {
      if (ended) return 0;
      // Never reads past the size announced to the server, even if the file has grown since. At
      // that size want is 0 and the body ends.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(plan.size, size - done));
      auto got = fill(buf.data(), want, [&](unsigned char* p, std::size_t n) { return read_fd(fd, p, n); });
      if (!got) {
        failure = got.error();
        return std::unexpected(got.error());
      }
      if (*got == 0) {
        ended = true;
        return 0;
      }
      // The fingerprint and the MAC need the plaintext, so both come before apply, which
      // overwrites the buffer with ciphertext.
      fp.feed(done, buf.data(), *got);
      mac.add_chunk(buf.data(), *got, scratch.data());
      ctr.apply(buf.data(), *got);
      done += *got;
      pos = 0;
      len = *got;
      plan.advance();
    }
    const std::size_t n = std::min(max, len - pos);
    std::memcpy(out, buf.data() + pos, n);
    pos += n;
    return n;
  }
};

// The POST takes ownership of the body, while the MAC, the fingerprint and any failure are needed
// after it. Sharing the state lets it outlive the body.
class UploadBody final : public ByteReader {
 public:
  explicit UploadBody(std::shared_ptr<UploadState> s) : s_(std::move(s)) {}
  Result<std::size_t> read(char* buf, std::size_t max) override { return s_->read(buf, max); }

 private:
  std::shared_ptr<UploadState> s_;
};

// A stop ends the encrypted bytes' POST, before any node is made: the stop
// is then the failure. Once they all went, the node is made whatever comes.
Outcome<void> upload_stream(const Client& client, const std::string& parent, const std::string& name,
                            std::uint64_t size, int fd, std::int64_t mtime, std::stop_token stop) {
  if (!client.session) return std::unexpected(Error::of(Error::Variant::MissingUserSession));
  auto target = send_one<UploadResponse>(client, cmd::Upload{size, 2});
  if (!target) return std::unexpected(target.error());
  // 16 bytes of key and 8 of nonce, drawn on each call, so a retry encrypts under a new pair.
  std::string secrets = random_bytes(24);
  const std::string key = secrets.substr(0, 16), nonce = secrets.substr(16, 8);
  OPENSSL_cleanse(secrets.data(), secrets.size());
  if (target->p.find("://") == std::string::npos)
    return std::unexpected(Error::of(Error::Variant::UrlParseError, "relative URL without a base"));
  auto state = std::make_shared<UploadState>(fd, size, key, nonce);
  auto answer = client.http->post(target->p + "/0", std::make_unique<UploadBody>(state), size, stop);
  if (stop.stop_requested() && !answer) return std::unexpected(backend::upload_stopped());
  // Checked ahead of the answer, because a failed read of the file is the cause and the POST's
  // error only its result.
  if (state->failure) return std::unexpected(*state->failure);
  if (!answer) return std::unexpected(answer.error());
  auto handle = read_all(**answer, client.max_answer);
  if (!handle) return std::unexpected(handle.error());
  // Catches a file that shrank after its size was taken: with 1000 bytes announced and 900 read,
  // done stays at 900 and no node is made.
  if (state->done != size || !state->fp.complete())
    return std::unexpected(io_error("unexpected end of file"));
  if (!text::is_valid_utf8(*handle))
    return std::unexpected(Error::of(Error::Variant::Utf8Error, "invalid utf-8 sequence"));

  // The MAC and the fingerprint are final only now that the whole body has been read.
  const std::string condensed = state->mac.condensed();
  NodeAttributes attrs;
  attrs.name = name;
  attrs.fingerprint = fingerprint_text(state->fp.crc_part(), mtime);
  auto blob = encode_attributes(attrs, key);
  if (!blob) return std::unexpected(blob.error());
  // The second half is nonce || condensed MAC and the first half is the key XORed with it, so
  // XORing the two halves gives the key back.
  std::string record(32, '\0');
  for (int i = 0; i < 8; ++i) {
    record[i] = static_cast<char>(key[i] ^ nonce[i]);
    record[8 + i] = static_cast<char>(key[8 + i] ^ condensed[i]);
    record[16 + i] = nonce[i];
    record[24 + i] = condensed[i];
  }
  // The record leaves only encrypted under the account's master key; the attributes above use the
  // file's own key.
  if (auto ok = aes_ecb_encrypt(client.session->master_key, record); !ok) return ok;
  cmd::UploadComplete p;
  p.t = parent;
  p.n = NodeObject{NodeKind::File, b64_encode(*blob), b64_encode(record), std::move(*handle), std::nullopt};
  p.i = random_request_id();
  auto done = send_one<UploadCompleteResponse>(client, std::move(p));
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

AppResult<void> upload(const MegaClient& record, std::string_view remote, const std::string& local,
                       std::stop_token stop) {
  auto [parent, name] = backend::split_parent(remote);
  const std::string parent_path = parent == "/" ? parent : "/" + parent;
  // Refused before any login or request.
  if (!valid_name(name)) return std::unexpected(error(400, "invalid file name: " + name));
  const auto parent_segments = path_segments(record.start_folder, parent_path);
  return with_login<void>(record, [&](const std::shared_ptr<Client>& client) -> Outcome<void> {
    // Size and time are taken afresh on each attempt, and the new descriptor starts at the
    // beginning of the file, so a retry sends the whole content.
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) return std::unexpected(AppError::os(local, errno));
    UniqueFd f(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::unexpected(AppError::os(local, errno));
    auto t = tree(record, *client);
    if (!t) return std::unexpected(t.error());
    const Node* parent = walk(**t, parent_segments);
    if (!parent || !is_folder(*parent)) return std::unexpected(not_found(parent_path));
    std::vector<std::string> replaced;
    // Notes the files of this name before the upload. A folder of that name stops it with 409
    // before anything is sent.
    for (const Node* same : find_node(**t, parent->handle, name)) {
      if (is_folder(*same)) return std::unexpected(error(409, std::string(remote) + " is a folder"));
      replaced.push_back(same->handle);
    }
    // Copied out because parent points into the tree that the next line releases.
    const std::string parent_handle = parent->handle;
    t->reset();
    if (auto ok = upload_stream(*client, parent_handle, name, static_cast<std::uint64_t>(st.st_size), f.get(),
                                st.st_mtim.tv_sec, stop);
        !ok)
      return std::unexpected(ok.error());
    // The old files go only after the new node exists, so a failed upload leaves them in place.
    for (const auto& old : replaced)
      if (auto ok = send_expect_zero(*client, cmd::Delete{old, random_request_id()}); !ok)
        return std::unexpected(ok.error());
    auto settled = settle_tree(record, *client, [&](const NodeTree& after) {
      // Accepts a tree only when the preferred node of this name exists and is none of the
      // replaced ones; a tree that still shows an old file does not pass.
      const Node* now = preferred(find_node(after, parent_handle, name));
      return now && std::find(replaced.begin(), replaced.end(), now->handle) == replaced.end();
    });
    if (!settled) return std::unexpected(settled.error());
    return {};
  });
}

AppResult<void> write(const MegaClient& record, std::string_view path, std::string_view content) {
  auto temp = backend::temp_path("mega-ul");
  if (!temp) return std::unexpected(temp.error());
  const std::string local = temp->string();
  backend::RemoveOnExit remove_temp{local};
  {
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffered bytes, so the check has to follow it to notice a full disk. It
    // also has to come before upload, which opens the file by its path and takes its size.
    out.close();
    if (!out) return std::unexpected(AppError::other(local + ": the temporary file could not be written"));
  }
  return upload(record, path, local);
}

}  // namespace vellora::mega
