/*
 * Turns rows dragged out of the page into promised files and downloads each one when the drop
 * target asks for it. cmd_drag_out resolves the backend, queues start_session on the main thread
 * and blocks on a OneShot until it hears whether the drag began. Its answer therefore covers the
 * start alone. The downloads run later through write_promise, which reports to the drop target's
 * callback and the log.
 */
#include "src/commands/dragout.h"

#include <utility>

#include "src/base/runtime.h"
#include "src/base/util.h"
#include "src/commands/bodies.h"
#include "src/storage/mega/mega.h"
#include "src/storage/tree_download.h"

namespace vellora::dragout {

namespace {

using json::Reader;

// The order is part of the format: the array form is read by position, so swapping two rows here
// would swap what they mean there.
constexpr json::Field<DragItem> kFields[] = {
    {"name", true, [](Reader& r, DragItem& d) { return json::store(r.string(), d.name); }},
    {"path", true, [](Reader& r, DragItem& d) { return json::store(r.string(), d.path); }},
    {"is_dir", true, [](Reader& r, DragItem& d) { return json::store(r.boolean(), d.is_dir); }},
};

constexpr std::string_view kFallbackName = "download";

}  // namespace

json::Read<DragItem> DragItem::read(Reader& r) {
  DragItem d;
  if (auto read = json::read_record(r, "struct DragItem", kFields, d); !read)
    return std::unexpected(read.error());
  return d;
}

// One bad row fails the whole list, and the rows read before it are dropped.
json::Read<std::vector<DragItem>> read_items(Reader& r) {
  std::vector<DragItem> out;
  auto read = r.sequence("a sequence", [&]() -> json::Read<void> {
    auto item = DragItem::read(r);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// A name such as "a/b" is not a single segment and becomes "download"; two such rows are both
// promised under that same name.
std::string promised_name(std::string_view name) {
  return mega::valid_name(name) ? std::string(name) : std::string(kFallbackName);
}

std::optional<std::string> place_refusal(std::string_view path) {
  if (path.empty() || path.front() != '/') return "the drop target named no local place";
  // The leading slash checked above guarantees that rfind finds one. For "/tmp/a.txt" the part
  // judged is "a.txt"; the folders before it are not examined.
  const auto last = path.substr(path.rfind('/') + 1);
  if (!mega::valid_name(last)) return "the drop target named an unsafe place";
  return std::nullopt;
}

// ---- one-shot channel ----

OneShot::Sender::~Sender() {
  // The slot is null once the sender has sent or been moved from, so this fires just for one that
  // goes away silent. The empty value is what receive() reports as "channel closed".
  if (slot_) slot_->put(std::nullopt);
}

void OneShot::Sender::send(Value value) {
  // Emptying slot_ first makes a second send do nothing and keeps the destructor from putting
  // again.
  if (auto slot = std::exchange(slot_, nullptr)) slot->put(std::move(value));
}

void OneShot::put(std::optional<Value> value) {
  std::lock_guard lock(mu_);
  // The first put wins; a later one must not replace an answer the receiver may already be
  // reading.
  if (done_) return;
  done_ = true;
  value_ = std::move(value);
  cv_.notify_all();
}

OneShot::Value OneShot::receive() {
  std::unique_lock lock(mu_);
  // Testing done_ covers an answer that was put before the wait began as well as a spurious
  // wakeup.
  cv_.wait(lock, [&] { return done_; });
  if (!value_) return std::unexpected(std::string(kChannelClosed));
  return *value_;
}

// ---- the drag ----

void start_session(platform::App& app, platform::Window& window, std::vector<DragItem> items,
                   const Backend& backend, OneShot::Sender send) {
  if (!app.on_main_thread()) return send.send(std::unexpected("not on the main thread"));
  std::vector<platform::DragOutItem> promised;
  promised.reserve(items.size());
  for (auto& item : items) {
    // Each promise keeps its own client for as long as the drop target may ask.
    auto own = std::make_shared<const Backend>(backend::clone_backend(backend));
    platform::DragOutItem p;
    p.name = promised_name(item.name);
    p.is_dir = item.is_dir;
    // Captures copies, because the drop target may ask after start_session has returned and its
    // arguments are gone.
    p.write = [own, item](std::string place, std::function<void(bool)> done) {
      write_promise(own, item, std::move(place), std::move(done));
    };
    promised.push_back(std::move(p));
  }
  send.send(window.begin_drag_out(std::move(promised)));
}

void write_promise(std::shared_ptr<const Backend> backend, DragItem item, std::string place,
                   std::function<void(bool ok)> done) {
  // A drop target that named no place learns only that the promise failed.
  if (place.empty()) return done(false);
  // The arguments are moved into the job, which may outlast this call. A refused place and a
  // failed download both end in the same log line and done(false).
  runtime::spawn_blocking([backend = std::move(backend), item = std::move(item),
                           place = std::move(place), done = std::move(done)] {
    std::expected<void, std::string> written;
    if (auto refused = place_refusal(place))
      written = std::unexpected(*refused);
    else
      written =
          backend::download_tree(backend::clone_backend(*backend), item.path, place, item.is_dir);
    if (!written) util::log_raw("vellora drag-out " + item.path + ": " + written.error());
    done(written.has_value());
  });
}

}  // namespace vellora::dragout

namespace vellora::commands {

Answer cmd_drag_out(const Args& args, const Call& call) {
  platform::App* app = call.app;
  if (!app || !app->window(call.window_label)) return fail("the calling page has no window");
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto items = args.drag_items("items");
  if (!items) return fail(items.error());
  auto resolved = resolve_backend(*id);
  if (!resolved) return fail(resolved.error());

  auto slot = std::make_shared<dragout::OneShot>();
  // Sender can be moved but not copied; holding it through a shared pointer keeps the job's
  // closure copyable.
  auto sender = std::make_shared<dragout::OneShot::Sender>(slot);
  // The job holds the only sender: dropped unrun, it closes the channel.
  auto scheduled = app->run_on_main_thread(
      [app, label = call.window_label, items = std::move(*items),
       backend = std::make_shared<Backend>(std::move(*resolved)), sender]() mutable {
        // Looked up again by label, since the window seen at the start of the command may have
        // closed before the job runs.
        platform::Window* window = app->window(label);
        if (!window) return sender->send(std::unexpected("the window is closed"));
        dragout::start_session(*app, *window, std::move(items), *backend, std::move(*sender));
      });
  // Without this, a job dropped unrun would leave this sender alive and receive() below would wait
  // forever.
  sender.reset();
  if (!scheduled) return fail(scheduled.error());
  auto started = slot->receive();
  if (!started) return fail(started.error());
  return "null";
}

}  // namespace vellora::commands
