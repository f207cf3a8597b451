// The file manager's sidebar places: the GTK bookmarks file, one place a
// line ("<file URI>" or "<file URI> <label>"). A mounted drive is listed
// there while it is mounted; every other line is left as it is.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::platform {

// $XDG_CONFIG_HOME/gtk-3.0/bookmarks (an absolute XDG_CONFIG_HOME only),
// else ~/.config/gtk-3.0/bookmarks.
std::filesystem::path sidebar_bookmarks_path();

// The bookmarks text with the place of folder set to label (replacing any
// line for the same folder, however its URI is escaped, in place; else
// appended), or removed when label is none. Other lines are kept byte for
// byte. Control characters of the label become spaces, so a label is never
// more than one line.
std::string with_sidebar_bookmark(std::string_view text, std::string_view folder,
                                  std::optional<std::string_view> label);

// Lists the folder in the sidebar under label, or takes it out, through the
// atomic writer (the file and its folder are made when missing). The error
// is the system's description; the file is then as it was.
std::expected<void, std::string> add_sidebar_bookmark(std::string_view folder,
                                                      std::string_view label);
std::expected<void, std::string> remove_sidebar_bookmark(std::string_view folder);

}  // namespace vellora::platform
