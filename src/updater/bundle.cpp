/*
 * Locates the running application's folder, unpacks an update archive beside it, checks the new
 * program and exchanges the two folders by rename. The steps build on each other: Staging::make()
 * creates the sibling folder, extract() fills a folder given by the caller and answers where the
 * new bundle lies, check_program() examines the binary in it, and swap() moves the result into
 * place. extract() judges links twice, by their text before writing them and by what lies on disk
 * once all entries are there. Failures come back as Result errors, and the Staging destructor
 * removes whatever is left in its folder.
 */
#include "src/updater/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "src/base/unique_fd.h"

namespace vellora::updater {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
// Chosen when compiling, so check_program() accepts only binaries for the processor this updater
// was itself built for.
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "the updater knows no ELF machine for this processor"
#endif

Error fail(std::string text, Error::Kind kind = Error::Kind::Other) {
  return Error::other(std::move(text), kind);
}

Error unsafe(std::string_view name) {
  return fail("the update archive holds an entry that would leave its folder: " + std::string(name),
              Error::Kind::Forbidden);
}

// The entry's name without leading "./" pieces; none for a name that is
// absolute or climbs with "..".
std::optional<std::string> safe_name(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  fs::path p(name);
  fs::path out;
  // "./a//b/" becomes "a/b", while "./" becomes an empty string, which extract() skips as the
  // folder itself. Any ".." is refused, even in "a/../b" where it would not climb out.
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out.string();
}

// Whether a link at `name` pointing at `target` stays inside the folder.
bool link_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // Counts how many folders below the root the walk stands. For the name "a/b/l" it starts at 2:
  // the target "../../c" goes 1, 0, 1 and passes, while "../../../c" reaches -1 and is refused.
  int depth = 0;
  // The folder the link sits in, then the target's pieces.
  fs::path parent = fs::path(name).parent_path();
  for (const auto& part : parent)
    if (part != "." && !part.empty()) ++depth;
  for (const auto& part : fs::path(target)) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      // Tested at every step and not just at the end, because a target such as "../x/y" ends at a
      // positive depth although it has left the folder on the way.
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// Links followed while resolving one path; more is a circle.
constexpr int kMaxLinkHops = 40;

// Whether `name` (relative to root) stays inside root with every link on its
// way followed as it now lies on disk. A link judged alone can look harmless
// and still leave through another one (y -> ".", then x -> "y/.."), whatever
// the order they were unpacked in; parts that do not exist are taken as
// written.
bool resolves_inside(const fs::path& root, const fs::path& name) {
  std::vector<std::string> at;  // the resolved parts below root
  // Parts still to be walked. With y -> "." and x -> "y/..", the walk of "x" replaces it by "y",
  // "..", then "y" by ".", and the ".." finally meets an empty `at`, so the name is refused.
  std::deque<std::string> todo;
  for (const auto& part : name) todo.push_back(part.string());
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // An empty `at` is the root itself, so one more ".." would leave it.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    fs::path here = root;
    for (const auto& a : at) here /= a;
    struct stat st {};
    // Anything that is not a link stays in `at` as an ordinary part, and so does a part lstat
    // cannot find.
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return false;
    std::error_code ec;
    const fs::path target = fs::read_symlink(here, ec);
    if (ec || target.empty() || target.is_absolute()) return false;
    // A relative target counts from the folder that holds the link, so the link's own name goes
    // before the target's parts are walked.
    at.pop_back();
    std::vector<std::string> parts;
    for (const auto& t : target) parts.push_back(t.string());
    // The target's parts go in front of what remains of the path, since they stand in for the link
    // just removed.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return true;
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

Error archive_error(archive* a) {
  // The text belongs to the archive handle and may be null; it is copied into the Error before the
  // caller's unique_ptr frees the handle.
  const char* text = archive_error_string(a);
  return fail(std::string("the update archive could not be unpacked: ") +
              (text ? text : "unknown error"));
}

bool is_program(const fs::path& folder) {
  struct stat st {};
  // Asks only whether something of that name exists, be it a file, a folder or a link.
  // check_program() makes the strict test afterwards.
  return ::lstat((folder / kProgramName).c_str(), &st) == 0;
}

}  // namespace

Result<fs::path> running_bundle() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::other("/proc/self/exe: " + ec.message()));
  auto canonical = fs::weakly_canonical(exe, ec);
  if (ec) return std::unexpected(Error::other(exe.string() + ": " + ec.message()));
  return canonical.parent_path();
}

Result<void> check_writable(const fs::path& bundle) {
  // Renaming the bundle changes entries in its parent, and moving a folder under another parent
  // also needs write permission on the folder itself, because its ".." entry changes.
  for (const auto& folder : {bundle, bundle.parent_path()}) {
    if (::access(folder.c_str(), W_OK) != 0) {
      // Saved at once, since building the message below may change errno.
      const int err = errno;
      return std::unexpected(
          Error::other("the application folder " + folder.string() +
                           " cannot be changed by this user: " + std::strerror(err),
                       Error::Kind::Forbidden));
    }
  }
  return {};
}

Result<Staging> Staging::make(const fs::path& bundle) {
  // mkdtemp() replaces the X's in this string in place, so `pattern` afterwards holds the real
  // folder name.
  std::string pattern = (bundle.parent_path() / ".vellora-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(fail(std::string(kNoTempDir)));
  // Takes ownership before the device check, so a refusal below removes the new folder again.
  Staging staging{fs::path(pattern)};
  // rename() cannot cross file systems. The device numbers are compared because a bundle that is
  // itself a mount point differs from its parent, where the staging folder lies.
  struct stat a {}, b {};
  if (::stat(staging.path().c_str(), &a) != 0 || ::stat(bundle.c_str(), &b) != 0 ||
      a.st_dev != b.st_dev)
    return std::unexpected(fail(std::string(kOtherMount)));
  return staging;
}

Staging::~Staging() {
  // An empty path means the object was moved from or keep() was called; the folder is then no
  // longer its to remove.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Result<fs::path> extract(const fs::path& archive_path, const fs::path& into) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(fail("the update archive could not be unpacked"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Absolute names are refused below, before the folder's own (absolute)
  // path is put in front; libarchive then refuses ".." and writing through
  // any link on the way.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(archive_error(in.get()));

  // Links above the folder are resolved first, so that the refusal to write through links concerns
  // those inside it and not the way to it.
  const fs::path root = fs::weakly_canonical(into);
  std::vector<std::pair<std::string, std::string>> links;  // (name, as written in the archive)
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(archive_error(in.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string original = raw ? raw : "";
    auto name = safe_name(original);
    if (!name) return std::unexpected(unsafe(original));
    if (name->empty()) continue;  // the archive's own "./"

    const char* hard = archive_entry_hardlink(entry);
    if (hard) {
      // A hard link names another entry counted from the archive's root, not from the link's own
      // folder. It therefore passes the same name check and gets the root put in front.
      auto target = safe_name(hard);
      if (!target || target->empty()) return std::unexpected(unsafe(original));
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (!target || !link_stays_inside(*name, target))
            return std::unexpected(unsafe(original));
          // Remembered for the second check after the loop, which needs every link on disk.
          links.emplace_back(*name, original);
          break;
        }
        default:
          return std::unexpected(fail(
              "the update archive holds an entry that is neither a file, a folder nor a link: " +
              original));
      }
    }
    archive_entry_set_pathname(entry, (root / *name).c_str());
    // No set-id or sticky bits, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_uid(entry, ::geteuid());
    archive_entry_set_gid(entry, ::getegid());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(archive_error(out.get()));
    // A hard link shares the data of its target, so no content is copied for it.
    if (archive_entry_size(entry) > 0 && !hard) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return std::unexpected(archive_error(in.get()));
        // The offset is handed on with each block because a sparse file's blocks need not follow
        // one another.
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return std::unexpected(archive_error(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(archive_error(out.get()));
  }
  // Closing applies work libarchive puts off, such as the final times of folders, so its result
  // counts as part of the unpacking.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(archive_error(out.get()));
  // Every link once all are in place: a later link may lead an earlier one out.
  for (const auto& [name, original] : links)
    if (!resolves_inside(root, name)) return std::unexpected(unsafe(original));

  if (is_program(root)) return root;
  // A bundle packed as one folder.
  std::error_code ec;
  fs::path only;
  int count = 0;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    ++count;
    only = e.path();
  }
  // An archive holding just "app/vellora" answers root/app; a second entry beside "app" makes the
  // count 2 and gives kNoBinary. symlink_status() keeps a link to a folder from passing as the
  // folder.
  if (count == 1 && fs::is_directory(fs::symlink_status(only, ec)) && is_program(only)) return only;
  return std::unexpected(fail(std::string(kNoBinary), Error::Kind::NotFound));
}

Result<void> check_program(const fs::path& program) {
  auto bad = [] { return std::unexpected(fail(std::string(kBadBinary))); };
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return bad();
  // O_NOFOLLOW makes the open fail if the name has become a link since the lstat above.
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return bad();
  Elf64_Ehdr h{};
  std::size_t got = 0;
  // read() may deliver less than asked, so the header is gathered piece by piece. A file shorter
  // than the header reaches n == 0 and is refused.
  while (got < sizeof h) {
    ssize_t n = ::read(fd.get(), reinterpret_cast<char*>(&h) + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bad();
    got += static_cast<std::size_t>(n);
  }
  // ET_DYN is accepted beside ET_EXEC because position-independent executables carry that type.
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
      h.e_ident[EI_DATA] != ELFDATA2LSB || (h.e_type != ET_EXEC && h.e_type != ET_DYN) ||
      h.e_machine != kMachine)
    return bad();
  return {};
}

Result<void> swap(const fs::path& bundle, const fs::path& fresh, const fs::path& backup) {
  // The old folder has to go first, since rename() cannot replace a folder that is not empty. For
  // the same reason `backup` must not be a filled folder.
  if (::rename(bundle.c_str(), backup.c_str()) != 0)
    return std::unexpected(fail(std::string(kMoveFailed)));
  if (::rename(fresh.c_str(), bundle.c_str()) == 0) return {};
  if (::rename(backup.c_str(), bundle.c_str()) != 0)
    return std::unexpected(fail(
        "failed to install the update and to restore the previous app, which was left at " +
        backup.string()));
  return std::unexpected(fail(std::string(kMoveFailed)));
}

}  // namespace vellora::updater
