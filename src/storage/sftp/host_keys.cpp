#include "src/storage/sftp/host_keys.h"

#include <libssh2.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "src/base/util.h"
#include "src/config/config.h"
#include "src/storage/sftp/ssh_error.h"

namespace vellora::sftp {
namespace {

namespace fs = std::filesystem;

constexpr int kCheckFlags = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;

class Collection {
 public:
  explicit Collection(LIBSSH2_SESSION* session) : hosts_(libssh2_knownhost_init(session)) {}
  ~Collection() {
    if (hosts_) libssh2_knownhost_free(hosts_);
  }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  LIBSSH2_KNOWNHOSTS* get() const { return hosts_; }

  // Line by line, so that one line libssh2 cannot read (a key type or marker
  // it does not know) hides none of the lines after it.
  void add_lines(std::string_view text) {
    std::string line;
    while (!text.empty()) {
      auto end = text.find('\n');
      // libssh2 reads a line as a file read gives it: ending in a line feed
      // and terminated (it scans past the length it is given otherwise).
      line.assign(text.substr(0, end));
      line += '\n';
      if (line.size() > 1)
        (void)libssh2_knownhost_readline(hosts_, line.c_str(), line.size(),
                                         LIBSSH2_KNOWNHOST_FILE_OPENSSH);
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }

  // With no key-type bits the key is compared with the host's lines of
  // every type: a server that answers with a key of another type than the
  // one stored is a changed key, not a new host.
  int check(const std::string& pattern, const char* key, std::size_t key_len, int bits = 0) const {
    // Port -1: the pattern is compared as it stands, so a port other than 22
    // never falls back to the bare host's lines.
    return libssh2_knownhost_checkp(hosts_, pattern.c_str(), -1, key, key_len, kCheckFlags | bits,
                                    nullptr);
  }

  // Whether a line of this key type is stored for the pattern: a key that
  // matches no line of that type can only be told apart from a host
  // without such lines by the answer.
  bool knows_type(const std::string& pattern, int bits) const {
    static constexpr char kNoKey[] = "-";
    return check(pattern, kNoKey, sizeof kNoKey - 1, bits) == LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
  }

 private:
  LIBSSH2_KNOWNHOSTS* hosts_;
};

Error changed(std::string_view host) {
  return Error::other("SFTP: the host key of " + std::string(host) +
                          " has changed since the last connection. This can mean someone is "
                          "intercepting the connection. If the server was reinstalled, remove its "
                          "line from " +
                          app_known_hosts().string() + " or ~/.ssh/known_hosts.",
                      Error::Kind::Auth);
}

Error not_saved(std::string reason) {
  return Error::other("SFTP: could not save the host key: " + std::move(reason));
}

Result<std::string> line_of(LIBSSH2_SESSION* session, LIBSSH2_KNOWNHOSTS* hosts,
                            libssh2_knownhost* entry) {
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::size_t written = 0;
    int rc = libssh2_knownhost_writeline(hosts, entry, buffer.data(), buffer.size(), &written,
                                         LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    if (rc == 0) return std::string(buffer.data(), written);
    if (rc != LIBSSH2_ERROR_BUFFER_TOO_SMALL) return std::unexpected(not_saved(failure_text(last_failure(session, nullptr, rc))));
    buffer.resize(buffer.size() * 4);
  }
  return std::unexpected(not_saved("the known_hosts line is too long"));
}

Result<void> add_key(LIBSSH2_SESSION* session, std::string_view host, const std::string& pattern,
                     const char* key, std::size_t key_len, int bits) {
  // The account sync rewrites the same file under this lock.
  std::lock_guard lock(config::config_lock());
  const fs::path file = app_known_hosts();
  auto existing = config::read_file_if_present(file);
  if (!existing) return std::unexpected(not_saved(existing.error()));
  std::string text = existing->value_or(std::string());

  Collection fresh(session);
  if (!fresh.get()) return std::unexpected(ssh_error("SFTP: ", last_failure(session)));
  fresh.add_lines(text);
  // Another connection may have stored this host while we waited.
  switch (fresh.check(pattern, key, key_len)) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return std::unexpected(changed(host));
    default:
      break;
  }
  libssh2_knownhost* entry = nullptr;
  int rc = libssh2_knownhost_addc(fresh.get(), pattern.c_str(), nullptr, key, key_len,
                                  kHostKeyComment.data(), kHostKeyComment.size(),
                                  kCheckFlags | bits, &entry);
  if (rc != 0 || entry == nullptr)
    return std::unexpected(not_saved(failure_text(last_failure(session, nullptr, rc))));
  auto line = line_of(session, fresh.get(), entry);
  if (!line) return std::unexpected(line.error());
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += *line;
  if (auto written = config::write_atomic(file, text); !written)
    return std::unexpected(not_saved(written.error()));
  return {};
}

// The user's file, then the application's; an unreadable file is passed
// over, the next one may still know the host.
void read_known_files(Collection& known) {
  std::vector<fs::path> files;
  if (auto home = util::home_dir()) files.push_back(fs::path(*home) / ".ssh" / "known_hosts");
  files.push_back(app_known_hosts());
  for (const auto& file : files) {
    if (auto text = config::read_file_if_present(file); text && *text) known.add_lines(**text);
  }
}

// The host-key algorithms that present a key of each stored type.
struct TypeMethods {
  int bits;
  std::array<std::string_view, 3> methods;  // unused places empty
};
constexpr TypeMethods kTypeMethods[] = {
    {LIBSSH2_KNOWNHOST_KEY_ED25519, {"ssh-ed25519"}},
    {LIBSSH2_KNOWNHOST_KEY_ECDSA_256, {"ecdsa-sha2-nistp256"}},
    {LIBSSH2_KNOWNHOST_KEY_ECDSA_384, {"ecdsa-sha2-nistp384"}},
    {LIBSSH2_KNOWNHOST_KEY_ECDSA_521, {"ecdsa-sha2-nistp521"}},
    {LIBSSH2_KNOWNHOST_KEY_SSHRSA, {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
    {LIBSSH2_KNOWNHOST_KEY_SSHDSS, {"ssh-dss"}},
};

}  // namespace

std::string host_key_preference(_LIBSSH2_SESSION* session, std::string_view host, std::uint16_t port) {
  Collection known(session);
  if (!known.get()) return {};
  read_known_files(known);
  const std::string pattern = host_pattern(host, port);
  std::vector<std::string_view> stored;
  for (const auto& t : kTypeMethods)
    if (known.knows_type(pattern, t.bits))
      for (std::string_view m : t.methods)
        if (!m.empty()) stored.push_back(m);
  if (stored.empty()) return {};

  const char** algs = nullptr;
  int n = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &algs);
  if (n <= 0 || algs == nullptr) return {};
  std::vector<std::string_view> supported(algs, algs + n);
  std::string first, rest;
  auto add = [](std::string& list, std::string_view m) {
    if (!list.empty()) list += ',';
    list += m;
  };
  // libssh2's own order within each group.
  for (std::string_view m : supported) {
    bool known_type = std::find(stored.begin(), stored.end(), m) != stored.end();
    add(known_type ? first : rest, m);
  }
  libssh2_free(session, algs);
  if (first.empty()) return {};
  if (!rest.empty()) first += "," + rest;
  return first;
}

std::string host_pattern(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

int key_type_bits(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return 0;
  }
}

fs::path app_known_hosts() { return config::known_hosts_path(); }

Result<void> verify_host_key(LIBSSH2_SESSION* session, std::string_view host, std::uint16_t port) {
  std::size_t key_len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(session, &key_len, &type);
  if (key == nullptr) return std::unexpected(Error::other("SFTP: the server sent no host key"));
  // libssh2 never matches a key of a type it has no bits for, so such a
  // key would be added anew at every connection and never checked.
  const int bits = key_type_bits(type);
  if (bits == 0)
    return std::unexpected(Error::other("SFTP: could not check the host key: host-key type " +
                                        std::to_string(type) + " is not supported",
                                        Error::Kind::Auth));
  const std::string pattern = host_pattern(host, port);

  Collection known(session);
  if (!known.get()) return std::unexpected(ssh_error("SFTP: ", last_failure(session)));
  read_known_files(known);

  switch (int rc = known.check(pattern, key, key_len)) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return std::unexpected(changed(host));
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return add_key(session, host, pattern, key, key_len, bits);
    default:
      (void)rc;
      return std::unexpected(Error::other(
          "SFTP: could not check the host key: " + failure_text(last_failure(session)),
          Error::Kind::Auth));
  }
}

}  // namespace vellora::sftp
