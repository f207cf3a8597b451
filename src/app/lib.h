// The program's start: the application object with its plug-ins and
// handlers, the built-in context made on a thread of its own, and the event
// loop, which never returns.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "platform/desktop.h"
#include "src/app/app_context.h"

namespace vellora::lib {

// Makes the context; runs on the 8 MiB context thread.
using ContextFactory = std::function<std::expected<app_context::Context, std::string>()>;

// The builder of this application: single instance, native dialogs, updater
// key, the command handler, setup and the window-event handler.
platform::Builder application_builder();

// Runs fn on a new thread with an 8 MiB stack and waits for it; the error is
// the system's when the thread cannot be made.
std::expected<void, std::string> run_on_big_stack(const std::function<void()>& fn);

// Builds the application object on the framework and runs it. Launch failures
// end the process with status 101 and a line on standard error.
[[noreturn]] void run(platform::Framework& framework, const ContextFactory& make_context);

}  // namespace vellora::lib
