/*
 * Checks how a local path becomes a file URI, and which files count as programs. The second test
 * writes each sample to a temporary folder with a chosen name, content and mode, then asks
 * may_run_as_program about it, so name, content and executable bit can each be shown to decide the
 * answer.
 */
#include "platform/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_env.h"

namespace vellora::platform {
namespace {

// Escaping goes byte by byte: é is C3 A9 in UTF-8 and gives %C3%A9. A percent sign is escaped too,
// so "c%d" becomes "c%25d" and cannot be read as an escape.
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

// Downloaded files open in their viewer unless opening them could run or
// install something; those are only shown in the file manager.
TEST(Workspace, OnlyWhatCouldRunIsKeptFromOpening) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  std::string elf;
  {
    std::ifstream in("/bin/true", std::ios::binary);
    elf.assign(std::istreambuf_iterator<char>(in), {});
  }
  // If /bin/true could not be read, elf would be empty and the rows using it would test an empty
  // file.
  ASSERT_GT(elf.size(), 4u);
  struct Case {
    const char* name;
    // A literal ends at its first zero byte, so "MZ\x90\x00" is written as three bytes, while elf
    // is copied with its zeros.
    std::string content;
    bool executable_bit;
    bool runs;
  } cases[] = {
      {"notes.txt", "plain words\n", false, false},
      {"README.md", "# Title\n\ntext\n", false, false},
      {"data.json", "{\"a\": [1, 2]}\n", false, false},
      {"table.csv", "a,b\n1,2\n", false, false},
      {"page.html", "<!doctype html><title>x</title><p>y\n", false, false},
      {"feed.xml", "<?xml version=\"1.0\"?><a/>\n", false, false},
      {"server.log", "2026-01-01 started\n", false, false},
      {"config.yaml", "a: 1\nb: [x]\n", false, false},
      {"photo.jpg", "\xff\xd8\xff\xe0", false, false},
      {"tool", elf, false, true},
      {"tool.bin", elf, false, true},
      {"libthing.so", elf, false, true},
      {"libthing.so.1", "not even ELF", false, true},
      {"run.sh", "#!/bin/sh\necho hi\n", true, true},
      {"unmarked.sh", "echo hi\n", false, true},
      {"unmarked-script", "#!/bin/sh\necho hi\n", false, true},
      {"tool.py", "print(1)\n", false, true},
      {"script", "#!/usr/bin/python3\nprint(1)\n", true, true},
      {"notes-marked.txt", "words\n", true, true},
      {"launcher.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c x\n", false, true},
      {"package.deb", "!<arch>\ndebian-binary\n", false, true},
      {"package.rpm", "\xed\xab\xee\xdb", false, true},
      {"App.AppImage", "x", false, true},
      {"installer.run", "x", false, true},
      {"app.flatpakref", "[Flatpak Ref]\n", false, true},
      {"setup.msi", "x", false, true},
      {"setup.EXE", "MZ\x90\x00", false, true},
      {"renamed.txt", "MZ\x90\x00", false, true},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / c.name;
    // The unnamed stream closes at the end of this statement, so the content is on file before the
    // mode is set and the check reads it.
    std::ofstream(p, std::ios::binary) << c.content;
    ::chmod(p.c_str(), c.executable_bit ? 0755 : 0644);
    EXPECT_EQ(may_run_as_program(p.string()), c.runs) << c.name;
  }
  fs::create_directories(dir.path() / "folder");
  EXPECT_FALSE(may_run_as_program((dir.path() / "folder").string()));
  // A file that cannot be examined counts as one that may run, despite its harmless name.
  EXPECT_TRUE(may_run_as_program((dir.path() / "missing.txt").string()));
}

}  // namespace
}  // namespace vellora::platform
