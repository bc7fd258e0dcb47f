/*
 * Checks whole-file reads against real files in a temporary directory, and the wording of errno
 * texts.
 */
#include "platform/fs/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nta::fs {
namespace {

TEST(ReadFile, WholeContentOrTheFailingStage) {
  // A writable array, since mkdtemp replaces the X's in place with the name it chose.
  char tmpl[] = "/tmp/nta-fs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Binary content, a NUL byte and no trailing newline included, comes back unchanged.
  const std::string content("a\0b\r\nc", 6);
  {
    std::ofstream out(dir + "/f", std::ios::binary);
    out << content;
  }
  auto read = ReadFile(dir + "/f");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, content);

  // Opening for output creates the file; closing it unwritten leaves zero bytes, which must read
  // as success and not as a failure.
  std::ofstream(dir + "/empty").close();
  auto empty = ReadFile(dir + "/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto missing = ReadFile(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().opening);
  EXPECT_EQ(missing.error().err, ENOENT);
  std::filesystem::remove_all(dir);
}

TEST(ErrnoText, LowerCasesTheFirstLetter) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace nta::fs
