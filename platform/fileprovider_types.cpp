/*
 * Maps file-provider values onto names the host understands and carries the state of one request's
 * progress. Extensions and errors are resolved through constant tables with a general fallback, so
 * a lookup answers something even for input no row covers. Progress keeps its counts, cancelled
 * flag and handler under one mutex, and runs the handler only after releasing it. Whichever of
 * installing a handler and cancelling comes second makes the handler run.
 */
#include "platform/fileprovider_types.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace vellora::platform::fp {

namespace {

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// Common document kinds; sorted by extension for the binary search below.
constexpr std::array kTypes = {
    TypeRow{"aac", "public.aac-audio"},
    TypeRow{"aif", "public.aiff-audio"},
    TypeRow{"aiff", "public.aiff-audio"},
    TypeRow{"avi", "public.avi"},
    TypeRow{"bmp", "com.microsoft.bmp"},
    TypeRow{"bz2", "public.bzip2-archive"},
    TypeRow{"c", "public.c-source"},
    TypeRow{"cc", "public.c-plus-plus-source"},
    TypeRow{"cpp", "public.c-plus-plus-source"},
    TypeRow{"css", "public.css"},
    TypeRow{"csv", "public.comma-separated-values-text"},
    TypeRow{"doc", "com.microsoft.word.doc"},
    TypeRow{"docx", "org.openxmlformats.wordprocessingml.document"},
    TypeRow{"epub", "org.idpf.epub-container"},
    TypeRow{"flac", "org.xiph.flac"},
    TypeRow{"gif", "com.compuserve.gif"},
    TypeRow{"gz", "org.gnu.gnu-zip-archive"},
    TypeRow{"h", "public.c-header"},
    TypeRow{"heic", "public.heic"},
    TypeRow{"hpp", "public.c-plus-plus-header"},
    TypeRow{"htm", "public.html"},
    TypeRow{"html", "public.html"},
    TypeRow{"ico", "com.microsoft.ico"},
    TypeRow{"java", "com.sun.java-source"},
    TypeRow{"jpeg", "public.jpeg"},
    TypeRow{"jpg", "public.jpeg"},
    TypeRow{"js", "com.netscape.javascript-source"},
    TypeRow{"json", "public.json"},
    TypeRow{"key", "com.apple.keynote.key"},
    TypeRow{"log", "com.apple.log"},
    TypeRow{"m4a", "com.apple.m4a-audio"},
    TypeRow{"m4v", "com.apple.m4v-video"},
    TypeRow{"md", "net.daringfireball.markdown"},
    TypeRow{"mkv", "org.matroska.mkv"},
    TypeRow{"mov", "com.apple.quicktime-movie"},
    TypeRow{"mp3", "public.mp3"},
    TypeRow{"mp4", "public.mpeg-4"},
    TypeRow{"numbers", "com.apple.numbers.numbers"},
    TypeRow{"odt", "org.oasis-open.opendocument.text"},
    TypeRow{"ogg", "org.xiph.ogg"},
    TypeRow{"pages", "com.apple.pages.pages"},
    TypeRow{"pdf", "com.adobe.pdf"},
    TypeRow{"png", "public.png"},
    TypeRow{"ppt", "com.microsoft.powerpoint.ppt"},
    TypeRow{"pptx", "org.openxmlformats.presentationml.presentation"},
    TypeRow{"py", "public.python-script"},
    TypeRow{"rb", "public.ruby-script"},
    TypeRow{"rtf", "public.rtf"},
    TypeRow{"sh", "public.shell-script"},
    TypeRow{"svg", "public.svg-image"},
    TypeRow{"swift", "public.swift-source"},
    TypeRow{"tar", "public.tar-archive"},
    TypeRow{"tif", "public.tiff"},
    TypeRow{"tiff", "public.tiff"},
    TypeRow{"ts", "public.mpeg-2-transport-stream"},
    TypeRow{"txt", "public.plain-text"},
    TypeRow{"wav", "com.microsoft.waveform-audio"},
    TypeRow{"webm", "org.webmproject.webm"},
    TypeRow{"webp", "org.webmproject.webp"},
    TypeRow{"xls", "com.microsoft.excel.xls"},
    TypeRow{"xlsx", "org.openxmlformats.spreadsheetml.sheet"},
    TypeRow{"xml", "public.xml"},
    TypeRow{"yaml", "public.yaml"},
    TypeRow{"yml", "public.yaml"},
    TypeRow{"zip", "public.zip-archive"},
};
// Checked at compile time, since a row out of order would make the binary search miss entries. A
// prefix sorts first, so "aif" stands before "aiff".
static_assert(std::is_sorted(kTypes.begin(), kTypes.end(),
                             [](const TypeRow& a, const TypeRow& b) {
                               return a.extension < b.extension;
                             }));

}  // namespace

std::string content_type_for_extension(std::string_view extension) {
  std::string lower(extension);
  // Only ASCII A to Z are folded, whatever the locale; bytes of UTF-8 sequences pass unchanged.
  // Taking unsigned char keeps bytes above 127 from turning negative.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), lower,
                             [](const TypeRow& row, const std::string& key) {
                               return row.extension < key;
                             });
  // lower_bound gives the first row not below the key, which need not be equal: "jpe" lands on
  // "jpeg" and an empty extension on "aac". Both fail this test and get public.data, as does a key
  // past the last row.
  if (it != kTypes.end() && it->extension == lower) return std::string(it->type);
  return std::string(kTypeData);
}

std::string_view domain_name(ErrorDomain d) {
  return d == ErrorDomain::file_provider ? "NSFileProviderErrorDomain" : "NSCocoaErrorDomain";
}

std::string describe(const Error& e) {
  return std::string(domain_name(e.domain)) + " " + std::to_string(e.code);
}

std::int64_t Progress::total_unit_count() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::int64_t Progress::completed_unit_count() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void Progress::set_completed_unit_count(std::int64_t n) {
  std::lock_guard lock(mutex_);
  // Stores an absolute count, not an increment, and does not clamp it to the total.
  completed_ = n;
}

bool Progress::finished() const {
  std::lock_guard lock(mutex_);
  // A request with a total of 0 counts as finished from the start.
  return completed_ >= total_;
}

void Progress::set_cancellation_handler(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (cancelled_) {
    // Unlocked first because the mutex is not recursive: a handler that calls cancelled() here
    // would otherwise deadlock. The handler is not stored, so a later cancel() cannot run it
    // again.
    lock.unlock();
    if (handler) handler();
    return;
  }
  // Replaces an earlier handler, which then no longer runs on cancellation.
  handler_ = std::move(handler);
}

void Progress::cancel() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taking the handler out under the lock that sets the flag lets just one caller run it, and
    // its captures are released when this call returns. The flag is already set by then, so the
    // handler sees cancelled() as true.
    handler = std::exchange(handler_, nullptr);
  }
  if (handler) handler();
}

bool Progress::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace vellora::platform::fp

namespace vellora::platform::fp {

namespace {

struct ErrnoRow {
  ErrorDomain domain;
  int code;
  int errnum;
};

// Rows match on domain and code together, because the numbers have meaning only within their
// domain.
constexpr std::array kErrnos = {
    ErrnoRow{ErrorDomain::file_provider, kErrorNoSuchItem, ENOENT},
    ErrnoRow{ErrorDomain::file_provider, kErrorFilenameCollision, EEXIST},
    ErrnoRow{ErrorDomain::file_provider, kErrorDirectoryNotEmpty, ENOTEMPTY},
    ErrnoRow{ErrorDomain::file_provider, kErrorDeletionRejected, EACCES},
    ErrnoRow{ErrorDomain::file_provider, kErrorInsufficientQuota, EDQUOT},
    ErrnoRow{ErrorDomain::file_provider, kErrorServerUnreachable, EIO},
    ErrnoRow{ErrorDomain::file_provider, kErrorNotAuthenticated, EKEYREJECTED},
    ErrnoRow{ErrorDomain::cocoa, kCocoaFileWriteNoPermission, EACCES},
    ErrnoRow{ErrorDomain::cocoa, kCocoaFileWriteInvalidFileName, EINVAL},
    ErrnoRow{ErrorDomain::cocoa, kCocoaUserCancelled, EINTR},
    ErrnoRow{ErrorDomain::cocoa, kCocoaFeatureUnsupported, ENOTSUP},
    ErrnoRow{ErrorDomain::cocoa, kCocoaFileWriteUnknown, EIO},
};

}  // namespace

int errno_of(const Error& e) {
  for (const auto& row : kErrnos)
    if (row.domain == e.domain && row.code == e.code) return row.errnum;
  // Anything without a row becomes EIO, including a default Error with code 0. The file-provider
  // code -1005 gives ENOENT, while -1005 in the Cocoa domain ends here.
  return EIO;
}

}  // namespace vellora::platform::fp
