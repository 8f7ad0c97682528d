#include "client/shell/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplaceFileAtomically, NewFileGetsTheModeOfAPlainCreate) {
  test::TempDir dir;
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
  test::write_file(dir / "f", "a much longer old content than the new one");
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
  fs::create_directory(dir / "f");
  test::write_file(dir / "f" / "inside", "keeps the directory non-empty");
  const Status status = replace_file_atomically(dir / "f", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_TRUE(fs::is_directory(dir / "f"));
}

}  // namespace
}  // namespace corvex
