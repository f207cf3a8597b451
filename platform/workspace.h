// Opening links and files with the desktop's default handlers and showing a
// file in the file manager. The desktop installs its implementation at
// start-up; until then (and in tests without one) every call fails.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vellora::platform {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens a URI (a web link or a file:// URI) with its default application.
  // The error is the desktop's description.
  virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;
  // Shows the file selected in the file manager, else opens its folder.
  virtual std::expected<void, std::string> reveal(std::string_view path) = 0;
};

Workspace& workspace();
// nullptr puts the failing default back; the caller keeps ownership.
void set_workspace(Workspace* installed);

// GIO's URI syntax check: a scheme and a well-formed rest.
bool is_valid_uri(std::string_view text);

// Whether opening the file could run or install something: an executable
// bit, an ELF or PE program or library, a script (by name or "#!"), a
// desktop entry, a package or installer by name or content type. Text of
// any other kind (notes, JSON, HTML, logs) opens in its viewer. True when the
// file cannot be examined: the caller then takes the careful road.
bool may_run_as_program(std::string_view path);

// The file:// URI of a local path (bytes outside the unreserved set
// percent-encoded).
std::string file_uri(std::string_view path);

}  // namespace vellora::platform
