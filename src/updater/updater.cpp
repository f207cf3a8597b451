/*
 * Finds a newer release through the configured endpoints and replaces the application folder with
 * it. install() drives the whole sequence: check() obtains an Update from a manifest, download()
 * stores its archive in a staging folder, verify() ties that archive to the public key and the
 * announced version, and the bundle functions unpack, test and swap it. The order matters, since
 * nothing is unpacked before its signature has been verified and the running bundle is not moved
 * before the new program has been checked. An InstallLock keeps two installs from running at once.
 */
#include "src/updater/updater.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include <chrono>

#include "src/base/json.h"
#include "src/base/semver.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"
#include "src/http/http.h"
#include "src/updater/bundle.h"
#include "src/updater/minisign.h"

namespace vellora::updater {

namespace fs = std::filesystem;

namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t kManifestCap = 1 << 20;
// Applies to the manifest request only; download() leaves the timeout of its request as
// constructed.
constexpr std::chrono::seconds kManifestTimeout{60};

Error fail(std::string_view text, Error::Kind kind = Error::Kind::Other) {
  return Error::other(std::string(text), kind);
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.size() > scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // Null when the member is missing. read_manifest() turns that into an error for required members
  // and leaves optional ones empty.
  return v ? v->string() : nullptr;
}

std::string status_text(std::uint16_t status) {
  namespace bhttp = boost::beast::http;
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string out = std::to_string(status);
  // Beast answers "<unknown-status>" for codes it does not know, so 404 gives "404 Not Found"
  // while an unknown code gives the bare number.
  if (!reason.empty() && reason != "<unknown-status>") out += " " + std::string(reason);
  return out;
}

}  // namespace

std::string current_target() {
  utsname u{};
  if (::uname(&u) != 0) return "linux-unknown";
  // For example "linux-x86_64". read_manifest() looks this up under `platforms` when the settings
  // name no target.
  return "linux-" + std::string(u.machine);
}

InstallLock& install_lock() {
  // One lock for the whole process, created on first use.
  static InstallLock lock;
  return lock;
}

Result<void> check_settings(const Settings& settings) {
  if (settings.endpoints.empty()) return std::unexpected(fail(kNoEndpoints));
  // A single endpoint without https refuses the whole list, before any request goes out.
  for (const auto& e : settings.endpoints)
    if (!is_https(e)) return std::unexpected(fail(kInsecureEndpoint));
  return {};
}

Result<std::optional<Update>> read_manifest(std::string_view body, const Settings& settings) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::unexpected(fail(kInvalidRelease, Error::Kind::Other));
  const std::string* version = text_member(*doc, "version");
  if (!version) return std::unexpected(fail(kInvalidRelease));
  // A leading "v" is how tags are often written; the rest must be a version.
  std::string_view version_text = *version;
  if (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto offered = semver::parse(version_text);
  auto running = semver::parse(settings.current_version);
  if (!offered || !running) return std::unexpected(fail(kInvalidRelease));
  // An equal or older version is a success with an empty optional. This comes before the url and
  // signature are looked at, so a manifest lacking them is no error when it offers nothing new.
  if (semver::compare(*offered, *running) <= 0) return std::optional<Update>();

  Update update;
  // Stored without the "v", so "v1.4.0" becomes "1.4.0"; verify() compares this very text with the
  // signed version.
  update.version = std::string(version_text);
  if (auto* notes = text_member(*doc, "notes")) update.notes = *notes;
  if (auto* date = text_member(*doc, "pub_date")) update.pub_date = *date;

  // The url and signature may stand at the top level or in a per-platform entry. Once a
  // `platforms` member exists, the top level is no longer used for them, even if the target is
  // missing there.
  const json::Value* source = &*doc;
  if (const json::Value* platforms = doc->find("platforms")) {
    const std::string target = settings.target.empty() ? current_target() : settings.target;
    const json::Value* entry = platforms->is_object() ? platforms->find(target) : nullptr;
    if (!entry || !entry->is_object())
      return std::unexpected(fail("the platform `" + target +
                                      "` was not found in the response `platforms` object",
                                  Error::Kind::NotFound));
    source = entry;
  }
  const std::string* url = text_member(*source, "url");
  if (!url) return std::unexpected(fail(kNoUrl));
  const std::string* signature = text_member(*source, "signature");
  if (!signature) return std::unexpected(fail(kNoSignature));
  update.url = *url;
  update.signature = *signature;
  return update;
}

Result<std::optional<Update>> check(const Settings& settings, const http::Client& client) {
  if (auto ok = check_settings(settings); !ok) return std::unexpected(ok.error());
  // The latest failure, reported only if no endpoint delivers a usable body.
  std::optional<Error> last;
  for (const auto& endpoint : settings.endpoints) {
    http::Request request("GET", endpoint);
    request.header("Accept", "application/json")
        .header("User-Agent", std::string(http::kUserAgent));
    request.timeout = kManifestTimeout;
    auto response = client.send(std::move(request));
    if (!response) {
      last = response.error();
      continue;
    }
    // A status outside 2xx moves on to the next endpoint, as do a failed request and a body over
    // the cap.
    if (response->status() < 200 || response->status() > 299) {
      last = fail(kInvalidRelease, Error::kind_of_status(response->status()));
      continue;
    }
    auto body = response->read_capped(kManifestCap);
    if (!body) {
      last = body.error();
      continue;
    }
    if (body->over_cap) {
      last = fail(kInvalidRelease);
      continue;
    }
    // The first endpoint that delivers a complete body decides. If that body is malformed or
    // offers nothing newer, the remaining endpoints are not asked.
    return read_manifest(body->bytes, settings);
  }
  return std::unexpected(last.value_or(fail(kInvalidRelease)));
}

Result<void> download(const Update& update, const fs::path& file, const http::Client& client) {
  // This address comes from the manifest, so check_settings() has not covered it.
  if (!is_https(update.url)) return std::unexpected(fail(kInsecureDownload));
  http::Request request("GET", update.url);
  request.header("Accept", "application/octet-stream")
      .header("User-Agent", std::string(http::kUserAgent));
  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(response.error());
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(fail("Download request failed with status: " + status_text(response->status()),
                                Error::kind_of_status(response->status())));
  // O_EXCL demands that the file be new, so an existing file or link at that path is an error
  // rather than something written over.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(Error::os(file.string(), errno));
  auto streamed = response->stream_body([&](std::string_view piece) -> Result<bool> {
    if (int err = util::write_all(fd.get(), piece); err != 0)
      return std::unexpected(Error::os(file.string(), err));
    return true;
  });
  if (!streamed) return std::unexpected(streamed.error());
  // Write errors may surface only when the data reaches the disk; here they end the download
  // before verify() reads the file.
  if (::fsync(fd.get()) != 0) return std::unexpected(Error::os(file.string(), errno));
  return {};
}

Result<void> verify(const Update& update, std::string_view public_key, const fs::path& archive) {
  auto key = decode_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = decode_signature(update.signature);
  if (!sig) return std::unexpected(sig.error());
  if (auto ok = verify_file(*key, *sig, archive); !ok) return ok;
  // The trusted comment is covered by the signature; the manifest is not, so
  // a manifest that names another version than the one signed is refused.
  const std::string signed_for = signed_version(sig->trusted_comment);
  // The comparison is exact text, not version order: a signed "v1.4.0" does not match "1.4.0", and
  // a comment without the field counts as a mismatch.
  if (signed_for != update.version)
    return std::unexpected(fail("The update was signed for version " +
                                    (signed_for.empty() ? std::string("(none)") : signed_for) +
                                    " but the update endpoint announced version " + update.version +
                                    ". The endpoint response may have been tampered with to force "
                                    "installing a different release.",
                                Error::Kind::Forbidden));
  return {};
}

Result<fs::path> install(const Settings& settings, const fs::path& bundle,
                         const http::Client& client, InstallLock& lock) {
  if (!lock.try_take()) return std::unexpected(fail(kAlreadyInstalling, Error::Kind::Conflict));
  bool done = false;
  struct Release {
    InstallLock& lock;
    bool& done;
    // Every early return frees the lock. Because `staging` is declared later, it is destroyed
    // first, so its folder has been dealt with before another install can begin.
    ~Release() {
      if (!done) lock.release();
    }
  } release{lock, done};

  auto found = check(settings, client);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(fail(kNoUpdate, Error::Kind::NotFound));
  // Refers into `found`, which therefore has to stay alive and unchanged until the end.
  const Update& update = **found;

  if (auto ok = check_writable(bundle); !ok) return std::unexpected(ok.error());
  auto staging = Staging::make(bundle);
  if (!staging) return std::unexpected(staging.error());
  const fs::path archive = staging->path() / "update.tar.gz";
  if (auto ok = download(update, archive, client); !ok) return std::unexpected(ok.error());
  if (auto ok = verify(update, settings.public_key, archive); !ok) return std::unexpected(ok.error());

  // A folder of its own, because extract() counts the entries of the folder it unpacks into and
  // the archive lying there would be counted too.
  const fs::path unpacked = staging->path() / "new";
  std::error_code ec;
  if (!fs::create_directory(unpacked, ec) || ec) return std::unexpected(fail(kNoTempDir));
  auto fresh = extract(archive, unpacked);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto ok = check_program(*fresh / kProgramName); !ok) return std::unexpected(ok.error());

  // Inside the staging folder, hence on the bundle's file system, and removed together with it
  // after a successful swap.
  const fs::path backup = staging->path() / "previous";
  if (auto ok = swap(bundle, *fresh, backup); !ok) {
    // The previous app is still in the staging folder when it could not go back.
    if (fs::exists(fs::symlink_status(backup, ec))) staging->keep();
    return std::unexpected(ok.error());
  }
  // After success the lock stays taken, so a further install() with the same lock answers
  // kAlreadyInstalling.
  done = true;
  return bundle / kProgramName;
}

}  // namespace vellora::updater
