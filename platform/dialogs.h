// The native dialogs the page may open through the framework: open and save
// file choosers and the message box. Main thread only; the answer (JSON text:
// a path, a list of paths, null when cancelled, or a boolean for the message
// box) comes through done, once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vellora::platform::dialogs {

// parent: the toolkit window the dialog belongs to (may be null).
// options_json: {"title","multiple","directory","defaultPath",
//                "filters":[{"name","extensions":[...]}]}.
void open_file(void* parent, std::string_view options_json, bool save,
               std::function<void(std::string json)> done);

// options_json: {"message","title","kind":"info|warning|error",
//                "buttons":"ok|okcancel|yesno"}; answers true for OK/Yes.
void message(void* parent, std::string_view options_json, std::function<void(std::string json)> done);

}  // namespace vellora::platform::dialogs
