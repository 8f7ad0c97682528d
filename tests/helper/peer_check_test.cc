// Who may use the helper: real clients of several user ids against the
// helper started with each kind of CORVEX_UID, login.defs and logind state;
// and the policy's pure parts on inputs no real peer can show.
#include "helper/peer_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/login_state.h"
#include "tests/support/wait.h"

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
  std::string log{};                        // a line the helper logs at start
  friend void PrintTo(const UidCase& c, std::ostream* os) { *os << c.name; }
};

// The usual range: root and 1000 to 60000; not system users, nobody (65534),
// systemd's dynamic users (61184 to 65519) or subordinate ids (100000 up).
const std::vector<uid_t> kOrdinaryServed = {0, 1000, 1001, 60000};
const std::vector<uid_t> kOrdinaryRefused = {1, 999, 60001, 61184, 65534, 100000};
// With neither a configured user nor logind: root alone.
const std::vector<uid_t> kRootOnly = {0};
const std::vector<uid_t> kAllButRoot = {1, 999, 1000, 1001, 60000, 61184, 65534, 100000};
constexpr char kRootOnlyRule[] =
    "[corvex-helper] 只服务 root:未设 CORVEX_UID,本机也无 logind,认不出桌面用户\n";

class PeerTable : public ::testing::TestWithParam<UidCase> {};

TEST_P(PeerTable, ServesOnlyAllowedUsers) {
  const auto& c = GetParam();
  std::optional<LoginDefs> login_defs;
  if (c.login_defs) login_defs.emplace(*c.login_defs);
  // Without logind as on a machine where it never ran, whatever this one has.
  std::optional<Logind> logind(std::in_place, Logind::Presence::kAbsent);
  if (c.seats != Seats::kNoLogind) {
    logind.reset();
    logind.emplace(Logind::Presence::kRunning);
    for (const auto* uids : {&c.served, &c.refused}) {
      for (const uid_t uid : *uids) {
        if (uid != 0) logind->set_user(uid, c.seats == Seats::kAllActive);
      }
    }
  }
  HelperProcess helper({.corvex_uid = c.corvex_uid});
  if (!c.log.empty()) {
    EXPECT_NE(helper.stderr_text().find(c.log), std::string::npos) << helper.stderr_text();
  }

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
    ::testing::Values(UidCase{"configured",
                              "1000",
                              {0, 1000},
                              {1, 999, 1001, 60000, 65534, 100000},
                              Seats::kNoLogind,
                              std::nullopt,
                              "[corvex-helper] 服务 root 与 CORVEX_UID 所设用户 uid=1000\n"},
                      UidCase{"configured_with_plus", "+1000", {0, 1000}, {1, 999, 1001, 60000}},
                      UidCase{"configured_other", "1001", {0, 1001}, {1, 999, 1000, 60000}},
                      UidCase{"configured_below_1000", "999", {0, 999}, {1, 1000, 1001, 60000}},
                      UidCase{
                          "configured_above_the_range", "65534", {0, 65534}, {1000, 60000, 100000}},
                      UidCase{"configured_root", "0", {0}, {1, 999, 1000, 60000}},
                      // No user configured and no logind: nothing tells the desktop user
                      // from any other account, so only root is served, and the helper
                      // says so.
                      UidCase{"unset", std::nullopt, kRootOnly, kAllButRoot, Seats::kNoLogind,
                              std::nullopt, kRootOnlyRule},
                      UidCase{"empty", "", kRootOnly, kAllButRoot},
                      UidCase{"leading_space", " 1000", kRootOnly, kAllButRoot},
                      UidCase{"negative", "-1000", kRootOnly, kAllButRoot},
                      UidCase{"trailing_letter", "1000a", kRootOnly, kAllButRoot},
                      UidCase{"lone_plus", "+", kRootOnly, kAllButRoot},
                      UidCase{"too_large", "4294967296", kRootOnly, kAllButRoot}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Logind, PeerTable,
    ::testing::Values(
        UidCase{"unset_active", std::nullopt, kOrdinaryServed, kOrdinaryRefused, Seats::kAllActive,
                std::nullopt,
                "[corvex-helper] 服务 root 与在座席活动会话中的用户(logind),uid 1000..60000\n"},
        UidCase{"unset_inactive",
                std::nullopt,
                {0},
                {1000, 1001, 60000, 60001, 65534, 100000},
                Seats::kAllInactive},
        // The configured user is served whatever logind says, and nobody else.
        UidCase{"configured_active",
                "1000",
                {0, 1000},
                {1001, 60000, 60001, 65534, 100000},
                Seats::kAllActive},
        UidCase{"configured_inactive",
                "1000",
                {0, 1000},
                {1001, 60000, 60001, 65534, 100000},
                Seats::kAllInactive}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LoginDefs, PeerTable,
    ::testing::Values(
        UidCase{"own_range",
                std::nullopt,
                {0, 2000, 2999},
                {1000, 1999, 3000, 60000},
                Seats::kAllActive,
                "# local users only\nUID_MIN\t\t 2000\nUID_MAX 2999\nSYS_UID_MAX 999\n"},
        // As shadow's tools read it: hexadecimal, octal, in double quotes.
        // Taken as no value, 0x7D0 would widen the range to the default.
        UidCase{"hexadecimal",
                std::nullopt,
                {0, 2000, 2999},
                {1000, 1999, 3000},
                Seats::kAllActive,
                "UID_MIN 0x7D0\nUID_MAX 0xBB7\n"},
        UidCase{"octal_quoted",
                std::nullopt,
                {0, 2000, 2999},
                {1000, 1999, 3000},
                Seats::kAllActive,
                "UID_MIN \"03720\"\nUID_MAX \"2999\"\n"},
        // shadow's useradd reads "+2000" as 2000; so must the helper, or a
        // machine's own range would widen to the default.
        UidCase{"signed",
                std::nullopt,
                {0, 2000, 2999},
                {1000, 1999, 3000},
                Seats::kAllActive,
                "UID_MIN +2000\nUID_MAX +2999\n"},
        UidCase{"no_keys", std::nullopt, kOrdinaryServed, kOrdinaryRefused, Seats::kAllActive,
                "MAIL_DIR /var/mail\n"},
        UidCase{"one_key_unreadable",
                std::nullopt,
                {0, 1000, 5000},
                {999, 5001, 60000},
                Seats::kAllActive,
                "UID_MIN 0x\nUID_MAX 5000\n",
                "[corvex-helper] /etc/login.defs: UID_MIN 的值读不懂,按默认值 1000\n"}),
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

// Waits until the stand-in has started `count` runs, far enough to have
// noted itself (and to take SIGTERM as the real program does).
void wait_for_runs(const StandIn& stand_in, std::size_t count) {
  wait_until([&] { return stand_in.runs().size() >= count; }, "the tunnel to start", kWaitLimit);
}

constexpr char kConnect[] = "{\"cmd\":\"connect\",\"host\":\"gw\"}\n";

TEST_P(DisconnectByOwner, OnlyTheOwnerAndRootStopTheTunnel) {
  const auto& c = GetParam();
  // Both users sit at active seats (two seats, or logind's view of a
  // session that is active for each): neither has left.
  Logind logind(Logind::Presence::kRunning);
  logind.set_user(1000, true);
  logind.set_user(1001, true);
  StandIn stand_in;
  HelperProcess helper({.extra = {stand_in.env_entry()}});
  constexpr uid_t kOwner = 1000;
  // The owner's client holds its `connect` connection, reading the tunnel's
  // lines until the stream ends.
  auto owner = std::async(std::launch::async, [] { return exchange_as(kOwner, kConnect); });
  wait_for_runs(stand_in, 1);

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

// A user switch: the seat passes from the user who started the tunnel to
// another. The one now at the seat may stop that tunnel, or replace it with
// its own by `connect`; root's tunnel stays root's.
enum class SwitchStep { kDisconnect, kConnect };
struct SwitchCase {
  const char* name;
  uid_t owner;
  SwitchStep step;
  bool takes_over;
  friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
};

class UserSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(UserSwitch, TheUserAtTheSeatIsNeverLockedOut) {
  const auto& c = GetParam();
  constexpr uid_t kNewUser = 1000;
  Logind logind(Logind::Presence::kRunning);
  if (c.owner != 0) logind.set_user(c.owner, true);
  logind.set_user(kNewUser, false);
  StandIn stand_in;
  HelperProcess helper({.extra = {stand_in.env_entry()}});
  auto owner = std::async(std::launch::async, [&] { return exchange_as(c.owner, kConnect); });
  wait_for_runs(stand_in, 1);

  // The seat switches: the owner's session goes to the background.
  if (c.owner != 0) logind.set_user(c.owner, false);
  logind.set_user(kNewUser, true);

  if (c.step == SwitchStep::kDisconnect) {
    EXPECT_EQ(exchange_as(kNewUser, kDisconnect).bytes,
              c.takes_over ? "{\"ok\":true}\n" : kUnauthorized);
    if (c.takes_over) {
      // The owner's relay ends as on any stop.
      const auto lines = owner.get().bytes;
      EXPECT_NE(lines.find("INFO:   Cancelling threads...\n"), std::string::npos) << lines;
      EXPECT_EQ(exchange(kStatus), kRunningFalse);
    }
  } else {
    auto mine = std::async(std::launch::async, [&] { return exchange_as(kNewUser, kConnect); });
    if (c.takes_over) {
      const auto lines = owner.get().bytes;
      EXPECT_NE(lines.find("INFO:   Cancelling threads...\n"), std::string::npos) << lines;
      wait_for_runs(stand_in, 2);
      EXPECT_EQ(exchange(kStatus), kRunningTrue);
      // The new tunnel is the new user's: it stops it.
      EXPECT_EQ(exchange_as(kNewUser, kDisconnect).bytes, "{\"ok\":true}\n");
      // Its own tunnel's lines, to that tunnel's end.
      const auto own = mine.get().bytes;
      EXPECT_NE(own.find("INFO:   Cancelling threads...\n"), std::string::npos) << own;
      EXPECT_EQ(own.find("{\"error\""), std::string::npos) << own;
    } else {
      EXPECT_EQ(mine.get().bytes, "{\"error\":\"already connected\"}\n");
    }
  }
  EXPECT_EQ(stand_in.runs().at(0).got_sigterm, c.takes_over);
  if (!c.takes_over) {
    EXPECT_EQ(exchange(kStatus), kRunningTrue);
    EXPECT_EQ(exchange(kDisconnect), "{\"ok\":true}\n");
    (void)owner.get();
  }
  EXPECT_EQ(stand_in.runs().size(), c.takes_over && c.step == SwitchStep::kConnect ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Logind, UserSwitch,
    ::testing::Values(SwitchCase{"disconnect", 1001, SwitchStep::kDisconnect, true},
                      SwitchCase{"connect", 1001, SwitchStep::kConnect, true},
                      SwitchCase{"root_tunnel_disconnect", 0, SwitchStep::kDisconnect, false},
                      SwitchCase{"root_tunnel_connect", 0, SwitchStep::kConnect, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The user-switch rule on its own: both facts come from logind, and without
// it nobody takes over.
TEST(MayStopTunnel, UserSwitchNeedsLogindOnBothSides) {
  using helper::may_stop_tunnel;
  const auto at = [](std::initializer_list<uid_t> active,
                     LocalSession others = LocalSession::kNone) {
    return [active, others](uid_t uid) {
      for (const uid_t a : active) {
        if (a == uid) return LocalSession::kActive;
      }
      return others;
    };
  };
  EXPECT_TRUE(may_stop_tunnel(0, 1001, at({})));
  EXPECT_TRUE(may_stop_tunnel(1001, 1001, at({})));
  EXPECT_TRUE(may_stop_tunnel(1000, 1001, at({1000})));
  EXPECT_TRUE(may_stop_tunnel(1000, 1001, [](uid_t uid) {
    return uid == 1000 ? LocalSession::kActiveElsewhere : LocalSession::kNone;
  }));
  EXPECT_FALSE(may_stop_tunnel(1000, 1001, at({1000, 1001})));  // the owner still sits at a seat
  EXPECT_FALSE(may_stop_tunnel(1000, 1001, at({})));            // the asker does not
  EXPECT_FALSE(may_stop_tunnel(1000, 0, at({1000})));           // root's tunnel
  EXPECT_FALSE(may_stop_tunnel(1000, 1001, at({}, LocalSession::kNoLogind)));
}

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
      {"  UID_MIN   2000  \nUID_MAX 3000", {2000, 3000}},             // no final line feed
      {"#UID_MIN 500\nUID_MIN 700\n", {700, 60000}},                  // a comment is no key
      {"UID_MIN 500\nUID_MIN 600\n", {600, 60000}},                   // the last one counts
      {"UID_MINIMUM 5\nUID_MIN=5\nUID_MIN\n", {1000, 60000}},         // not the key
      {"UID_MIN -1\nUID_MAX 4294967296\n", {1000, 60000}},            // not a user id
      {"UID_MIN 0x7d0\nUID_MAX 0X7D0\n", {2000, 2000}},               // hexadecimal
      {"UID_MIN 0100\nUID_MAX 0\n", {64, 0}},                         // octal; a lone 0 is zero
      {"UID_MIN \"2000\"\nUID_MAX \t\"0x7D0\" # x\n", {2000, 2000}},  // quoted, as def_load cuts it
      {"UID_MIN 08\nUID_MAX 0x\n", {1000, 60000}},                    // not octal; no digits
      {"UID_MIN 2000\nUID_MIN 2x\n", {1000, 60000}},                  // the last one counts, unread
      {"UID_MIN +2000\nUID_MAX \"+0x7D0\"\n", {2000, 2000}},          // a plus sign, as strtoul
      {"UID_MIN \"\v+0100\"\nUID_MAX +\n", {64, 60000}},  // white space first; no digits
      {"UID_MIN -5\nUID_MAX 5 000\n", {1000, 60000}},     // no minus, no inner spaces
      {"UID_MIN + 5\nUID_MAX ++5\n", {1000, 60000}},      // nothing between sign and digits
      {"UID_MIN 3000\nUID_MAX 2000\n", {3000, 2000}},     // an empty range: nobody
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_login_defs(c.text), c.range) << (c.text ? *c.text : "(no file)");
  }
}

TEST(ParseLoginDefs, TellsOfEachValueItCannotRead) {
  std::vector<std::string> told;
  const auto range = parse_login_defs("UID_MIN 0x7G0\nUID_MAX 5000\nGID_MIN x\nUID_MAX \"\"\n",
                                      [&](std::string_view key, std::string_view value) {
                                        told.push_back(std::string(key) + "=" + std::string(value));
                                      });
  EXPECT_EQ(range, (UidRange{1000, 60000}));
  EXPECT_EQ(told, (std::vector<std::string>{"UID_MIN=0x7G0", "UID_MAX="}));
}

TEST(HasActiveSeat, OnlyAnActiveSessionAtASeatCounts) {
  EXPECT_TRUE(has_active_seat("STATE=active\nACTIVE_SESSIONS=2\nACTIVE_SEATS=seat0\n"));
  EXPECT_TRUE(has_active_seat("ACTIVE_SEATS=seat1 seat0"));
  // ssh: logind calls a session without a seat active, but nobody sits there.
  EXPECT_FALSE(
      has_active_seat("STATE=active\nSESSIONS=c1\nSEATS=\nACTIVE_SESSIONS=c1\nACTIVE_SEATS=\n"));
  EXPECT_FALSE(has_active_seat("STATE=online\nONLINE_SEATS=seat0\nACTIVE_SEATS= \n"));
  EXPECT_FALSE(has_active_seat("STATE=lingering\n"));
  EXPECT_FALSE(has_active_seat("X_ACTIVE_SEATS=seat0\n"));
  EXPECT_FALSE(has_active_seat(""));
}

TEST(HasActiveSeat0, OnlySeat0ItselfCounts) {
  EXPECT_TRUE(helper::has_active_seat0("ACTIVE_SEATS=seat0\n"));
  EXPECT_TRUE(helper::has_active_seat0("ACTIVE_SEATS=seat1 seat0\r\n"));
  EXPECT_FALSE(helper::has_active_seat0("ACTIVE_SEATS=seat1\n"));
  EXPECT_FALSE(helper::has_active_seat0("ACTIVE_SEATS=seat01 xseat0\n"));
  EXPECT_FALSE(helper::has_active_seat0("ONLINE_SEATS=seat0\nACTIVE_SEATS=\n"));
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
      {1000, &open, LocalSession::kNoLogind, Standing::kRefused},
      {60000, &open, LocalSession::kActive, Standing::kDesktop},
      {1000, &open, LocalSession::kActiveElsewhere, Standing::kOrdinary},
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
