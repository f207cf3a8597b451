// Drag-out to the file manager: the record of a dragged row, the start of the
// drag on the main thread, and the fulfilment of its promise, which downloads
// the item into the place the drop target named.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "src/base/json.h"
#include "src/storage/backend.h"

namespace vellora::dragout {

// One row dragged out of the file list.
struct DragItem {
  std::string name;
  std::string path;
  bool is_dir = false;

  // An object with "name", "path" and "is_dir" (all required, a repeated key
  // refused), or an array of the three in that order.
  static json::Read<DragItem> read(json::Reader& r);
  bool operator==(const DragItem&) const = default;
};
json::Read<std::vector<DragItem>> read_items(json::Reader& r);

// The name promised to the drop target: the item's name when it is one safe
// path segment, else "download".
std::string promised_name(std::string_view name);

// Why a place the drop target named is not written, none when it may be: it
// must be an absolute local path whose last component is a safe name.
std::optional<std::string> place_refusal(std::string_view path);

// A one-shot answer from the main thread: the job holds the sender; when the
// job is dropped without sending, the receiver gets "channel closed".
class OneShot {
 public:
  using Value = std::expected<void, std::string>;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<OneShot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender();
    void send(Value value);

   private:
    std::shared_ptr<OneShot> slot_;
  };
  // Blocks until a value is sent or every sender is gone.
  Value receive();

 private:
  void put(std::optional<Value> value);
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<Value> value_;
};
inline constexpr std::string_view kChannelClosed = "channel closed";

// On the main thread: starts the drag of items out of window, each item with
// its own copy of backend; sends success or the failure text.
void start_session(platform::App& app, platform::Window& window, std::vector<DragItem> items,
                   const Backend& backend, OneShot::Sender send);

// Fulfils one promise: checks the place, downloads the item there on the
// blocking pool with a client of its own, logs a failure as
// "vellora drag-out {path}: {text}" and calls done once.
void write_promise(std::shared_ptr<const Backend> backend, DragItem item, std::string place,
                   std::function<void(bool ok)> done);

}  // namespace vellora::dragout
