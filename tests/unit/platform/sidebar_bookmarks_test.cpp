// The file manager's sidebar places: a drive's line set and removed among
// the user's own lines, which are kept byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "platform/sidebar_bookmarks.h"
#include "support/temp_env.h"

namespace vellora::platform {
namespace {

namespace fs = std::filesystem;

// Each row is a pure string in and a string out, so no file is touched here. A folder has at most
// one line afterwards: the first match keeps its position and its URI as spelled, and later
// matches are dropped.
TEST(SidebarBookmarks, LinesSetAndRemoved) {
  const std::string own = "file:///home/u/Music\nsftp://h/srv Remote\n";
  struct Case {
    const char* what;
    std::string text;
    std::string folder;
    // A label sets the folder's line, while nullopt asks for its removal.
    std::optional<std::string> label;
    std::string expected;
  };
  // Escaping works on UTF-8 bytes: é is the two bytes C3 A9 and becomes %C3%A9. In a label each
  // newline or carriage return turns into one space, so "two\nlines\r" ends in a space before the
  // line's own newline.
  const Case cases[] = {
      {"added to nothing", "", "/m/Vellora-Work", "Work", "file:///m/Vellora-Work Work\n"},
      {"appended after the user's lines", own, "/m/W", "W", own + "file:///m/W W\n"},
      {"a last line without newline keeps its bytes", "file:///a A", "/m/W", "W",
       "file:///a A\nfile:///m/W W\n"},
      {"spaces and non-ASCII in the folder are escaped, the label kept",
       own, "/m/Vellora-Café Notes", "Café Notes",
       own + "file:///m/Vellora-Caf%C3%A9%20Notes Café Notes\n"},
      {"renamed in place", "file:///a A\nfile:///m/W Old\nfile:///b B\n", "/m/W", "New",
       "file:///a A\nfile:///m/W New\nfile:///b B\n"},
      {"found however the URI is escaped", "file:///m/Team%20Files Team\n", "/m/Team Files",
       "Team", "file:///m/Team%20Files Team\n"},
      {"repeats of the folder go", "file:///m/W W\nfile:///a A\nfile:///m/W W\n", "/m/W", "W",
       "file:///m/W W\nfile:///a A\n"},
      {"a label is one line", "", "/m/W", "two\nlines\r", "file:///m/W two lines \n"},
      {"removed", "file:///a A\nfile:///m/W W\nfile:///b B", "/m/W", std::nullopt,
       "file:///a A\nfile:///b B"},
      {"removed with a CRLF line", "file:///m/W W\r\nfile:///a A\r\n", "/m/W", std::nullopt,
       "file:///a A\r\n"},
      {"removing what is not there changes nothing", own, "/m/W", std::nullopt, own},
      {"a folder below is another place", "file:///m/W/sub Sub\n", "/m/W", std::nullopt,
       "file:///m/W/sub Sub\n"},
      {"the last one removed", "file:///m/W W\n", "/m/W", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The view points into the row's own string, which outlives the call.
    std::optional<std::string_view> label;
    if (c.label) label = *c.label;
    EXPECT_EQ(with_sidebar_bookmark(c.text, c.folder, label), c.expected);
  }
}

TEST(SidebarBookmarks, TheFileFollowsXdgConfigHome) {
  test::TempDir dir;
  // HOME points into the temporary folder, so the rows that fall back to .config expect a path
  // below it and not the real home.
  test::ScopedEnv home("HOME", (dir / "home").string());
  const struct {
    std::optional<std::string> xdg;
    fs::path expected;
  } cases[] = {
      {std::nullopt, dir / "home" / ".config" / "gtk-3.0" / "bookmarks"},
      {"", dir / "home" / ".config" / "gtk-3.0" / "bookmarks"},
      {"relative/config", dir / "home" / ".config" / "gtk-3.0" / "bookmarks"},
      {(dir / "cfg").string(), dir / "cfg" / "gtk-3.0" / "bookmarks"},
  };
  // Unset, empty and relative values all fall back to .config under HOME; only an absolute path is
  // followed.
  for (const auto& c : cases) {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(sidebar_bookmarks_path(), c.expected);
  }
}

TEST(SidebarBookmarks, WrittenWholeKeepingTheModeAndMadeWhenMissing) {
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
  // The add and remove calls take no file path, so this must be the place XDG_CONFIG_HOME leads
  // them to.
  const fs::path file = dir / "cfg" / "gtk-3.0" / "bookmarks";

  // Removing from a file that does not exist makes nothing.
  ASSERT_TRUE(remove_sidebar_bookmark("/m/W").has_value());
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(add_sidebar_bookmark("/m/W", "W").has_value());
  EXPECT_EQ(test::read_file(file), "file:///m/W W\n");

  test::write_file(file, "file:///a A\n");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(add_sidebar_bookmark("/m/W", "W").has_value());
  EXPECT_EQ(test::read_file(file), "file:///a A\nfile:///m/W W\n");
  // With the common umask 022 a newly made file would get 0644, so 0640 here shows that the old
  // mode was carried over.
  EXPECT_EQ(test::file_mode(file), 0640u);
  ASSERT_TRUE(remove_sidebar_bookmark("/m/W").has_value());
  EXPECT_EQ(test::read_file(file), "file:///a A\n");

  // A file that cannot be read is left alone rather than replaced.
  fs::remove(file);
  // A folder in the file's place cannot be read as a file even by root, whom permission bits would
  // not stop.
  fs::create_directories(file);
  auto refused = add_sidebar_bookmark("/m/W", "W");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find(file.string()), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace vellora::platform
