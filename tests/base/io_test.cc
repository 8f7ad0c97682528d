/*
 * Checks line reading from a stream descriptor over real socket pairs. The input is small and
 * written before reading starts, so one thread can play both ends, and closing the writing end is
 * what marks the end of input. The cases cover lines split across buffers, length caps, text that
 * is not UTF-8, and a deadline with a silent peer.
 */
#include "base/io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "base/unique_fd.h"
#include "base/utf8.h"

namespace corvex {
namespace {

// Collects lines until the status is something other than kLine and leaves that status in `last`,
// so a test can tell the end of input from a line over the cap.
std::vector<std::string> lines_of(const std::string& bytes, std::size_t buffer,
                                  std::size_t max_line, LineReader::Status* last) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  EXPECT_EQ(write_all(b.get(), bytes), 0);
  // Without this close the reader would block after the last bytes, waiting for more.
  b.reset();
  LineReader reader(a.get(), buffer, max_line);
  std::vector<std::string> out;
  std::string line;
  while ((*last = reader.read_line(line)) == LineReader::Status::kLine) out.push_back(line);
  return out;
}

TEST(LineReader, SplitsAcrossSmallBuffersAndKeepsTheLastPartialLine) {
  LineReader::Status last;
  // "two-long-line\n" is 14 bytes against a buffer of 4, so it has to be put together from several
  // reads. read_line keeps the line ends, and the unterminated "last" still counts as a line.
  auto lines = lines_of("one\r\n\ntwo-long-line\nlast", 4, std::string::npos, &last);
  EXPECT_EQ(last, LineReader::Status::kEnd);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\r\n", "\n", "two-long-line\n", "last"}));
  std::string s = lines[0];
  strip_line_end(s);
  EXPECT_EQ(s, "one");
}

TEST(LineReader, StopsAtTheLengthCap) {
  LineReader::Status last;
  // The 100 characters exceed the cap of 50, yet the short line before them is still delivered.
  auto lines = lines_of("ok\n" + std::string(100, 'x') + "\n", 16, 50, &last);
  EXPECT_EQ(last, LineReader::Status::kTooLong);
  EXPECT_EQ(lines, (std::vector<std::string>{"ok\n"}));
}

TEST(LineReader, TextLinesStopAtTheFirstLineThatIsNotUtf8) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  // The byte FF occurs nowhere in UTF-8. Reading stops there, so "after" is not delivered although
  // it is valid; read_text_line also strips the line ends that read_line keeps.
  ASSERT_EQ(write_all(b.get(), "one\r\ntwo\n\xFF\nafter\n"), 0);
  b.reset();
  LineReader reader(a.get());
  std::vector<std::string> lines;
  std::string line;
  while (reader.read_text_line(line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(ReadLineWithin, OneBoundedLinePerConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool close_after;  // otherwise the peer stays silent until the deadline
    std::size_t max_bytes;
    LineWait status;
    std::string line;
  };
  // The limit does not count the line feed: "1234\n" passes with a limit of 4, while "12345\n" is
  // too long.
  const Case cases[] = {
      {"line_then_more", {"{\"cmd\"", ":1}\nnext\n"}, true, 64, LineWait::kLine, "{\"cmd\":1}"},
      {"end_without_feed", {"partial"}, true, 64, LineWait::kLine, "partial"},
      {"nothing", {}, true, 64, LineWait::kLine, ""},
      {"exactly_the_limit", {"1234\n"}, true, 4, LineWait::kLine, "1234"},
      {"over_the_limit", {"12345\n"}, true, 4, LineWait::kTooLong, ""},
      {"silent_peer", {"half"}, false, 64, LineWait::kTimedOut, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    for (const auto& bytes : c.writes) ASSERT_EQ(write_all(b.get(), bytes), 0);
    if (c.close_after) b.reset();
    std::string line;
    // The silent peer has to run into its deadline, so it gets 50 ms; for the others, whose input
    // is already waiting, 5 seconds is just a ceiling.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(c.close_after ? 5000 : 50);
    EXPECT_EQ(read_line_within(a.get(), line, deadline, c.max_bytes), c.status);
    if (c.status == LineWait::kLine) {
      EXPECT_EQ(line, c.line);
    }
  }
}

}  // namespace
}  // namespace corvex
