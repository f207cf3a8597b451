// What the window hears from the extension host through the app-group
// folder: a file the host kept in the recovery folder (the page then takes
// the notices) and a change of the uploads the drives still have to send.
// And the question at Quit while uploads are pending.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "src/appgroup/upload_status.h"

namespace vellora::app {

// The page's events: new notices to take (payload null), the pending
// uploads by drive (appgroup::render_pending_uploads, null when not known),
// and a Quit held back while uploads are pending or not known
// ({"pending": total or null, "uploads": the same report}); the page answers
// with quit_app.
inline constexpr std::string_view kNoticesEvent = "notices-changed";
inline constexpr std::string_view kUploadsEvent = "uploads-changed";
inline constexpr std::string_view kQuitRequestedEvent = "quit-requested";

using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

// Watches notices.log and uploads.json for the process's life and tells
// the page of each change. Once per process; later calls do nothing.
void follow_host_reports(EmitFn emit);

// How long the page has to say it shows its question at Quit.
inline constexpr std::chrono::milliseconds kQuitPageWait{4000};

// The Quit handler: with uploads pending, or a host running whose report
// cannot be read, the window comes forward and the page is asked (true: the
// quit waits for the page's answer); with none, false and the quit goes ahead.
// A page that has not said it shows the question within page_wait (a page
// that hangs, or never loaded) leaves it to a native message box of the
// window: Quit Now ends the application, Cancel keeps it.
bool hold_quit_for_uploads(platform::App& app, const std::optional<appgroup::PendingUploads>& pending,
                           std::chrono::milliseconds page_wait = kQuitPageWait);

// The native question's options for `total` pending uploads, none when the
// host's report could not be read (the message box options of
// platform::dialogs).
std::string native_quit_question(std::optional<std::size_t> total);

}  // namespace vellora::app
