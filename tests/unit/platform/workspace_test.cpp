#include "platform/workspace.h"

#include <gtest/gtest.h>

namespace vellora::platform {
namespace {

TEST(Workspace, FileUriKeepsSlashesAndEscapesTheRest) {
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/", "file:///"},
      {"/home/u/My Files/r\xC3\xA9sum\xC3\xA9.pdf", "file:///home/u/My%20Files/r%C3%A9sum%C3%A9.pdf"},
      {"/a#b?c%d", "file:///a%23b%3Fc%25d"},
      {"/keep-._~", "file:///keep-._~"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

}  // namespace
}  // namespace vellora::platform
