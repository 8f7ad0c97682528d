// What the helper answers to every kind of request line, byte for byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/helper_fixture.h"

namespace corvex::test {
namespace {

constexpr char kRunningFalse[] = "{\"running\":false}\n";
constexpr char kOk[] = "{\"ok\":true}\n";
constexpr char kBadJson[] = "{\"error\":\"bad json\"}\n";
constexpr char kUnknownCmd[] = "{\"error\":\"unknown cmd\"}\n";

// A status request padded with an ignored key to exactly `size` bytes before
// its line feed.
std::string status_of_size(std::size_t size) {
  const std::string head = "{\"cmd\":\"status\",\"pad\":\"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail + "\n";
}

struct RequestCase {
  const char* name;
  std::vector<std::string> writes;  // sent one after another
  bool close_sending = false;       // shutdown(SHUT_WR) after the writes
  std::string reply;                // everything the client reads
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

class RequestTable : public ::testing::TestWithParam<RequestCase> {
 protected:
  HelperProcess helper_;
};

TEST_P(RequestTable, ReplyBytes) {
  const auto& c = GetParam();
  const UniqueFd fd = connect_unix();
  for (const auto& bytes : c.writes) {
    // The over-long request may be cut off by the helper closing; only the
    // reply counts.
    (void)send_bytes(fd.get(), bytes);
  }
  if (c.close_sending) {
    ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
  }
  EXPECT_EQ(read_to_end(fd.get()), c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTable,
    ::testing::Values(
        RequestCase{"status", {"{\"cmd\":\"status\"}\n"}, false, kRunningFalse},
        RequestCase{"disconnect_without_tunnel", {"{\"cmd\":\"disconnect\"}\n"}, false, kOk},
        RequestCase{
            "split_over_writes", {"{\"cmd\"", ":\"sta", "tus\"}", "\n"}, false, kRunningFalse},
        RequestCase{"crlf", {"{\"cmd\":\"status\"}\r\n"}, false, kRunningFalse},
        RequestCase{"white_space_around", {" \t{ \"cmd\" : \"status\" } \n"}, false, kRunningFalse},
        RequestCase{"unicode_space_around",
                    {"\xE3\x80\x80{\"cmd\":\"status\"}\xC2\xA0\n"},
                    false,
                    kRunningFalse},
        RequestCase{"no_line_feed_then_end", {"{\"cmd\":\"status\"}"}, true, kRunningFalse},
        RequestCase{
            "only_first_of_two", {"{\"cmd\":\"disconnect\"}\n{\"cmd\":\"status\"}\n"}, false, kOk},
        RequestCase{"nothing_then_end", {}, true, kBadJson},
        RequestCase{"empty_line", {"\n"}, false, kBadJson},
        RequestCase{"trailing_text", {"{\"cmd\":\"status\"} x\n"}, false, kBadJson},
        RequestCase{"syntax_error", {"{\"cmd\":\"status\"\n"}, false, kBadJson},
        RequestCase{"array", {"[\"status\"]\n"}, false, kUnknownCmd},
        RequestCase{"bare_string", {"\"status\"\n"}, false, kUnknownCmd},
        RequestCase{"cmd_number", {"{\"cmd\":1}\n"}, false, kUnknownCmd},
        RequestCase{"cmd_capitals", {"{\"cmd\":\"STATUS\"}\n"}, false, kUnknownCmd},
        RequestCase{"no_cmd", {"{\"command\":\"status\"}\n"}, false, kUnknownCmd},
        RequestCase{"not_utf8", {"{\"cmd\":\"status\",\"x\":\"\xC0\xAF\"}\n"}, false, ""},
        RequestCase{"longest_allowed", {status_of_size(64 * 1024)}, false, kRunningFalse},
        RequestCase{"one_byte_too_long", {status_of_size(64 * 1024 + 1)}, false, kBadJson},
        RequestCase{"endless_line", {std::string(200 * 1024, ' ')}, false, kBadJson}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that never finishes its request holds nothing for good: others are
// served meanwhile, and it is closed without a reply once its time is up.
TEST(RequestTimeout, SilentPeersAreClosedWithoutReplyWhileOthersAreServed) {
  HelperProcess helper;
  const UniqueFd silent = connect_unix();
  const UniqueFd unfinished = connect_unix();
  ASSERT_EQ(send_bytes(unfinished.get(), "{\"cmd\":\"status\"}"), 0);

  EXPECT_EQ(exchange("{\"cmd\":\"status\"}\n"), kRunningFalse);
  // Well within its time the silent peer is still waited for.
  struct pollfd pfd = {.fd = silent.get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);

  EXPECT_EQ(read_to_end(silent.get()), "");
  EXPECT_EQ(read_to_end(unfinished.get()), "");
}

}  // namespace
}  // namespace corvex::test
