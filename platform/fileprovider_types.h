// The file-provider framework's value types as the extension sees them: item
// identifiers and the special containers, items with their versions and
// capabilities, the changed-field and delete-option flags, the error domains
// and codes handed back to the host, sync anchors and request progress.
// Only values live here; the host that calls the extension is elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::platform::fp {

// ---- identifiers -------------------------------------------------------------

using ItemIdentifier = std::string;

// The containers every domain has. The root is never stored by the extension.
inline constexpr std::string_view kRootContainer = "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view kWorkingSetContainer =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr std::string_view kTrashContainer = "NSFileProviderTrashContainerItemIdentifier";

// One served location: the identifier keys the extension's state and the
// drive list; the display name names the root item.
struct Domain {
  std::string identifier;
  std::string display_name;
};

// ---- items -------------------------------------------------------------------

// Opaque version bytes: the content part changes with the contents, the
// metadata part also with the name and place.
struct ItemVersion {
  std::string content;
  std::string metadata;
  bool operator==(const ItemVersion&) const = default;
};

// The content version the host passes for an item it has never synced. No
// item version the extension hands out is empty, so the empty bytes cannot be
// mistaken for a real version.
inline const std::string& before_first_sync_component() {
  static const std::string kEmpty;
  return kEmpty;
}

using SyncAnchor = std::string;  // opaque bytes

enum Capability : std::uint32_t {
  kAllowsReading = 1,
  kAllowsWriting = 2,
  kAllowsReparenting = 4,
  kAllowsRenaming = 8,
  kAllowsTrashing = 16,
  kAllowsDeleting = 32,
  kAllowsEvicting = 64,
  kAllowsContentEnumerating = kAllowsReading,
  kAllowsAddingSubItems = kAllowsWriting,
};

// The item fields a modification may report as changed (and hand back as
// still pending).
enum ItemField : std::uint64_t {
  kFieldContents = 1u << 0,
  kFieldFilename = 1u << 1,
  kFieldParentItemIdentifier = 1u << 2,
  kFieldLastUsedDate = 1u << 3,
  kFieldTagData = 1u << 4,
  kFieldFavoriteRank = 1u << 5,
  kFieldCreationDate = 1u << 6,
  kFieldContentModificationDate = 1u << 7,
  kFieldFileSystemFlags = 1u << 8,
  kFieldExtendedAttributes = 1u << 9,
  kFieldTypeAndCreator = 1u << 10,
};
using ItemFields = std::uint64_t;

struct DeleteItemOptions {
  bool recursive = false;
};

using SystemTime = std::chrono::system_clock::time_point;

// Uniform type identifiers the extension names.
inline constexpr std::string_view kTypeFolder = "public.folder";
inline constexpr std::string_view kTypeData = "public.data";
inline constexpr std::string_view kTypeSymbolicLink = "public.symlink";

// The type of a file name extension (without the dot, any letter case) among
// the types that conform to public.data; public.data itself when the
// extension is empty or unknown.
std::string content_type_for_extension(std::string_view extension);

// What the extension answers for every file and folder.
struct Item {
  ItemIdentifier identifier;
  ItemIdentifier parent_identifier;
  std::string filename;
  std::string content_type;
  std::optional<std::int64_t> document_size;  // none for folders
  std::optional<SystemTime> content_modification_date;
  std::optional<SystemTime> creation_date;
  ItemVersion version;
  std::uint32_t capabilities = 0;

  bool operator==(const Item&) const = default;
};

// ---- errors ------------------------------------------------------------------

enum class ErrorDomain : std::uint8_t { file_provider, cocoa };

// The file-provider error domain's codes.
inline constexpr int kErrorNotAuthenticated = -1000;
inline constexpr int kErrorFilenameCollision = -1001;
inline constexpr int kErrorInsufficientQuota = -1003;
inline constexpr int kErrorServerUnreachable = -1004;
inline constexpr int kErrorNoSuchItem = -1005;
inline constexpr int kErrorDeletionRejected = -1006;
inline constexpr int kErrorDirectoryNotEmpty = -1007;
// The Cocoa domain's codes.
inline constexpr int kCocoaFileWriteUnknown = 512;
inline constexpr int kCocoaFileWriteNoPermission = 513;
inline constexpr int kCocoaFileWriteInvalidFileName = 514;
inline constexpr int kCocoaUserCancelled = 3072;
inline constexpr int kCocoaFeatureUnsupported = 3328;

struct Error {
  ErrorDomain domain = ErrorDomain::file_provider;
  int code = 0;
  bool operator==(const Error&) const = default;
};

// "NSFileProviderErrorDomain" or "NSCocoaErrorDomain".
std::string_view domain_name(ErrorDomain d);
// "NSFileProviderErrorDomain -1005" and the like, for logs and test output.
std::string describe(const Error& e);

// The errno a filesystem call answers for an error of the extension: no such
// item ENOENT, a name taken EEXIST, not empty ENOTEMPTY, refused EACCES, the name refused EINVAL,
// the sign-in refused EKEYREJECTED, quota EDQUOT, cancelled EINTR,
// unsupported ENOTSUP, and EIO for the server's and transport's failures.
// Each class of failure keeps an errno of its own, so the presenter acts on
// the class the storage answered.
int errno_of(const Error& e);

// ---- progress ----------------------------------------------------------------

// The progress of one request: its unit counts and a cancellation that the
// host may trigger from any thread. A handler installed after the
// cancellation runs at once; each handler runs at most once.
class Progress {
 public:
  explicit Progress(std::int64_t total_unit_count) : total_(total_unit_count) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::int64_t total_unit_count() const;
  std::int64_t completed_unit_count() const;
  void set_completed_unit_count(std::int64_t n);
  bool finished() const;  // completed >= total

  void set_cancellation_handler(std::function<void()> handler);
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t total_ = 0;
  std::int64_t completed_ = 0;
  bool cancelled_ = false;
  std::function<void()> handler_;
};

}  // namespace vellora::platform::fp
