/*
 * Turns a saved connection into a Backend, a variant that holds one provider's client, and routes
 * storage operations to that provider's functions by the type held. build_backend comes first; the
 * operations take its result by const reference. download and download_new_file write under a
 * hidden name and give the file its final name only once it is complete, and
 * clear_download_leftovers later finds abandoned files by the form of that name. Some abilities
 * belong to a few providers: predicates such as stats_items and streams_uploads tell which, and
 * stat and upload_stream answer not_implemented for the others.
 */
#include "src/storage/backend.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "src/storage/dropbox/dropbox.h"
#include "src/storage/free_names.h"
#include "src/storage/ftp/operations.h"
#include "src/storage/paths.h"
#include "src/storage/swift/listing.h"
#include "src/storage/swift/operations.h"
#include "src/storage/temp_files.h"
#include "src/storage/listing.h"
#include "src/storage/mega/operations.h"
#include "src/storage/sftp/operations.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::backend {

namespace {

// Merges several lambdas into one callable, from which std::visit picks the overload for the
// client held. A visit without a generic lambda stops compiling when a provider joins the variant
// and is not handled there, so the compiler points out the places to extend; list has such a
// lambda and would answer not_implemented instead.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

std::string slash_stripped(std::string_view s) { return std::string(strip_outer_slashes(s)); }

http::Client short_client() { return http::client_with_timeout(http::timeouts().client_short); }

// The start folder for providers that address it by path: a blank setting or "/" means the root,
// and "Work/Docs/" becomes "/Work/Docs", with one leading slash and none at the end.
std::string oauth_start_path(std::string_view bucket) {
  if (text::trim(bucket).empty() || bucket == "/") return "/";
  return "/" + slash_stripped(bucket);
}

// The start folder for providers that address folders by identifier, so no slash is added. A blank
// setting or "/" gives the root identifier the caller passes: "root" for Google Drive, "0" for
// Box.
std::string oauth_start_id(std::string_view bucket, std::string_view root) {
  if (text::trim(bucket).empty() || bucket == "/") return std::string(root);
  return std::string(text::trim(bucket));
}

}  // namespace

std::string endpoint_url(std::string_view endpoint) {
  if (text::trim(endpoint).empty()) return {};
  std::string url(endpoint);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Maps the connection's general fields to what each provider calls them: access_key is the user
// name or e-mail where there is one, bucket the start folder or container. The function has no
// error to answer, so settings that do not work show up when an operation such as probe_root runs.
Backend build_backend(const Connection& c, std::string_view secret) {
  // No start folder is the empty string here, not "/": a bucket of "photos/" gives "/photos",
  // while a blank one or "/" gives "".
  const std::string ftp_start = slash_stripped(c.bucket).empty() ? "" : "/" + slash_stripped(c.bucket);
  switch (c.type) {
    case ConnType::S3:
      return S3Backend{s3::S3Client::create(c.endpoint, c.region, c.access_key, secret),
                       slash_stripped(c.bucket)};
    // Backblaze is served by the S3 client; only a blank endpoint or region is filled in. From
    // here on the backend cannot be told from an S3 one, so whatever tests for S3Backend holds for
    // both.
    case ConnType::Backblaze: {
      std::string_view endpoint =
          text::trim(c.endpoint).empty() ? kBackblazeEndpoint : std::string_view(c.endpoint);
      std::string_view region =
          text::trim(c.region).empty() ? kBackblazeRegion : std::string_view(c.region);
      return S3Backend{s3::S3Client::create(endpoint, region, c.access_key, secret),
                       slash_stripped(c.bucket)};
    }
    case ConnType::Webdav:
      return webdav::make_client(endpoint_url(c.endpoint), c.access_key, std::string(secret));
    case ConnType::OpenStack: {
      swift::SwiftClient s;
      s.keystone_url = endpoint_url(c.endpoint);
      s.user = std::string(text::trim(c.access_key));
      // Passwords go in exactly as given, here and in the cases below, while user names are
      // trimmed: a blank at either end may be part of a password.
      s.password = std::string(secret);
      s.project = std::string(text::trim(c.field("project")));
      s.user_domain = std::string(text::trim(c.field("user_domain")));
      s.project_domain = std::string(text::trim(c.field("project_domain")));
      s.region = std::string(text::trim(c.region));
      s.container = slash_stripped(c.bucket);
      s.http_client = short_client();
      return s;
    }
    case ConnType::Ftp: {
      auto [host, port] = ftp::parse_endpoint(c.endpoint, c.field("port"));
      ftp::FtpClient f;
      f.host = std::string(text::trim(host));
      f.user = std::string(text::trim(c.access_key));
      f.password = std::string(secret);
      f.start_folder = ftp_start;
      f.port = port;
      return f;
    }
    case ConnType::Sftp: {
      auto [host, port] = ftp::parse_endpoint(c.endpoint, c.field("port"));
      sftp::SftpClient s;
      s.host = std::string(text::trim(host));
      s.user = std::string(text::trim(c.access_key));
      s.secret = std::string(secret);
      s.key_path = std::string(text::trim(c.field("key")));
      s.start_folder = ftp_start;
      // The endpoint went through the FTP parser, so 21 is taken as FTP's standard port and
      // becomes SSH's 22. Another port, such as 2222, stays.
      s.port = port == 21 ? 22 : port;
      return s;
    }
    case ConnType::MEGA: {
      mega::MegaClient m;
      m.email = text::to_lower(text::trim(c.access_key));
      m.password = std::string(secret);
      m.mfa = std::string(text::trim(c.field("mfa")));
      m.start_folder = mega::split_path(c.bucket);
      m.session = mega::session_for(mega::session_key(c.access_key, secret));
      return m;
    }
    case ConnType::Pcloud: {
      pcloud::PcloudClient p;
      p.api_base = pcloud::api_base(c.endpoint);
      p.user = std::string(text::trim(c.access_key));
      p.password = std::string(secret);
      std::string base = slash_stripped(text::trim(c.bucket));
      // The leading slash is there even without a start folder: an empty bucket gives "/", where
      // FTP's start folder would be empty.
      p.base_folder = "/" + base;
      p.http_client = http::client_with_timeout(http::timeouts().client_long);
      return p;
    }
    case ConnType::Dropbox:
      return DropboxBackend{oauth_start_path(c.bucket),
                            oauth::OAuthClient::create(oauth::kDropbox, c.id, c.field("client_id"),
                                                       c.field("client_secret"), secret)};
    case ConnType::Onedrive:
      return OnedriveBackend{oauth_start_path(c.bucket),
                             oauth::OAuthClient::create(oauth::kOnedrive, c.id, c.field("client_id"),
                                                        c.field("client_secret"), secret)};
    case ConnType::GoogleDrive:
      return GoogleDriveBackend{
          oauth_start_id(c.bucket, "root"),
          oauth::OAuthClient::create(oauth::kGoogleDrive, c.id, c.field("client_id"),
                                     c.field("client_secret"), secret)};
    case ConnType::Box:
      return BoxBackend{oauth_start_id(c.bucket, "0"),
                        oauth::OAuthClient::create(oauth::kBox, c.id, c.field("client_id"),
                                                   c.field("client_secret"), secret)};
  }
  // Reached by a type that no case above names. It is treated as a plain S3 connection.
  return S3Backend{s3::S3Client::create(c.endpoint, c.region, c.access_key, secret),
                   slash_stripped(c.bucket)};
}

// Records hold their shared parts (slots, caches, HTTP clients) by reference
// counting, so a copy is exactly the clone: texts copied, the rest shared.
Backend clone_backend(const Backend& backend) {
  return backend;
}

// The branches of a visit must all answer the same type, so a provider's list has to return
// exactly this Result. Paths are passed on as given, together with the start folder where the
// provider's function takes it separately.
Result<std::vector<Entry>> list(const Backend& backend, std::string_view path) {
  return std::visit(
      overloaded{
          [&](const S3Backend& b) -> Result<std::vector<Entry>> {
            // Only S3's entries are sorted here; the other providers' answers are passed on in the
            // order they come. A failed listing goes back unchanged.
            auto entries = s3::list(b.client, b.bucket, path);
            if (entries) sort_entries(*entries);
            return entries;
          },
          [&](const webdav::WebDavClient& w) -> Result<std::vector<Entry>> {
            return webdav::list(w, path);
          },
          [&](const swift::SwiftClient& s) { return swift::list(s, path); },
          [&](const ftp::FtpClient& f) { return ftp::list(f, path); },
          [&](const sftp::SftpClient& s) { return sftp::list(s, path); },
          [&](const DropboxBackend& d) { return dropbox::list_folder(d.client, d.start_folder, path); },
          [&](const GoogleDriveBackend& g) { return gdrive::list(g, path); },
          [&](const OnedriveBackend& o) { return onedrive::list_folder(o, path); },
          [&](const BoxBackend& x) { return boxprovider::list(x, path); },
          [&](const mega::MegaClient& m) { return mega::list(m, path); },
          [&](const pcloud::PcloudClient& p) { return pcloud::list_folder(p, path); },
          [&](const auto&) -> Result<std::vector<Entry>> {
            // A lambda written for the exact type wins over this generic one, so it answers only
            // for a provider that has no lambda above.
            return std::unexpected(Error::not_implemented());
          },
      },
      backend);
}

// Tries the connection by listing its start folder, which needs the address, the login and the
// folder to work together. An empty folder is a success with 0. The price is a full listing, so a
// large folder makes the probe slow.
Result<std::uint32_t> probe_root(const Backend& backend) {
  auto entries = list(backend, "/");
  if (!entries) return std::unexpected(entries.error());
  return static_cast<std::uint32_t>(entries->size());
}

// The content comes back as one string, held in memory whole, so large files are better served by
// fetch or download. cap goes to the provider unchanged and is not checked again here.
Result<std::string> read_bytes(const Backend& backend, std::string_view path,
                               std::optional<std::uint64_t> cap) {
  return std::visit(
      overloaded{
          [&](const S3Backend& b) { return s3::read(b.client, b.bucket, path, cap); },
          [&](const webdav::WebDavClient& w) { return webdav::read(w, path, cap); },
          [&](const swift::SwiftClient& s) { return swift::read(s, path, cap); },
          [&](const ftp::FtpClient& f) { return ftp::read(f, path, cap); },
          [&](const sftp::SftpClient& s) { return sftp::read(s, path, cap); },
          [&](const DropboxBackend& d) { return dropbox::read(d.client, d.start_folder, path, cap); },
          [&](const GoogleDriveBackend& g) { return gdrive::read(g, path, cap); },
          [&](const OnedriveBackend& o) { return onedrive::read(o, path, cap); },
          [&](const BoxBackend& x) { return boxprovider::read(x, path, cap); },
          [&](const mega::MegaClient& m) { return mega::read(m, path, cap); },
          [&](const pcloud::PcloudClient& p) { return pcloud::read(p, path, cap); },
      },
      backend);
}

// There is no Existing choice here, unlike in upload: what becomes of a file already at the path
// is up to the provider's write.
Result<void> write_bytes(const Backend& backend, std::string_view path, std::string_view content) {
  return std::visit(
      overloaded{
          [&](const S3Backend& b) { return s3::write(b.client, b.bucket, path, content); },
          [&](const webdav::WebDavClient& w) { return webdav::write(w, path, content); },
          [&](const swift::SwiftClient& s) { return swift::write(s, path, content); },
          [&](const ftp::FtpClient& f) { return ftp::write(f, path, content); },
          [&](const sftp::SftpClient& s) { return sftp::write(s, path, content); },
          [&](const DropboxBackend& d) { return dropbox::write(d.client, d.start_folder, path, content); },
          [&](const GoogleDriveBackend& g) { return gdrive::write(g, path, content); },
          [&](const OnedriveBackend& o) { return onedrive::write(o, path, content); },
          [&](const BoxBackend& x) { return boxprovider::write(x, path, content); },
          [&](const mega::MegaClient& m) { return mega::write(m, path, content); },
          [&](const pcloud::PcloudClient& p) { return pcloud::write(p, path, content); },
      },
      backend);
}

namespace {

// The outcome of a download that answers its byte count, the count dropped.
Result<void> without_count(Result<std::uint64_t> n) {
  if (!n) return std::unexpected(std::move(n).error());
  return {};
}

// Writes straight to the path given and may leave part of a file there when it fails. Its callers
// therefore pass a temporary name and see to its removal. The byte counts some providers answer
// are dropped, so that the branches share one type.
Result<void> download_into(const Backend& backend, std::string_view path, const std::string& local) {
  return std::visit(
      overloaded{
          [&](const S3Backend& b) { return without_count(s3::download(b.client, b.bucket, path, local)); },
          [&](const webdav::WebDavClient& w) { return without_count(webdav::download(w, path, local)); },
          [&](const swift::SwiftClient& s) { return swift::download(s, path, local); },
          [&](const ftp::FtpClient& f) { return ftp::download(f, path, local); },
          [&](const sftp::SftpClient& s) { return sftp::download(s, path, local); },
          [&](const DropboxBackend& d) {
            return without_count(dropbox::fetch(d.client, d.start_folder, path, local));
          },
          [&](const GoogleDriveBackend& g) { return without_count(gdrive::fetch(g, path, local)); },
          [&](const OnedriveBackend& o) { return without_count(onedrive::fetch(o, path, local)); },
          [&](const BoxBackend& x) { return without_count(boxprovider::fetch(x, path, local)); },
          [&](const mega::MegaClient& m) { return without_count(mega::download(m, path, local)); },
          [&](const pcloud::PcloudClient& p) { return without_count(pcloud::fetch(p, path, local)); },
      },
      backend);
}

// The providers whose downloads are plain HTTP answers: they describe one
// item, take a range and stream what arrives.
bool plain_http_downloads(const Backend& backend) {
  return std::holds_alternative<S3Backend>(backend) ||
         std::holds_alternative<webdav::WebDavClient>(backend);
}

// A hidden name in the target's own folder, so the final rename never
// crosses file systems. Its length is fixed (41 bytes), whatever the target's
// name: a name near the system's 255-byte limit still downloads.
constexpr std::string_view kDownloadSiblingPrefix = ".vellora-";

// For "/home/u/a.txt" this gives "/home/u/.vellora-" and 32 hex digits. The random part keeps two
// downloads to the same target from writing into one file. A bare "a.txt" has no parent path, so
// its sibling is relative as well.
std::string download_sibling(const std::string& local_path) {
  std::filesystem::path target(local_path);
  return (target.parent_path() / (std::string(kDownloadSiblingPrefix) + util::uuid_hex())).string();
}

}  // namespace

// Has to name the same providers as stat below: a caller told true here expects stat to answer
// something other than not_implemented.
bool stats_items(const Backend& backend) {
  return plain_http_downloads(backend) || std::holds_alternative<sftp::SftpClient>(backend);
}

Result<Entry> stat(const Backend& backend, std::string_view path) {
  if (const auto* b = std::get_if<S3Backend>(&backend)) return s3::stat(b->client, b->bucket, path);
  if (const auto* w = std::get_if<webdav::WebDavClient>(&backend)) return webdav::stat(*w, path);
  if (const auto* s = std::get_if<sftp::SftpClient>(&backend)) return sftp::stat(*s, path);
  return std::unexpected(Error::not_implemented());
}

// The providers that read a file in order over one connection and can start
// at a byte: plain HTTP answers (Swift's and the web APIs' content URLs
// too), FTP RETR after REST, SFTP reads after a seek, MEGA's transfer URLs
// decrypted from a block. Every provider does now.
bool reads_in_order(const Backend&) { return true; }

// This and streams_downloads both follow reads_in_order, so a provider that could not start at a
// byte has to be excluded there, which changes both answers at once.
bool fetches_ranges(const Backend& backend) { return reads_in_order(backend); }

bool streams_downloads(const Backend& backend) { return reads_in_order(backend); }

// Unlike download, this hands local_path itself to the provider and adds no hidden name, rename or
// cleanup. What a failed or partial call leaves there is the caller's to keep or remove. The
// answer is the provider's byte count.
Result<std::uint64_t> fetch(const Backend& backend, std::string_view path,
                            const std::string& local_path, const DownloadOptions& options) {
  const std::string& local = local_path;
  return std::visit(
      overloaded{
          [&](const S3Backend& b) { return s3::download(b.client, b.bucket, path, local, options); },
          [&](const webdav::WebDavClient& w) { return webdav::download(w, path, local, options); },
          [&](const swift::SwiftClient& s) { return swift::fetch(s, path, local, options); },
          [&](const ftp::FtpClient& f) { return ftp::fetch(f, path, local, options); },
          [&](const sftp::SftpClient& s) { return sftp::fetch(s, path, local, options); },
          [&](const DropboxBackend& d) { return dropbox::fetch(d.client, d.start_folder, path, local, options); },
          [&](const GoogleDriveBackend& g) { return gdrive::fetch(g, path, local, options); },
          [&](const OnedriveBackend& o) { return onedrive::fetch(o, path, local, options); },
          [&](const BoxBackend& x) { return boxprovider::fetch(x, path, local, options); },
          [&](const mega::MegaClient& m) { return mega::fetch(m, path, local, options); },
          [&](const pcloud::PcloudClient& p) { return pcloud::fetch(p, path, local, options); },
      },
      backend);
}

// A file already at local_path is replaced by the rename in one step, so others see either the old
// content or the complete new one. When the download or the rename fails, the old file stays as it
// was and the hidden one is removed.
Result<void> download(const Backend& backend, std::string_view path, const std::string& local_path) {
  const std::string temp = download_sibling(local_path);
  auto done = download_into(backend, path, temp);
  if (!done) {
    ::unlink(temp.c_str());
    // Errors name the path the caller asked for, not our temporary sibling.
    if (done.error().form == Error::Form::Other) {
      // The text is edited inside done, which is returned below. Only the first mention is
      // replaced, and a text without the hidden name stays as it is.
      auto& t = done.error().text;
      if (auto at = t.find(temp); at != std::string::npos) t.replace(at, temp.size(), local_path);
    }
    return done;
  }
  if (::rename(temp.c_str(), local_path.c_str()) != 0) {
    // The error is built before the unlink, which may set errno itself and would hide why the
    // rename failed.
    auto err = Error::os(local_path, errno);
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  return {};
}

// The time is written in lower-case hex without padding: 1700000000 gives
// "0081;6553f100;Vellora;". The field after the last semicolon is left empty.
std::string quarantine_value(std::uint64_t unix_seconds) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(unix_seconds));
  return std::string("0081;") + hex + ";Vellora;";
}

namespace {

// A file system without extended attributes leaves the file unmarked.
void mark_downloaded(const std::string& local_path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count. Without the lower limit of 0, the cast to
  // unsigned below would turn it into a huge time.
  auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  platform::set_quarantine(local_path, quarantine_value(static_cast<std::uint64_t>(secs)));
}

}  // namespace

// The mark is set only after a complete download. Whether it took is not reported, so success
// means that the file arrived. A failure is answered as text, already naming local_path instead of
// the hidden file.
std::expected<void, std::string> download_quarantined(const Backend& backend, std::string_view path,
                                                      const std::string& local_path) {
  auto done = download(backend, path, local_path);
  if (!done) return std::unexpected(done.error().fmt());
  mark_downloaded(local_path);
  return {};
}

// Where download replaces a file of the wanted name, this leaves the choice of the final name to
// link_free_name, guided by numbered. Callers should use the path answered here rather than put
// dir and name together themselves.
std::expected<std::string, NewFileFailure> download_new_file(const Backend& backend, std::string_view path,
                                                             const std::string& dir, std::string_view name,
                                                             bool numbered) {
  const std::string wanted = (std::filesystem::path(dir) / name).string();
  // Only the folder of the wanted path matters here: the hidden file lies in dir, where the final
  // name will be, whatever that name turns out to be.
  const std::string temp = download_sibling(wanted);
  if (auto done = download_into(backend, path, temp); !done) {
    ::unlink(temp.c_str());
    Error e = std::move(done.error());
    // Errors name the path the caller asked for, not our hidden file.
    if (e.form == Error::Form::Other)
      if (auto at = e.text.find(temp); at != std::string::npos) e.text.replace(at, temp.size(), wanted);
    return std::unexpected(NewFileFailure{e.fmt()});
  }
  // The mark is set while the file still has its hidden name, so the file does not appear under
  // its final name unmarked first. Attributes belong to the file and not to its name, so they stay
  // through the linking.
  mark_downloaded(temp);
  auto placed = link_free_name(temp, dir, name, numbered);
  if (!placed) {
    ::unlink(temp.c_str());
    // When the placing fails, the message stays empty and the error and path of link_free_name are
    // passed on; a failed download fills the message alone.
    return std::unexpected(NewFileFailure{{}, placed.error().err, std::move(placed.error().path)});
  }
  return std::move(*placed);
}

// Decides what clear_download_leftovers may delete, so it accepts only the exact form
// download_sibling makes. ".vellora-notes" fails on its length, and upper-case digits fail too. An
// id such as 0123456789ab4def8123456789abcdef passes: 32 digits, with 4 at position 12 and 8 at
// position 16.
bool is_download_sibling_name(std::string_view name) {
  if (!name.starts_with(kDownloadSiblingPrefix)) return false;
  const std::string_view id = name.substr(kDownloadSiblingPrefix.size());
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  // The version and variant bits util::uuid_hex always sets.
  return id[12] == '4' && std::string_view("89ab").find(id[16]) != std::string_view::npos;
}

// Looks at dir alone, not at folders inside it. before protects downloads still running: a file
// last written at that time or later stays. A caller should therefore pass a time before which no
// present download can have stopped writing.
std::size_t clear_download_leftovers(const std::filesystem::path& dir,
                                     std::filesystem::file_time_type before) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  // The error_code forms keep the walk from throwing. A folder that is missing or cannot be read
  // ends the loop, and the count so far is answered.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_download_sibling_name(p.filename().string())) continue;
    // Each entry has its own error, so one bad file does not end the walk. last_write_time answers
    // the earliest possible time when it fails, which would pass as old; the test of e at the end
    // of the condition keeps such a file.
    std::error_code e;
    // Never through a link, never a folder: only a file a download wrote.
    if (!fs::is_regular_file(fs::symlink_status(p, e)) || fs::last_write_time(p, e) >= before || e) continue;
    // A file that cannot be removed is left out of the count and does not stop the walk.
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

// FTP, SFTP and MEGA are handed the stop token directly; for HTTP requests it is set through the
// UploadStop object, which therefore has to live until the visit returns. existing reaches just
// the providers for which refuses_existing is true, so for the others the choice has no effect.
Result<void> upload(const Backend& backend, std::string_view path, const std::string& local_path,
                    std::stop_token stop, Existing existing) {
  // A stop requested beforehand ends the upload here, before the provider is contacted.
  if (stop.stop_requested()) return std::unexpected(upload_stopped());
  // MEGA applies the stop to its contents' request alone: its commands (the
  // new node, the old one's removal) must not be cut halfway.
  http::UploadStop stops(std::holds_alternative<mega::MegaClient>(backend) ? std::stop_token{} : stop);
  return std::visit(
      overloaded{
          [&](const S3Backend& b) { return s3::upload(b.client, b.bucket, path, local_path, existing); },
          [&](const webdav::WebDavClient& w) { return webdav::upload(w, path, local_path, existing); },
          [&](const swift::SwiftClient& s) { return swift::upload(s, path, local_path, existing); },
          [&](const ftp::FtpClient& f) { return ftp::upload(f, path, local_path, stop); },
          [&](const sftp::SftpClient& s) { return sftp::upload(s, path, local_path, stop, existing); },
          [&](const DropboxBackend& d) {
            return dropbox::upload(d.client, d.start_folder, path, local_path, existing);
          },
          [&](const GoogleDriveBackend& g) { return gdrive::upload(g, path, local_path); },
          [&](const OnedriveBackend& o) { return onedrive::upload(o, path, local_path, existing); },
          [&](const BoxBackend& x) { return boxprovider::upload(x, path, local_path, existing); },
          [&](const mega::MegaClient& m) { return mega::upload(m, path, local_path, stop); },
          [&](const pcloud::PcloudClient& p) { return pcloud::upload_file(p, path, local_path); },
      },
      backend);
}

// Has to match the branches of upload: FTP, pCloud, Google Drive and MEGA are not given existing
// there. A caller who must not overwrite a file on one of these has to look for it first.
bool refuses_existing(const Backend& backend) {
  return !std::holds_alternative<ftp::FtpClient>(backend) && !std::holds_alternative<pcloud::PcloudClient>(backend) &&
         !std::holds_alternative<GoogleDriveBackend>(backend) && !std::holds_alternative<mega::MegaClient>(backend);
}

// Names the three providers that upload_stream handles. For the others the content has to be in a
// local file, which goes through upload.
bool streams_uploads(const Backend& backend) {
  return std::holds_alternative<webdav::WebDavClient>(backend) ||
         std::holds_alternative<ftp::FtpClient>(backend) ||
         std::holds_alternative<sftp::SftpClient>(backend);
}

// Goes by the last part of the path alone, so an upload still in progress counts as well as an
// abandoned one. A folder with such a name is not hidden.
bool is_hidden_upload(const Backend& backend, const Entry& entry) {
  return std::holds_alternative<webdav::WebDavClient>(backend) && !entry.is_dir &&
         webdav::is_upload_name(split_parent(entry.path).second);
}

// Narrower than is_hidden_upload: the whole entry and the present time of this machine are handed
// over too, so that the WebDAV code can tell an abandoned upload from a running one.
bool is_upload_leftover(const Backend& backend, const Entry& entry) {
  const auto* w = std::get_if<webdav::WebDavClient>(&backend);
  return w && webdav::is_upload_leftover(*w, entry, std::chrono::system_clock::now());
}

// WebDAV is given the length with the request. existing is not passed to FTP, in line with
// refuses_existing, which is false for it.
Result<void> upload_stream(const Backend& backend, std::string_view path, std::uint64_t length,
                           std::function<Result<std::size_t>(char* buf, std::size_t max)> read,
                           Existing existing) {
  if (const auto* w = std::get_if<webdav::WebDavClient>(&backend))
    return webdav::upload_stream(*w, path, length, std::move(read), existing);
  // FTP and SFTP learn the end from the reader's 0; the length stays with
  // the caller, who checks it.
  if (const auto* f = std::get_if<ftp::FtpClient>(&backend)) return ftp::upload_stream(*f, path, read);
  if (const auto* s = std::get_if<sftp::SftpClient>(&backend)) return sftp::upload_stream(*s, path, read, existing);
  return std::unexpected(Error::not_implemented());
}

// Copies by way of this machine, whichever provider holds the file: a file of 2 GB needs 2 GB of
// local space and moves 4 GB over the network. The upload runs with the default stop token and the
// default choice for an existing target.
Result<void> copy(const Backend& backend, std::string_view from, std::string_view to) {
  auto temp = temp_path("copy");
  if (!temp) return std::unexpected(temp.error());
  const std::string local = temp->string();
  // Set up before the download starts, so the temporary file goes at each return below, including
  // after a download that broke off halfway.
  RemoveOnExit remove_temp{local};
  if (auto got = download_into(backend, from, local); !got) return got;
  return upload(backend, to, local);
}

// Adds no check of its own: what is answered for a folder that exists already, or for a missing
// parent, is up to the provider.
Result<void> mkdir(const Backend& backend, std::string_view path) {
  return std::visit(
      overloaded{
          [&](const S3Backend& b) { return s3::mkdir(b.client, b.bucket, path); },
          [&](const webdav::WebDavClient& w) { return webdav::mkdir(w, path); },
          [&](const swift::SwiftClient& s) { return swift::mkdir(s, path); },
          [&](const ftp::FtpClient& f) { return ftp::mkdir(f, path); },
          [&](const sftp::SftpClient& s) { return sftp::mkdir(s, path); },
          [&](const DropboxBackend& d) { return dropbox::mkdir(d.client, d.start_folder, path); },
          [&](const GoogleDriveBackend& g) { return gdrive::mkdir(g, path); },
          [&](const OnedriveBackend& o) { return onedrive::mkdir(o, path); },
          [&](const BoxBackend& x) { return boxprovider::mkdir(x, path); },
          [&](const mega::MegaClient& m) { return mega::mkdir(m, path); },
          [&](const pcloud::PcloudClient& p) { return pcloud::mkdir(p, path); },
      },
      backend);
}

// The start folder is refused before a provider is asked, because a delete that reached one with
// this path would be aimed at everything the connection shows.
Result<void> remove(const Backend& backend, std::string_view path, bool is_dir) {
  if (names_start_folder(path)) {
    // MEGA's refusal is built as an API error with the kind Forbidden, so a caller who looks at
    // the form of the error sees a different one than for the other providers.
    if (std::holds_alternative<mega::MegaClient>(backend))
      return std::unexpected(Error::api("MEGA", 400, std::string(kRefuseStartFolder))
                                 .with_kind(Error::Kind::Forbidden));
    return std::unexpected(start_folder_refusal());
  }
  // Dropbox, Google Drive, OneDrive and MEGA are not told is_dir. The other providers get it from
  // the caller, so for them it has to match what really lies at the path.
  return std::visit(
      overloaded{
          [&](const S3Backend& b) { return s3::remove(b.client, b.bucket, path, is_dir); },
          [&](const webdav::WebDavClient& w) { return webdav::remove(w, path, is_dir); },
          [&](const swift::SwiftClient& s) { return swift::remove(s, path, is_dir); },
          [&](const ftp::FtpClient& f) { return ftp::remove(f, path, is_dir); },
          [&](const sftp::SftpClient& s) { return sftp::remove(s, path, is_dir); },
          [&](const DropboxBackend& d) { return dropbox::remove(d.client, d.start_folder, path); },
          [&](const GoogleDriveBackend& g) { return gdrive::remove(g, path); },
          [&](const OnedriveBackend& o) { return onedrive::remove(o, path); },
          [&](const BoxBackend& x) { return boxprovider::remove(x, path, is_dir); },
          [&](const mega::MegaClient& m) { return mega::remove(m, path); },
          [&](const pcloud::PcloudClient& p) { return pcloud::remove(p, path, is_dir); },
      },
      backend);
}

}  // namespace vellora::backend
