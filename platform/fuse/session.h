// The FUSE session of one presented domain: the mount, the loop
// threads that read the kernel's requests, the workers that answer the
// ones that wait, and the notifier that passes change passes on to the
// kernel. The FUSE glue (glue.cpp) decodes and replies; what a call means
// is the Drive's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fuse/calls.h"
#include "platform/fuse/drive.h"

struct fuse_session;
struct fuse_loop_config;
struct fuse_lowlevel_ops;

namespace vellora::platform::fp::fuse {

struct Session : std::enable_shared_from_this<Session> {
  std::shared_ptr<Drive> drive;
  CallTable calls;
  // The workers, within the presenter's share of the bound.
  Gate gate{kContentCalls, kNameCalls};
  fuse_session* session = nullptr;
  fuse_loop_config* loop_config = nullptr;

  std::mutex notes_mu;
  std::condition_variable notes_cv;
  std::deque<WorkingSetReport> notes;
  bool notes_end = false;
  std::uint64_t notes_applied = 0;  // change passes the view shows
  std::thread notifier;

  std::mutex loop_mu;
  std::condition_variable loop_cv;
  bool loop_done = false;
  std::thread loop;
  bool stopped = false;

  // Mounts at `folder` and starts answering.
  static std::expected<std::shared_ptr<Session>, std::string> start(std::shared_ptr<Drive> drive,
                                                                    const std::string& fs_name,
                                                                    const std::filesystem::path& folder);
  void changed(const WorkingSetReport& report);
  // Answers every waiting call (EIO), unmounts lazily and ends the loop;
  // never waits for the extension.
  void stop();
};

// The low-level operations (glue.cpp).
const fuse_lowlevel_ops& operations();

}  // namespace vellora::platform::fp::fuse
