/*
 * Pins the JSON line protocol between client and helper from both ends. Request lines go through
 * parse_request, which yields a variant holding a command or a ParseError, and the tests check
 * which alternative comes out. Reply lines go through read_reply into a Reply struct that is
 * compared whole. Other tests fix the exact bytes of the encoders and constants, then feed some of
 * them back through the parser, so a change to one side alone fails here.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>

namespace corvex::protocol {
namespace {

// One input line and the alternative it must land in. The numbers follow the variant's order, so
// an alternative inserted before the error would shift the 3 used throughout the table.
struct ParseCase {
  const char* name;
  std::string line;
  int expect;  // variant index: 0 status, 1 disconnect, 2 connect, 3 error
  // Compared only when expect is 3; rows for commands leave it out and the default goes unread.
  ParseError error = ParseError::kBadJson;
};

class ParseRequestTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRequestTable, Classifies) {
  const auto& c = GetParam();
  const Request r = parse_request(c.line);
  // ASSERT rather than EXPECT: on a wrong index the test returns here, before std::get below could
  // throw std::bad_variant_access.
  ASSERT_EQ(r.index(), static_cast<std::size_t>(c.expect)) << c.name;
  if (c.expect == 3) {
    EXPECT_EQ(std::get<ParseError>(r), c.error) << c.name;
  }
}

// The error rows draw three borders. Text that isn't exactly one JSON value is kBadJson, so "{}"
// after a complete object fails. Valid JSON without a known string under "cmd" is kUnknownCmd,
// even when it is an array or a bare string. A stray 0xff byte gives kNotUtf8 rather than
// kBadJson. Surrounding whitespace is dropped, including U+3000 and U+00A0, which JSON itself
// doesn't count as whitespace. The row names become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseRequestTable,
    ::testing::Values(ParseCase{"status", "{\"cmd\":\"status\"}\n", 0},
                      ParseCase{"crlf", "{\"cmd\":\"status\"}\r\n", 0},
                      ParseCase{"no_line_feed", "{\"cmd\":\"status\"}", 0},
                      ParseCase{"spaces_around", "  \t{ \"cmd\" : \"disconnect\" }  \n", 1},
                      ParseCase{"unicode_space_around", "\xE3\x80\x80{\"cmd\":\"status\"}\xC2\xA0",
                                0},
                      ParseCase{"extra_keys_ignored", "{\"x\":[1,2],\"cmd\":\"status\"}", 0},
                      ParseCase{"connect", "{\"cmd\":\"connect\"}", 2},
                      ParseCase{"empty", "", 3, ParseError::kBadJson},
                      ParseCase{"blank", " \r\n", 3, ParseError::kBadJson},
                      ParseCase{"trailing_text", "{\"cmd\":\"status\"} x", 3, ParseError::kBadJson},
                      ParseCase{"two_values", "{\"cmd\":\"status\"}{}", 3, ParseError::kBadJson},
                      ParseCase{"syntax", "{\"cmd\":", 3, ParseError::kBadJson},
                      ParseCase{"array", "[\"status\"]", 3, ParseError::kUnknownCmd},
                      ParseCase{"bare_string", "\"status\"", 3, ParseError::kUnknownCmd},
                      ParseCase{"cmd_number", "{\"cmd\":1}", 3, ParseError::kUnknownCmd},
                      ParseCase{"cmd_capitals", "{\"cmd\":\"STATUS\"}", 3, ParseError::kUnknownCmd},
                      ParseCase{"no_cmd", "{}", 3, ParseError::kUnknownCmd},
                      ParseCase{"not_utf8", "{\"cmd\":\"status\xff\"}", 3, ParseError::kNotUtf8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseRequest, ConnectTakesStringsAndDefaultsTheRest) {
  auto r = parse_request(
      R"({"cmd":"connect","host":"vpn.example","port":443,"username":"u","ticket":"t","trusted_cert":"ab"})");
  // A reference into r, which is why the parse result is kept in a named variable.
  auto& c = std::get<ConnectRequest>(r);
  EXPECT_EQ(c.host, "vpn.example");
  EXPECT_EQ(c.port, "");  // a number is not a port
  EXPECT_EQ(c.username, "u");
  EXPECT_EQ(c.ticket, "t");
  EXPECT_EQ(c.trusted_cert, "ab");
  EXPECT_EQ(c.realm, "radius");

  // A realm of the wrong type counts as absent and gets the default, while an empty string is a
  // real value and is kept.
  EXPECT_EQ(std::get<ConnectRequest>(parse_request(R"({"cmd":"connect","realm":7})")).realm,
            "radius");
  EXPECT_EQ(std::get<ConnectRequest>(parse_request(R"({"cmd":"connect","realm":""})")).realm, "");
}

TEST(EncodeConnect, CompactSortedStringsWithEscapes) {
  // realm is left unset, so the "radius" in the expected bytes comes from the struct's default.
  ConnectRequest req{{.host = "vpn.example.com",
                      .port = "2382",
                      .username = "张三",
                      .ticket = "a\"b\\c\n",
                      .trusted_cert = "00ff"}};
  // Keys come out in alphabetical order and non-ASCII text stays raw UTF-8. The line feed inside
  // the ticket is escaped as \n, leaving the final one as the only raw line feed, so the request
  // remains a single line.
  EXPECT_EQ(encode_connect(req),
            "{\"cmd\":\"connect\",\"host\":\"vpn.example.com\",\"port\":\"2382\","
            "\"realm\":\"radius\",\"ticket\":\"a\\\"b\\\\c\\n\",\"trusted_cert\":\"00ff\","
            "\"username\":\"张三\"}\n");
  // And the helper reads back what the client sends.
  auto back = std::get<ConnectRequest>(parse_request(encode_connect(req)));
  EXPECT_EQ(back.ticket, req.ticket);
  EXPECT_EQ(back.username, req.username);
}

TEST(Replies, FixedBytes) {
  // 16 characters of JSON plus the line feed; "disconnect" is four letters longer than "status",
  // hence 21.
  EXPECT_EQ(request::kStatus.size(), 17u);
  EXPECT_EQ(request::kDisconnect.size(), 21u);
  // The argument is an errno value: 2 is ENOENT, and 13 below is EACCES.
  EXPECT_EQ(spawn_error_reply(2),
            "{\"error\":\"spawn: No such file or directory (os error 2)\"}\n");
  // Whatever the description holds, the reply stays one valid JSON line.
  auto parsed = nlohmann::json::parse(spawn_error_reply(13));
  EXPECT_EQ(parsed["error"], "spawn: Permission denied (os error 13)");
}

TEST(Requests, CommandLinesAreTheBytesTheHelperReads) {
  // Built from the command table at compile time; the bytes are the wire's.
  EXPECT_EQ(request::kStatus, "{\"cmd\":\"status\"}\n");
  EXPECT_EQ(request::kDisconnect, "{\"cmd\":\"disconnect\"}\n");
  EXPECT_TRUE(std::holds_alternative<StatusCmd>(parse_request(request::kStatus)));
  EXPECT_TRUE(std::holds_alternative<DisconnectCmd>(parse_request(request::kDisconnect)));
  // Every name in the table parses to its own alternative.
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    // The position in kCommandNames must equal the variant index, so reordering either one alone
    // fails here. A bare "connect" passes too, since its missing fields take defaults.
    const std::string line = nlohmann::json{{"cmd", kCommandNames[i]}}.dump();
    EXPECT_EQ(parse_request(line).index(), i) << kCommandNames[i];
  }
}

struct ReplyCase {
  const char* name;
  std::string line;
  Reply expect;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReplyCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class ReadReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadReplyTable, Reads) {
  const auto& c = GetParam();
  // Compares the whole Reply, so a flag set by mistake fails as surely as one that is missing.
  EXPECT_EQ(read_reply(c.line), c.expect) << c.name;
}

// Fields left out of an expected Reply keep their defaults, and {} is the result for unreadable
// lines as well as for "not running". Values of the wrong type are ignored: 1, "true" and null all
// leave their flags false. Error text must match in full, so one extra "!" turns a known error
// into kOther with the text kept. Bad UTF-8 discards the entire line, including its valid
// "ok":true.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadReplyTable,
    ::testing::Values(
        ReplyCase{"running", std::string(reply::kRunningTrue), {.running = true}},
        ReplyCase{"running_ipv6_blocked",
                  std::string(reply::kRunningTrueIpv6Blocked),
                  {.running = true, .ipv6_blocked = true}},
        ReplyCase{"not_running", std::string(reply::kRunningFalse), {}},
        ReplyCase{"ok", std::string(reply::kOk), {.ok = true}},
        ReplyCase{"unauthorized",
                  std::string(reply::kUnauthorized),
                  {.error = ReplyError::kUnauthorized, .error_text = "unauthorized"}},
        ReplyCase{"bad_json",
                  std::string(reply::kBadJson),
                  {.error = ReplyError::kBadJson, .error_text = "bad json"}},
        ReplyCase{"unknown_cmd",
                  std::string(reply::kUnknownCmd),
                  {.error = ReplyError::kUnknownCmd, .error_text = "unknown cmd"}},
        ReplyCase{"already_connected",
                  std::string(reply::kAlreadyConnected),
                  {.error = ReplyError::kAlreadyConnected, .error_text = "already connected"}},
        ReplyCase{"write_conf_failed",
                  std::string(reply::kWriteConfFailed),
                  {.error = ReplyError::kWriteConfFailed, .error_text = "write conf failed"}},
        ReplyCase{"gateway_not_allowed",
                  std::string(reply::kGatewayNotAllowed),
                  {.error = ReplyError::kGatewayNotAllowed, .error_text = "gateway not allowed"}},
        ReplyCase{"spawn",
                  spawn_error_reply(2),
                  {.error = ReplyError::kSpawn,
                   .error_text = "spawn: No such file or directory (os error 2)"}},
        ReplyCase{"unknown_error",
                  "{\"error\":\"gateway not allowed!\"}",
                  {.error = ReplyError::kOther, .error_text = "gateway not allowed!"}},
        ReplyCase{"line_end_and_spaces", " {\"ok\":true}\r\n", {.ok = true}},
        ReplyCase{"not_boolean", "{\"running\":1,\"ok\":\"true\",\"ipv6_blocked\":null}", {}},
        ReplyCase{"error_not_string", "{\"error\":1}", {}}, ReplyCase{"not_object", "[true]", {}},
        ReplyCase{"not_json", "DEBUG: {\"error\":\"gateway not allowed\"}", {}},
        ReplyCase{"not_utf8", "{\"ok\":true,\"x\":\"\xff\"}", {}}, ReplyCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// This is a looser check than read_reply: a "DEBUG: " prefix makes read_reply return an empty
// Reply, yet the line still counts as an error here. The key needs its quotes and its lower case.
TEST(ErrorLine, AnyLineWithTheQuotedKey) {
  EXPECT_TRUE(is_error_line(reply::kGatewayNotAllowed));
  EXPECT_TRUE(is_error_line("DEBUG: {\"error\":\"x\"}"));
  EXPECT_FALSE(is_error_line("ERROR: error without quotes"));
  EXPECT_FALSE(is_error_line("said \"ERROR\""));
  EXPECT_FALSE(is_error_line(reply::kRunningTrue));
}

}  // namespace
}  // namespace corvex::protocol
