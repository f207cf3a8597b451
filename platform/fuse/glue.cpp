// The FUSE low-level operations: decode the request, call the Drive, reply.
// Calls that may wait for the extension go to a worker with the request's
// interrupt wired to the call; the rest answer here.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fuse/drive_util.h"
#include "platform/fuse/session.h"

namespace vellora::platform::fp::fuse {

namespace {

// What plain readdir names a child the kernel has no inode for yet.
constexpr ino_t kUnknownIno = 0xffffffff;

Session& session_of(fuse_req_t req) { return *static_cast<Session*>(fuse_req_userdata(req)); }
// For open files only: fh holds the Handle pointer that op_open or op_create put there, good until
// op_release. Folders keep a DirSnapshot pointer in the same field.
Handle* handle_of(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

// data is the call's id cast to a pointer, not an address, so an interrupt that comes just as the
// call ends reaches through no freed memory here.
void on_interrupt(fuse_req_t req, void* data) {
  session_of(req).calls.abort(reinterpret_cast<std::uintptr_t>(data), EINTR);
}

// Runs `body(call)` on a worker once its lane has a slot; body answers
// through call.answer(). A call left unanswered gets EIO. One beyond the
// bound waits for its turn without a thread, until an interrupt answers it.
template <class Body>
void dispatch(fuse_req_t req, Lane lane, Body body) {
  Session& s = session_of(req);
  // Gives an errno when the call is answered from outside the body. From here on replies go
  // through this one Call, because libfuse frees the request with its first reply and a second
  // would use it after that.
  auto call = std::make_shared<Call>([req](int errnum) { fuse_reply_err(req, errnum); });
  auto id = s.calls.add(call);
  if (!id) return (void)fuse_reply_err(req, EIO);
  // Set only after calls.add gave an id: libfuse calls the function from inside this line when the
  // interrupt has come already, and abort needs the id to be known by then.
  fuse_req_interrupt_func(req, on_interrupt, reinterpret_cast<void*>(static_cast<std::uintptr_t>(*id)));
  Gate::Job job;
  job.lane = lane;
  // Only the contents lane shares its slots out by program.
  if (lane == Lane::contents) job.program = program_of(fuse_req_ctx(req)->pid);
  job.stop = call->token();
  // The session outlives the job: a stop does not wait for it.
  job.run = [keep = s.shared_from_this(), req, call, id = *id, body = std::move(body)]() mutable {
    body(*call);
    // Has no effect when the body has answered or an interrupt came first; without it a body that
    // returns with no reply would leave the program waiting.
    call->answer([&] { fuse_reply_err(req, EIO); });
    keep->calls.remove(id);
  };
  // Interrupted or stopped while it waited (answered already), or no thread
  // could be started at all.
  job.drop = [keep = s.shared_from_this(), req, call, id = *id] {
    call->answer([&] { fuse_reply_err(req, EAGAIN); });
    keep->calls.remove(id);
  };
  if (s.gate.submit(std::move(job))) return;
  // Through the call, not straight to req: an interrupt may have answered since its function was
  // set above.
  call->answer([&] { fuse_reply_err(req, EIO); });
  s.calls.remove(*id);
}

// Builds the reply that hands an inode to the kernel. The generation is the same for all, so the
// inode number alone tells items apart; names and attributes run out together after entry_seconds.
fuse_entry_param entry_of(Session& s, Ino ino, const struct stat& st) {
  fuse_entry_param e{};
  e.ino = ino;
  e.generation = 1;
  e.attr = st;
  e.attr_timeout = s.drive->entry_seconds();
  e.entry_timeout = s.drive->entry_seconds();
  return e;
}

void reply_entry(fuse_req_t req, Session& s, const std::expected<std::pair<Ino, struct stat>, int>& got) {
  if (got) {
    fuse_entry_param e = entry_of(s, got->first, got->second);
    // An entry reply gives the kernel one lookup on the inode, returned later through op_forget.
    // When the reply does not arrive, the kernel has nothing to return, so the lookup is taken
    // back here.
    if (fuse_reply_entry(req, &e) != 0) s.drive->forget(got->first, 1);
    return;
  }
  // Sent as a success with ino 0, since a plain ENOENT error would not be cached and each probe
  // for an absent name would come back here.
  if (got.error() == ENOENT) {
    // A negative entry: the kernel asks again only once it runs out.
    fuse_entry_param e{};
    e.entry_timeout = s.drive->entry_seconds();
    fuse_reply_entry(req, &e);
    return;
  }
  fuse_reply_err(req, got.error());
}

void op_init(void*, fuse_conn_info* conn) {
  // O_TRUNC comes with the open: a file replaced whole is never fetched first.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // Writes have to reach op_write as programs make them. With the writeback cache the kernel would
  // hold dirty pages and keep size and mtime itself, so the Drive would learn of a change late.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session& s = session_of(req);
  std::string n(name);
  // Answered on this thread when the Drive can tell at once; an empty result sends the same
  // question to a worker. The name is copied because libfuse's buffer does not outlast this
  // handler.
  if (auto now = s.drive->lookup_now(parent, n)) return reply_entry(req, s, *now);
  dispatch(req, Lane::names, [req, &s, parent, n](Call& call) {
    auto got = s.drive->lookup(parent, n, call.token());
    call.answer([&] { reply_entry(req, s, got); });
  });
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  session_of(req).drive->forget(ino, nlookup);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto& d = *session_of(req).drive;
  for (size_t i = 0; i < count; ++i) d.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void reply_attr(fuse_req_t req, Session& s, const std::expected<struct stat, int>& got) {
  if (!got) return (void)fuse_reply_err(req, got.error());
  fuse_reply_attr(req, &*got, s.drive->entry_seconds());
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Session& s = session_of(req);
  if (auto now = s.drive->attr_now(ino)) return reply_attr(req, s, *now);
  dispatch(req, Lane::names, [req, &s, ino](Call& call) {
    auto got = s.drive->getattr(ino, call.token());
    call.answer([&] { reply_attr(req, s, got); });
  });
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  Session& s = session_of(req);
  Drive::SetAttr set;
  if (to_set & FUSE_SET_ATTR_MODE) set.mode = attr->st_mode;
  if (to_set & FUSE_SET_ATTR_UID) set.uid = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) set.gid = attr->st_gid;
  if (to_set & FUSE_SET_ATTR_SIZE) set.size = attr->st_size;
  // The NOW flag is tested first: the kernel sets it along with the plain flag, and the time in
  // attr is then not the one to use.
  if (to_set & FUSE_SET_ATTR_MTIME_NOW)
    set.mtime = std::chrono::system_clock::now();
  else if (to_set & FUSE_SET_ATTR_MTIME)
    set.mtime = time_of(attr->st_mtim);
  if (to_set & FUSE_SET_ATTR_ATIME_NOW)
    set.atime = std::chrono::system_clock::now();
  else if (to_set & FUSE_SET_ATTR_ATIME)
    set.atime = time_of(attr->st_atim);
  Handle* h = fi ? handle_of(fi) : nullptr;
  // A new size concerns the file's contents, so it waits in the contents lane; mode, owner and
  // times alone go with the names.
  dispatch(req, set.size ? Lane::contents : Lane::names, [req, &s, ino, set, h](Call& call) {
    auto got = s.drive->setattr(ino, set, h, call.token());
    call.answer([&] { reply_attr(req, s, got); });
  });
}

// A folder's listing as it was at opendir, kept until releasedir. Readdir offsets are positions in
// it, so a folder that changes between two readdir calls does not shift the places of this reader.
struct DirSnapshot {
  Ino self = 0;
  Ino parent = 0;
  std::vector<DirEntry> entries;
};

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Session& s = session_of(req);
  dispatch(req, Lane::names, [req, &s, ino, fi_copy = *fi](Call& call) mutable {
    auto got = s.drive->list(ino, call.token());
    if (!got) return (void)call.answer([&] { fuse_reply_err(req, got.error()); });
    auto* snap = new DirSnapshot{ino, ino, std::move(*got)};
    fi_copy.fh = reinterpret_cast<std::uint64_t>(snap);
    // Stays false both when the reply fails and when an interrupt answered first, so that the
    // function never ran. In either case the kernel has no open folder to release, and the
    // snapshot is freed here.
    bool sent = false;
    call.answer([&] { sent = fuse_reply_open(req, &fi_copy) == 0; });
    if (!sent) delete snap;
  });
}

void readdir_common(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  Session& s = session_of(req);
  auto* snap = reinterpret_cast<DirSnapshot*>(fi->fh);
  std::string buf(size, '\0');
  size_t used = 0;
  const size_t total = snap->entries.size() + 2;
  // Places 0 and 1 are the dots, the entries follow from 2. Each goes out with offset i + 1, where
  // the next call resumes: with three entries total is 5, and if places 0 to 2 fit, the next call
  // has off 3 and starts at entries[1]. At off 5 the loop does not run, and the empty reply means
  // the end.
  for (size_t i = static_cast<size_t>(off); i < total; ++i) {
    const bool dots = i < 2;
    const std::string name = i == 0 ? "." : i == 1 ? ".." : snap->entries[i - 2].name;
    size_t n;
    if (plus) {
      fuse_entry_param ep{};
      std::optional<std::pair<Ino, struct stat>> noted;
      if (dots) {
        // ep.ino stays 0 for the dots, so the kernel takes no lookup on them and there is none to
        // forget.
        ep.attr.st_ino = i == 0 ? snap->self : snap->parent;
        ep.attr.st_mode = S_IFDIR;
      } else {
        noted = s.drive->note_listed(snap->self, snap->entries[i - 2].item);
        if (!noted) continue;
        ep = entry_of(s, noted->first, noted->second);
      }
      n = fuse_add_direntry_plus(req, buf.data() + used, size - used, name.c_str(), &ep,
                                 static_cast<off_t>(i + 1));
      // A size above the room left means the entry was not added. The next call starts at this
      // child and notes it anew, so the lookup just counted is taken back.
      if (n > size - used) {
        if (noted) s.drive->forget(noted->first, 1);
        break;
      }
    } else {
      struct stat st {};
      st.st_ino = dots ? (i == 0 ? snap->self : snap->parent) : kUnknownIno;
      st.st_mode = dots || is_folder(snap->entries[i - 2].item) ? S_IFDIR : S_IFREG;
      n = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &st,
                            static_cast<off_t>(i + 1));
      if (n > size - used) break;
    }
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  readdir_common(req, size, off, fi, false);
}
void op_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  readdir_common(req, size, off, fi, true);
}
void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirSnapshot*>(fi->fh);
  fuse_reply_err(req, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Session& s = session_of(req);
  dispatch(req, Lane::contents, [req, &s, ino, fi_copy = *fi](Call& call) mutable {
    auto got = s.drive->open_file(ino, fi_copy.flags, call.token());
    if (!got) return (void)call.answer([&] { fuse_reply_err(req, got.error()); });
    fi_copy.fh = reinterpret_cast<std::uint64_t>(*got);
    // Pages cached from another version never serve this open.
    fi_copy.keep_cache = 0;
    fi_copy.direct_io = (*got)->uncached;
    // Readers have nothing to flush at close.
    fi_copy.noflush = (fi_copy.flags & O_ACCMODE) == O_RDONLY;
    bool sent = false;
    call.answer([&] { sent = fuse_reply_open(req, &fi_copy) == 0; });
    // No op_release will come for an open the kernel never heard of, so the handle is given back
    // here.
    if (!sent) s.drive->release(*got);
  });
}

// Replies inside the callback, while the descriptor is at hand. The buffer names the descriptor
// and an offset instead of bytes, so libfuse can splice from the backing file; a read that crosses
// its end comes back short.
void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  session_of(req).drive->with_backing(handle_of(fi), [&](int fd) {
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = fd;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
  });
}

void op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
  auto got = session_of(req).drive->write(handle_of(fi), data, size, off);
  if (!got) return (void)fuse_reply_err(req, got.error());
  fuse_reply_write(req, *got);
}

// close(): the bytes are in the working copy already; the upload follows.
void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // Comes for each close of a descriptor, so several times for one open after dup or fork; the
  // errno is what close() returns.
  fuse_reply_err(req, session_of(req).drive->flush(handle_of(fi)));
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  Session& s = session_of(req);
  Handle* h = handle_of(fi);
  dispatch(req, Lane::contents, [req, &s, h](Call& call) {
    int err = s.drive->fsync(h, call.token());
    call.answer([&] { fuse_reply_err(req, err); });
  });
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  session_of(req).drive->release(handle_of(fi));
  fuse_reply_err(req, 0);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  // A mode without type bits counts as a regular file: 0644 passes as 0100644 does, while a FIFO's
  // 0010644 gets EPERM.
  if (!S_ISREG(mode) && (mode & S_IFMT) != 0) return (void)fuse_reply_err(req, EPERM);
  Session& s = session_of(req);
  dispatch(req, Lane::names, [req, &s, parent, n = std::string(name), fi_copy = *fi](Call& call) mutable {
    if (int bad = new_name_error(n)) return (void)call.answer([&] { fuse_reply_err(req, bad); });
    auto got = s.drive->create(parent, n, fi_copy.flags, call.token());
    if (!got) return (void)call.answer([&] { fuse_reply_err(req, got.error()); });
    fi_copy.fh = reinterpret_cast<std::uint64_t>(got->first);
    fi_copy.keep_cache = 0;
    fuse_entry_param e = entry_of(s, got->second.first, got->second.second);
    bool sent = false;
    call.answer([&] { sent = fuse_reply_create(req, &e, &fi_copy) == 0; });
    // A lost reply leaves two things the kernel will not return: the open handle and the lookup on
    // the new inode.
    if (!sent) {
      s.drive->release(got->first);
      s.drive->forget(got->second.first, 1);
    }
  });
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  Session& s = session_of(req);
  dispatch(req, Lane::names, [req, &s, parent, n = std::string(name)](Call& call) {
    if (int bad = new_name_error(n)) return (void)call.answer([&] { fuse_reply_err(req, bad); });
    auto got = s.drive->mkdir(parent, n, call.token());
    bool sent = false;
    call.answer([&] {
      // Set first, so that after a successful mkdir false is left for two cases: an interrupt
      // answered before this ran, or the entry reply failed. The folder stays made; just the
      // kernel's lookup is taken back.
      sent = true;
      if (!got) return (void)fuse_reply_err(req, got.error());
      fuse_entry_param e = entry_of(s, got->first, got->second);
      sent = fuse_reply_entry(req, &e) == 0;
    });
    if (got && !sent) s.drive->forget(got->first, 1);
  });
}

void remove_child(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
  Session& s = session_of(req);
  dispatch(req, Lane::names, [req, &s, parent, n = std::string(name), folder](Call& call) {
    int err = s.drive->unlink(parent, n, folder, call.token());
    call.answer([&] { fuse_reply_err(req, err); });
  });
}
void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_child(req, parent, name, false); }
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_child(req, parent, name, true); }

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname, unsigned int flags) {
  Session& s = session_of(req);
  dispatch(req, Lane::names, [req, &s, parent, n = std::string(name), newparent, nn = std::string(newname),
                 flags](Call& call) {
    int err = s.drive->rename(parent, n, newparent, nn, flags, call.token());
    call.answer([&] { fuse_reply_err(req, err); });
  });
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  // The origin's space is not known here: a large, free volume.
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  // 2^32 blocks of 4096 bytes make 16 TiB, all of it free, so a program that checks for room
  // before a copy goes ahead.
  st.f_blocks = std::uint64_t{1} << 32;
  st.f_bfree = st.f_blocks;
  st.f_bavail = st.f_blocks;
  st.f_files = std::uint64_t{1} << 24;
  st.f_ffree = st.f_files;
  st.f_favail = st.f_files;
  st.f_namemax = kNameMax;
  fuse_reply_statfs(req, &st);
}

void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EPERM); }
// No symlink can be made here, and EINVAL is what readlink gives for anything that is not one.
void op_readlink(fuse_req_t req, fuse_ino_t) { fuse_reply_err(req, EINVAL); }
void op_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
  fuse_reply_err(req, ENOTSUP);
}
void op_getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, ENOTSUP); }
void op_listxattr(fuse_req_t req, fuse_ino_t, size_t) { fuse_reply_err(req, ENOTSUP); }
void op_removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }

fuse_lowlevel_ops make_ops() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.fsync = op_fsync;
  ops.release = op_release;
  ops.create = op_create;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.statfs = op_statfs;
  ops.link = op_link;
  ops.symlink = op_symlink;
  ops.mknod = op_mknod;
  ops.readlink = op_readlink;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& operations() {
  static const fuse_lowlevel_ops kOps = make_ops();
  return kOps;
}

}  // namespace vellora::platform::fp::fuse
