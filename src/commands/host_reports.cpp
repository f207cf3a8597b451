// What the extension host reports to the window through the app-group
// folder: the files it kept in the recovery folder, the uploads each drive
// still has to send, and the quit the window lets go ahead once the user
// chose about them.
#include <atomic>

#include "src/appgroup/notices.h"
#include "src/appgroup/upload_status.h"
#include "src/commands/bodies.h"

namespace vellora::commands {

std::string notices_json(const std::vector<appgroup::Notice>& notices) {
  std::string out = "[";
  for (const auto& n : notices) {
    if (out.size() > 1) out += ",";
    out += appgroup::render_notice(n);
  }
  return out + "]";
}

Answer cmd_take_notices(const Args&, const Call&) { return notices_json(appgroup::take_notices()); }

Answer cmd_pending_uploads(const Args&, const Call&) {
  return appgroup::render_pending_uploads(appgroup::read_pending_uploads());
}

namespace {
std::atomic<std::uint64_t> quit_questions{0};
}  // namespace

std::uint64_t quit_questions_shown() { return quit_questions.load(); }

Answer cmd_quit_question_shown(const Args&, const Call&) {
  ++quit_questions;
  return "null";
}

Answer cmd_quit_app(const Args&, const Call& call) {
  if (!call.app) return fail("no application to quit");
  call.app->request_exit();
  return "null";
}

}  // namespace vellora::commands
