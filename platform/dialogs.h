// The native dialogs the page may open through the framework: open and save
// file choosers and the message box. Main thread only; the answer (JSON text:
// a path, a list of paths, null when cancelled, or a boolean for the message
// box) comes through done, once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::platform::dialogs {

// parent: the toolkit window the dialog belongs to (may be null).
// options_json: {"title","multiple","directory","defaultPath",
//                "filters":[{"name","extensions":[...]}]}.
void open_file(void* parent, std::string_view options_json, bool save,
               std::function<void(std::string json)> done);

// options_json: {"message","title","kind":"info|warning|error",
//                "buttons":"ok|okcancel|yesno", "okLabel", "cancelLabel"};
// answers true for OK/Yes. With "okcancel", the labels (when given) name the
// two buttons; Cancel is the default.
void message(void* parent, std::string_view options_json, std::function<void(std::string json)> done);

// The answer of a file chooser: null when cancelled (none), the list of the
// chosen paths when several may be chosen, else the first one (null for none).
// Paths that are not UTF-8 are answered with U+FFFD in place of the bad bytes.
std::string chosen_answer(const std::optional<std::vector<std::string>>& paths, bool multiple);

}  // namespace vellora::platform::dialogs
