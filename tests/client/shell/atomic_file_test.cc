/*
 * Writes files through two replace-style calls in throwaway directories and checks what is then on
 * disk: content, permission bits, file type and the number of names in the directory. That count
 * matters on success and failure alike, because a temporary file left beside the destination shows
 * only there. Where a test sets the umask, it restores the old one right after the call, since the
 * umask belongs to the whole process. The last test runs a table of things planted at the
 * destination, each with the refusal text it must cause or none.
 */
#include "client/shell/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

namespace fs = std::filesystem;

// Counts the names directly inside `dir`, hidden ones included but without "." and "..". A
// subdirectory counts as one name, whatever it holds.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplaceFileAtomically, NewFileGetsTheModeOfAPlainCreate) {
  test::TempDir dir;
  // A plain create asks for 0666, and 0666 & ~002 gives the 0664 expected below. Fixing the mask
  // keeps that number independent of the environment.
  const mode_t old_mask = ::umask(002);
  const Status status = replace_file_atomically(dir / "f", "one\ntwo");
  ::umask(old_mask);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(test::read_file(dir / "f"), "one\ntwo");
  EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms(0664));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReplaceFileAtomically, ExistingFileKeepsItsMode) {
  test::TempDir dir;
  // The old content is longer than the new, so writing in place without truncating would leave a
  // visible tail.
  test::write_file(dir / "f", "a much longer old content than the new one");
  // An unusual mode on purpose: a fresh file would need a umask of 062 to get 0604, so seeing it
  // afterwards means it was taken over from the old file.
  fs::permissions(dir / "f", fs::perms(0604));
  ASSERT_TRUE(replace_file_atomically(dir / "f", "new").ok());
  EXPECT_EQ(test::read_file(dir / "f"), "new");
  EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms(0604));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReplaceFileAtomically, SymbolicLinkIsKeptAndItsTargetReplaced) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  test::write_file(dir / "real" / "f", "old");
  fs::create_symlink(dir / "real" / "f", dir / "link");
  ASSERT_TRUE(replace_file_atomically(dir / "link", "new").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(test::read_file(dir / "real" / "f"), "new");
  // Counted in the directory of the link's target, where a leftover next to the real file would
  // make it 2.
  EXPECT_EQ(entries(dir / "real"), 1u);
}

TEST(ReplaceFileAtomically, MissingDirectoryIsReportedAndLeavesNothing) {
  test::TempDir dir;
  const Status status = replace_file_atomically(dir / "missing" / "f", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(ReplaceFileAtomically, FailedRenameRemovesTheTemporaryFile) {
  test::TempDir dir;
  // A regular file cannot be renamed onto a directory, not even by root, so the call gets as far
  // as its last step before it fails.
  fs::create_directory(dir / "f");
  test::write_file(dir / "f" / "inside", "keeps the directory non-empty");
  const Status status = replace_file_atomically(dir / "f", "x");
  ASSERT_FALSE(status.ok());
  // The one remaining name is the directory "f" itself; a temporary file left behind would make it
  // 2.
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_TRUE(fs::is_directory(dir / "f"));
}

// The diagnostics report in a folder other users share: only this user's
// own regular file is replaced, never through a link, never another's file.
TEST(WritePrivateFile, CreatesPrivateFilesAndReplacesOnlyTheUsersOwnRegularFile) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Puts what is already there at "report" (`dir` holds "target", the
    // user's own file with "precious").
    std::function<void(const fs::path& dir)> plant;
    std::string error;  // after "<dir>/report "; empty: written
    bool needs_root = false;
  };
  const auto owned_by_other = [](const fs::path& path) {
    // lchown changes the link itself, where chown would follow it and give away "target". The
    // assertion returns from this lambda only: a failure is recorded, but the case carries on.
    ASSERT_EQ(::lchown(path.c_str(), 1001, 1001), 0) << path;
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, ""},
      {"own regular file", [](const fs::path& dir) { test::write_file(dir / "report", "old"); },
       ""},
      {"own file with a second name",
       [](const fs::path& dir) { fs::create_hard_link(dir / "target", dir / "report"); }, ""},
      {"another user's link to the user's file",
       [&](const fs::path& dir) {
         fs::create_symlink(dir / "target", dir / "report");
         // Without root the link keeps the user as its owner, and the row then repeats the "own
         // link" case with the same expected refusal.
         if (::geteuid() == 0) owned_by_other(dir / "report");
       },
       "是符号链接,为安全起见不经由它写入"},
      {"own link", [](const fs::path& dir) { fs::create_symlink(dir / "target", dir / "report"); },
       "是符号链接,为安全起见不经由它写入"},
      {"dangling link",
       [](const fs::path& dir) { fs::create_symlink(dir / "nowhere", dir / "report"); },
       "是符号链接,为安全起见不经由它写入"},
      {"another user's regular file",
       [&](const fs::path& dir) {
         test::write_file(dir / "report", "theirs");
         owned_by_other(dir / "report");
       },
       "已存在,且不是你自己的普通文件,为安全起见不覆盖", true},
      {"a folder", [](const fs::path& dir) { fs::create_directory(dir / "report"); },
       "已存在,且不是你自己的普通文件,为安全起见不覆盖"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;  // only root can give a file away
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(01777));  // shared like /tmp
    test::write_file(dir / "target", "precious");
    c.plant(dir.path());
    // Taken without following links: for a planted link, the plain status would describe its
    // target, or report nothing found if it dangles.
    const auto before = fs::symlink_status(dir / "report");
    const std::size_t entries_before = entries(dir.path());

    const mode_t old_mask = ::umask(0);  // the mode comes from the file, not the mask
    const Status status = write_private_file(dir / "report", "report text");
    ::umask(old_mask);

    // Checked for every row, because the links and the second name all lead to this content. With
    // the hard link, writing into the existing file would change "precious" too, so "report" has
    // to become a new file.
    EXPECT_EQ(test::read_file(dir / "target"), "precious");
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.error();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "report")));
      EXPECT_EQ(test::read_file(dir / "report"), "report text");
      EXPECT_EQ(fs::symlink_status(dir / "report").permissions(), fs::perms(0600));
      // With nothing planted the folder starts with "target" alone and grows from 1 to 2; the
      // other written rows start with 2 names and must stay at 2.
      EXPECT_EQ(entries(dir.path()), std::max<std::size_t>(entries_before, 2));
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), (dir / "report").string() + " " + c.error);
      EXPECT_EQ(fs::symlink_status(dir / "report").type(), before.type());
      EXPECT_EQ(entries(dir.path()), entries_before);
    }
  }
}

}  // namespace
}  // namespace corvex
