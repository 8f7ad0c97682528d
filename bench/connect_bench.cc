// A connect from the tray with a stored refresh token, against the same
// token and ticket requests made with curl plus one start of the tunnel
// program: what the client adds to the round trips a connect needs. Then
// the way back after sleep: from logind's resume signal (a stand-in logind
// on a private system bus) to the tunnel up again, against the click.
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench.h"
#include "client/common/endpoints.h"
#include "client/shell/settings.h"
#include "client/signin/identity.h"
#include "client/signin/keychain.h"
#include "protocol/messages.h"
#include "protocol/tunnel_conf.h"
#include "tests/support/demo_sign_in.h"
#include "tests/support/desktop_session.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/e2e_tray.h"
#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/http_process.h"
#include "tests/support/standin_logind.h"
#include "tests/support/system_bus.h"
#include "tests/support/temp_dir.h"

namespace corvex::bench {
namespace {

std::string signed_in_refresh_token(const EndpointConfig& config) {
  Result<TokenSet> tokens = test::demo_sign_in(config);
  if (!tokens)
    throw std::runtime_error("sign-in at the identity provider failed: " + tokens.error());
  if (!tokens->refresh_token)
    throw std::runtime_error("the identity provider gave no refresh token");
  return *tokens->refresh_token;
}

std::string member(const std::string& json_text, const char* name) {
  const auto json = nlohmann::json::parse(json_text);
  return json.at(name).get<std::string>();
}

// What a connect needs, done by hand: curl redeems the refresh token and
// fetches the ticket, then the tunnel program starts and says it is up.
// Returns the new refresh token (the provider rotates it).
std::string connect_by_hand(const EndpointConfig& config, const std::string& refresh_token,
                            const std::string& standin_env, const std::filesystem::path& conf) {
  const std::string tokens =
      test::run_program({"curl", "-sS", "--fail", "-d", "grant_type=refresh_token",
                         "--data-urlencode", "client_id=" + config.client_id, "--data-urlencode",
                         "refresh_token=" + refresh_token, token_endpoint(config.issuer_url)});
  const std::string access_token = member(tokens, "access_token");
  const std::string ticket = test::run_program({"curl", "-sS", "--fail", "-X", "POST", "-H",
                                                "Authorization: Bearer " + access_token,
                                                config.bridge_url + "/api/vpn/ticket"});
  (void)member(ticket, "ticket");
  const DirectTunnel tunnel(standin_env, conf);
  std::string output;
  char buffer[4096];
  while (output.find("Tunnel is up") == std::string::npos) {
    const ssize_t got = ::read(tunnel.output(), buffer, sizeof buffer);
    if (got <= 0) throw std::runtime_error("the tunnel program ended before it was up");
    output.append(buffer, static_cast<std::size_t>(got));
  }
  return member(tokens, "refresh_token");
}

}  // namespace

void connect_bench(const Options& options, Report& report) {
  const EndpointConfig config = EndpointConfig::from_env();
  test::StandIn stand_in;  // its default plan: up at once, then waits for SIGTERM
  test::HelperProcess helper({.extra = {stand_in.env_entry()}});

  RefreshTokenStore::erase();
  if (!RefreshTokenStore::store(signed_in_refresh_token(config))) {
    throw std::runtime_error("cannot store the refresh token in the keychain");
  }
  std::string own_refresh_token = signed_in_refresh_token(config);
  const test::TempDir conf_dir;
  const auto conf = conf_dir / "of.conf";
  test::write_file(conf, *protocol::format_tunnel_conf({.host = "127.0.0.1",
                                                        .port = "443",
                                                        .username = "demo",
                                                        .ticket = "T",
                                                        .trusted_cert = std::string(64, 'a')}));

  // The program finds logind on this bus (DBUS_SYSTEM_BUS_ADDRESS), as it
  // would the machine's.
  const test::PrivateSystemBus system_bus;
  test::StandInLogind logind(system_bus);

  // Automatic mode, where the client keeps the rotated refresh token; the
  // start's automatic connect ends before the measured ones begin.
  Settings::save(true, false);
  test::TrayWatcher watcher;
  test::ChildProcess program({options.program.string()}, options.scratch / "connect.out",
                             options.scratch / "connect.err");
  const test::StatusItem item = test::wait_for_item_of(watcher, program.pid());
  const test::TrayItemClient tray(item);
  const test::StatusRecorder statuses(item);
  const int connect_id = tray.entry("连接").id;
  const int disconnect_id = tray.entry("断开").id;
  const std::size_t connected = statuses.wait_for("● 已连接:demo");
  tray.click(disconnect_id);
  statuses.wait_for("● 已断开", connected);
  test::wait_until(
      [] { return test::exchange(protocol::request::kStatus) == protocol::reply::kRunningFalse; },
      "the helper to stop the tunnel program");

  Samples clicked, by_hand;
  for (int round = 0; round <= options.repeats; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const auto started = std::chrono::steady_clock::now();
      double took = 0;
      if ((round + turn) % 2 == 0) {
        const std::size_t from = statuses.texts().size();
        tray.click(connect_id);
        const std::size_t connected = statuses.wait_for("● 已连接:demo", from);
        took = ms_since(started);
        tray.click(disconnect_id);
        statuses.wait_for("● 已断开", connected);
        test::wait_until(
            [] {
              return test::exchange(protocol::request::kStatus) == protocol::reply::kRunningFalse;
            },
            "the helper to stop the tunnel program");
        if (round > 0) clicked.add(took);
      } else {
        own_refresh_token = connect_by_hand(config, own_refresh_token, stand_in.env_entry(), conf);
        took = ms_since(started);
        if (round > 0) by_hand.add(took);
      }
    }
  }
  report.add({"7. Connect, click to \"● 已连接\"", "ms", clicked,
              "curl token + curl ticket + one spawn", by_hand});

  // Sleep with the tunnel up: the client stops it and lets go of its lock;
  // then the resume signal, and the time until the tunnel is up again (a
  // fresh refresh and ticket, as after the click).
  if (!logind.wait_for_locks(1, std::chrono::seconds(60)))
    throw std::runtime_error("the client took no sleep lock");
  Samples resumed;
  for (int round = 0; round <= options.repeats; ++round) {
    const std::size_t from = statuses.texts().size();
    tray.click(connect_id);
    const std::size_t up = statuses.wait_for("● 已连接:demo", from);
    const std::size_t lock = logind.inhibit_calls().size() - 1;
    logind.prepare_for_sleep(true);
    if (!logind.wait_released(lock, std::chrono::seconds(60))) {
      throw std::runtime_error("the client held its sleep lock");
    }
    const auto started = std::chrono::steady_clock::now();
    logind.prepare_for_sleep(false);
    const std::size_t again = statuses.wait_for("● 已连接:demo", up + 1);
    const double took = ms_since(started);
    tray.click(disconnect_id);
    statuses.wait_for("● 已断开", again);
    test::wait_until(
        [] { return test::exchange(protocol::request::kStatus) == protocol::reply::kRunningFalse; },
        "the helper to stop the tunnel program");
    if (!logind.wait_for_locks(lock + 2, std::chrono::seconds(60))) {
      throw std::runtime_error("the client took no new sleep lock after resume");
    }
    if (round > 0) resumed.add(took);
  }
  report.add(
      {"8. Resume signal to \"● 已连接\" again", "ms", resumed, "the click of row 7", clicked});
  report.note(
      "7. Connect",
      "Demo stack on loopback (test identity provider, demo ticket bridge, corvex-helper "
      "with a stand-in tunnel program that is up at once); automatic mode on, so the client keeps "
      "each rotated refresh token. The baseline runs curl twice, "
      "then starts the stand-in and reads its output until it is up.");
  report.note(
      "8. Resume",
      "The same program and stack, with a stand-in logind on a private system bus. Each round "
      "connects, sends PrepareForSleep(true), waits until the client has stopped the tunnel and "
      "closed its delay lock, then times from PrepareForSleep(false) to \"● 已连接:demo\". "
      "The baseline is row 7's click, which does the same refresh, ticket and tunnel start.");
}

}  // namespace corvex::bench
