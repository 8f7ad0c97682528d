// Who may use the helper: real clients of several user ids against the
// helper started with each kind of CORVEX_UID.
#include "helper/peer_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/helper_fixture.h"

namespace corvex::test {
namespace {

using helper::parse_configured_uid;

struct UidCase {
  const char* name;
  std::optional<std::string> corvex_uid;
  std::vector<uid_t> served;
  std::vector<uid_t> refused;
  friend void PrintTo(const UidCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<uid_t> kOrdinaryServed = {0, 1000, 1001, 60000};
const std::vector<uid_t> kOrdinaryRefused = {1, 999};

class PeerTable : public ::testing::TestWithParam<UidCase> {};

TEST_P(PeerTable, ServesOnlyAllowedUsers) {
  const auto& c = GetParam();
  HelperProcess helper({.corvex_uid = c.corvex_uid});
  for (const uid_t uid : c.served) {
    const auto reply = exchange_as(uid, "{\"cmd\":\"status\"}\n");
    EXPECT_TRUE(reply.connected) << "uid " << uid;
    EXPECT_EQ(reply.bytes, "{\"running\":false}\n") << "uid " << uid;
  }
  for (const uid_t uid : c.refused) {
    // Sends nothing: the refusal does not wait for a request.
    const auto reply = exchange_as(uid, "");
    EXPECT_TRUE(reply.connected) << "uid " << uid;
    EXPECT_EQ(reply.bytes, "{\"error\":\"unauthorized\"}\n") << "uid " << uid;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CorvexUid, PeerTable,
    ::testing::Values(
        UidCase{"configured", "1000", {0, 1000}, {1, 999, 1001, 60000}},
        UidCase{"configured_with_plus", "+1000", {0, 1000}, {1, 999, 1001, 60000}},
        UidCase{"configured_other", "1001", {0, 1001}, {1, 999, 1000, 60000}},
        UidCase{"configured_below_1000", "999", {0, 999}, {1, 1000, 1001, 60000}},
        UidCase{"configured_root", "0", {0}, {1, 999, 1000, 60000}},
        UidCase{"unset", std::nullopt, kOrdinaryServed, kOrdinaryRefused},
        UidCase{"empty", "", kOrdinaryServed, kOrdinaryRefused},
        UidCase{"leading_space", " 1000", kOrdinaryServed, kOrdinaryRefused},
        UidCase{"negative", "-1000", kOrdinaryServed, kOrdinaryRefused},
        UidCase{"trailing_letter", "1000a", kOrdinaryServed, kOrdinaryRefused},
        UidCase{"lone_plus", "+", kOrdinaryServed, kOrdinaryRefused},
        UidCase{"too_large", "4294967296", kOrdinaryServed, kOrdinaryRefused}),
    [](const auto& info) { return std::string(info.param.name); });

// Forms no real peer can show through the socket.
TEST(ParseConfiguredUid, EdgesOfTheNumber) {
  EXPECT_EQ(parse_configured_uid("4294967295"), 4294967295u);
  EXPECT_EQ(parse_configured_uid("0001000"), 1000u);
  EXPECT_EQ(parse_configured_uid(nullptr), std::nullopt);
  EXPECT_EQ(parse_configured_uid("++1000"), std::nullopt);
  EXPECT_EQ(parse_configured_uid("1000 "), std::nullopt);
  EXPECT_EQ(parse_configured_uid("99999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_configured_uid("\xEF\xBC\x91"), std::nullopt);  // a full-width digit
  EXPECT_EQ(parse_configured_uid("\xFF"), std::nullopt);          // not UTF-8
}

}  // namespace
}  // namespace corvex::test
