// Who may use the helper: real clients of several user ids against the
// helper started with each kind of CORVEX_UID, login.defs and logind state;
// and the policy's pure parts on inputs no real peer can show.
#include "helper/peer_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/login_state.h"

namespace corvex::test {
namespace {

using helper::has_active_seat;
using helper::judge_peer;
using helper::LocalSession;
using helper::parse_configured_uid;
using helper::parse_login_defs;
using helper::Standing;
using helper::UidRange;

constexpr char kStatus[] = "{\"cmd\":\"status\"}\n";
constexpr char kDisconnect[] = "{\"cmd\":\"disconnect\"}\n";
constexpr char kRunningTrue[] = "{\"running\":true}\n";
constexpr char kRunningFalse[] = "{\"running\":false}\n";
constexpr char kUnauthorized[] = "{\"error\":\"unauthorized\"}\n";

// What logind says about every non-root peer of a case.
enum class Seats {
  kNoLogind,
  kAllActive,    // each sits at an active session on a seat
  kAllInactive,  // each is logged in, but not at the active session of a seat
};

struct UidCase {
  const char* name;
  std::optional<std::string> corvex_uid;
  std::vector<uid_t> served;
  std::vector<uid_t> refused;
  Seats seats = Seats::kNoLogind;
  std::optional<std::string> login_defs{};  // the usual range when not set
  friend void PrintTo(const UidCase& c, std::ostream* os) { *os << c.name; }
};

// The usual range: root and 1000 to 60000; not system users, nobody (65534),
// systemd's dynamic users (61184 to 65519) or subordinate ids (100000 up).
const std::vector<uid_t> kOrdinaryServed = {0, 1000, 1001, 60000};
const std::vector<uid_t> kOrdinaryRefused = {1, 999, 60001, 61184, 65534, 100000};

class PeerTable : public ::testing::TestWithParam<UidCase> {};

TEST_P(PeerTable, ServesOnlyAllowedUsers) {
  const auto& c = GetParam();
  std::optional<LoginDefs> login_defs;
  if (c.login_defs) login_defs.emplace(*c.login_defs);
  std::optional<Logind> logind;
  if (c.seats != Seats::kNoLogind) {
    logind.emplace(Logind::Presence::kRunning);
    for (const auto* uids : {&c.served, &c.refused}) {
      for (const uid_t uid : *uids) {
        if (uid != 0) logind->set_user(uid, c.seats == Seats::kAllActive);
      }
    }
  }
  HelperProcess helper({.corvex_uid = c.corvex_uid});

  for (const uid_t uid : c.served) {
    const auto reply = exchange_as(uid, kStatus);
    EXPECT_TRUE(reply.connected) << "uid " << uid;
    EXPECT_EQ(reply.bytes, kRunningFalse) << "uid " << uid;
  }
  for (const uid_t uid : c.refused) {
    // Sends nothing: the refusal does not wait for a request.
    const auto reply = exchange_as(uid, "");
    EXPECT_TRUE(reply.connected) << "uid " << uid;
    EXPECT_EQ(reply.bytes, kUnauthorized) << "uid " << uid;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CorvexUid, PeerTable,
    ::testing::Values(
        UidCase{"configured", "1000", {0, 1000}, {1, 999, 1001, 60000, 65534, 100000}},
        UidCase{"configured_with_plus", "+1000", {0, 1000}, {1, 999, 1001, 60000}},
        UidCase{"configured_other", "1001", {0, 1001}, {1, 999, 1000, 60000}},
        UidCase{"configured_below_1000", "999", {0, 999}, {1, 1000, 1001, 60000}},
        UidCase{"configured_above_the_range", "65534", {0, 65534}, {1000, 60000, 100000}},
        UidCase{"configured_root", "0", {0}, {1, 999, 1000, 60000}},
        UidCase{"unset", std::nullopt, kOrdinaryServed, kOrdinaryRefused},
        UidCase{"empty", "", kOrdinaryServed, kOrdinaryRefused},
        UidCase{"leading_space", " 1000", kOrdinaryServed, kOrdinaryRefused},
        UidCase{"negative", "-1000", kOrdinaryServed, kOrdinaryRefused},
        UidCase{"trailing_letter", "1000a", kOrdinaryServed, kOrdinaryRefused},
        UidCase{"lone_plus", "+", kOrdinaryServed, kOrdinaryRefused},
        UidCase{"too_large", "4294967296", kOrdinaryServed, kOrdinaryRefused}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Logind, PeerTable,
    ::testing::Values(
        UidCase{"unset_active", std::nullopt, kOrdinaryServed, kOrdinaryRefused, Seats::kAllActive},
        UidCase{"unset_inactive", std::nullopt, {0}, {1000, 1001, 60000, 60001, 65534, 100000}, Seats::kAllInactive},
        // The configured user is served whatever logind says, and nobody else.
        UidCase{"configured_active", "1000", {0, 1000}, {1001, 60000, 60001, 65534, 100000}, Seats::kAllActive},
        UidCase{"configured_inactive", "1000", {0, 1000}, {1001, 60000, 60001, 65534, 100000}, Seats::kAllInactive}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LoginDefs, PeerTable,
    ::testing::Values(
        UidCase{"own_range", std::nullopt, {0, 2000, 2999}, {1000, 1999, 3000, 60000}, Seats::kNoLogind,
                "# local users only\nUID_MIN\t\t 2000\nUID_MAX 2999\nSYS_UID_MAX 999\n"},
        UidCase{"no_keys", std::nullopt, kOrdinaryServed, kOrdinaryRefused, Seats::kNoLogind, "MAIL_DIR /var/mail\n"},
        UidCase{"one_key_unreadable", std::nullopt, {0, 1000, 5000}, {999, 5001, 60000}, Seats::kNoLogind,
                "UID_MIN 0x10\nUID_MAX 5000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Who started the tunnel is the only one besides root who may stop it; the
// others' `disconnect` is refused and stops nothing. `status` is everyone's.
struct StopCase {
  const char* name;
  uid_t by;
  bool stops;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class DisconnectByOwner : public ::testing::TestWithParam<StopCase> {};

TEST_P(DisconnectByOwner, OnlyTheOwnerAndRootStopTheTunnel) {
  const auto& c = GetParam();
  StandIn stand_in;
  HelperProcess helper({.extra = {stand_in.env_entry()}});
  constexpr uid_t kOwner = 1000;
  // The owner's client holds its `connect` connection, reading the tunnel's
  // lines until the stream ends.
  auto owner = std::async(std::launch::async, [] {
    return exchange_as(kOwner, "{\"cmd\":\"connect\",\"host\":\"gw\"}\n");
  });
  // Running, and far enough to have noted itself (and to take SIGTERM as
  // the real program does).
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (stand_in.runs().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tunnel did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  EXPECT_EQ(exchange_as(c.by, kDisconnect).bytes, c.stops ? "{\"ok\":true}\n" : kUnauthorized);
  if (!c.stops) {
    EXPECT_EQ(exchange_as(c.by, kStatus).bytes, kRunningTrue);
    EXPECT_FALSE(stand_in.runs().at(0).got_sigterm);
    EXPECT_EQ(exchange(kDisconnect), "{\"ok\":true}\n");  // root ends it
  }
  const auto lines = owner.get().bytes;
  EXPECT_NE(lines.find("INFO:   Cancelling threads...\n"), std::string::npos) << lines;
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
  EXPECT_TRUE(stand_in.runs().at(0).got_sigterm);
}

INSTANTIATE_TEST_SUITE_P(Tunnel, DisconnectByOwner,
                         ::testing::Values(StopCase{"owner", 1000, true}, StopCase{"root", 0, true},
                                           StopCase{"other_user", 1001, false}),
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

TEST(ParseLoginDefs, KeysAndTheirDefaults) {
  const struct {
    std::optional<std::string_view> text;
    UidRange range;
  } cases[] = {
      {std::nullopt, {1000, 60000}},  // no file
      {"", {1000, 60000}},
      {"UID_MIN 500\r\nUID_MAX 1500\r\n", {500, 1500}},
      {"  UID_MIN   2000  \nUID_MAX 3000", {2000, 3000}},   // no final line feed
      {"#UID_MIN 500\nUID_MIN 700\n", {700, 60000}},          // a comment is no key
      {"UID_MIN 500\nUID_MIN 600\n", {600, 60000}},           // the last one counts
      {"UID_MINIMUM 5\nUID_MIN=5\nUID_MIN\n", {1000, 60000}},  // not the key
      {"UID_MIN -1\nUID_MAX 4294967296\n", {1000, 60000}},    // not a user id
      {"UID_MIN 3000\nUID_MAX 2000\n", {3000, 2000}},         // an empty range: nobody
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_login_defs(c.text), c.range) << (c.text ? *c.text : "(no file)");
  }
}

TEST(HasActiveSeat, OnlyAnActiveSessionAtASeatCounts) {
  EXPECT_TRUE(has_active_seat("STATE=active\nACTIVE_SESSIONS=2\nACTIVE_SEATS=seat0\n"));
  EXPECT_TRUE(has_active_seat("ACTIVE_SEATS=seat1 seat0"));
  // ssh: logind calls a session without a seat active, but nobody sits there.
  EXPECT_FALSE(has_active_seat("STATE=active\nSESSIONS=c1\nSEATS=\nACTIVE_SESSIONS=c1\nACTIVE_SEATS=\n"));
  EXPECT_FALSE(has_active_seat("STATE=online\nONLINE_SEATS=seat0\nACTIVE_SEATS= \n"));
  EXPECT_FALSE(has_active_seat("STATE=lingering\n"));
  EXPECT_FALSE(has_active_seat("X_ACTIVE_SEATS=seat0\n"));
  EXPECT_FALSE(has_active_seat(""));
}

// The session is looked up only for a user that the range admits, with no
// user configured: root, the configured user and everybody outside the
// range are decided without it.
TEST(JudgePeer, AsksForTheSessionOnlyWhenItDecides) {
  const helper::PeerPolicy open{.configured = std::nullopt, .ordinary = {1000, 60000}};
  const helper::PeerPolicy configured{.configured = 1000, .ordinary = {1000, 60000}};
  const struct {
    uid_t peer;
    const helper::PeerPolicy* policy;
    std::optional<LocalSession> session;  // nothing: must not be asked
    Standing standing;
  } cases[] = {
      {0, &open, std::nullopt, Standing::kRoot},
      {0, &configured, std::nullopt, Standing::kRoot},
      {1000, &configured, std::nullopt, Standing::kDesktop},
      {1001, &configured, std::nullopt, Standing::kRefused},
      {999, &open, std::nullopt, Standing::kRefused},
      {60001, &open, std::nullopt, Standing::kRefused},
      {1000, &open, LocalSession::kNoLogind, Standing::kOrdinary},
      {60000, &open, LocalSession::kActive, Standing::kDesktop},
      {1000, &open, LocalSession::kNone, Standing::kRefused},
  };
  for (const auto& c : cases) {
    bool asked = false;
    const Standing standing = judge_peer(c.peer, *c.policy, [&] {
      asked = true;
      return c.session.value_or(LocalSession::kActive);
    });
    EXPECT_EQ(standing, c.standing) << "uid " << c.peer;
    EXPECT_EQ(asked, c.session.has_value()) << "uid " << c.peer;
  }
}

}  // namespace
}  // namespace corvex::test
