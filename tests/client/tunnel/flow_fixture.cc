#include "tests/client/tunnel/flow_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "client/shell/settings.h"
#include "client/signin/keychain.h"
#include "tests/support/demo_sign_in.h"

namespace corvex::test {

std::string ticket_reply(const std::string& ticket) {
  return http_reply(200, nlohmann::json{{"username", kUser}, {"ticket", ticket}}.dump());
}

// ---- ScopedEnv -------------------------------------------------------------

ScopedEnv::~ScopedEnv() {
  // Undone newest first, because a name set twice is saved twice. For a variable unset at the
  // start, then set to A and to B, the saved values are none and A; going backwards restores A and
  // then unsets it.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* old = ::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw std::runtime_error("setenv " + name);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

// ---- FlowThread ------------------------------------------------------------

FlowThread::FlowThread(std::function<void()> flow) {
  // The packaged task keeps an exception thrown by the flow in the future; on a bare thread it
  // would terminate the test program.
  std::packaged_task<void()> task(std::move(flow));
  done_ = task.get_future();
  thread_ = std::thread(std::move(task));
}

FlowThread::~FlowThread() {
  if (thread_.joinable()) finish();
}

bool FlowThread::finish() {
  if (done_.wait_for(kWaitLimit) != std::future_status::ready) {
    // Joining would hang the test program; the failure is reported instead.
    thread_.detach();
    return false;
  }
  thread_.join();
  // Rethrows the flow's exception in the caller. This uses up the future, so finish() may be
  // called only once.
  done_.get();
  return true;
}

// ---- FlowTest --------------------------------------------------------------

ScopedEnv endpoint_env(const StandIn& stand_in) {
  ScopedEnv env;
  env.set("OLV_VPN", kGateway);
  env.set("OLV_TRUSTED_CERT", kCert);
  // Port 9 (discard) has no listener here: a request that should not be
  // made fails instead of leaving the machine.
  env.set("OLV_KEYCLOAK", "http://127.0.0.1:9/realms/employees");
  env.set("OLV_BRIDGE", "http://127.0.0.1:9");
  const std::string entry = stand_in.env_entry();
  // Split at the first equals sign only, so the value may contain others.
  const auto equals = entry.find('=');
  env.set(entry.substr(0, equals), entry.substr(equals + 1));
  return env;
}

FlowTest::~FlowTest() {
  // Whatever a failed test left running (a tunnel, a wait) is told to stop
  // before the parts it uses go away.
  request_stop();
}

void FlowTest::serve_tickets(const std::string& reply) {
  bridge_.emplace(reply);
  env_.set("OLV_BRIDGE", bridge_->url());
}

void FlowTest::start_provider() {
  provider_.emplace();
  env_.set("OLV_KEYCLOAK", provider_->issuer_url());
}

TokenSet FlowTest::demo_tokens() {
  // The environment is read here, so start_provider() must come first; until then the address is
  // the one without a listener.
  Result<TokenSet> tokens = demo_sign_in(EndpointConfig::from_env());
  if (!tokens) throw std::runtime_error("demo sign-in: " + tokens.error());
  if (!tokens->refresh_token) throw std::runtime_error("demo sign-in gave no refresh token");
  return *tokens;
}

void FlowTest::start_helper(std::optional<std::string> path) {
  HelperEnv env;
  if (path) env.path = *path;
  env.extra = {stand_in_.env_entry()};
  helper_.emplace(std::move(env));
}

void FlowTest::set_auto_connect(bool on) { Settings::save(on, false); }

void FlowTest::use_stored_demo_token() {
  start_provider();
  ASSERT_TRUE(RefreshTokenStore::store(*demo_tokens().refresh_token));
  set_auto_connect(true);
  serve_tickets(ticket_reply());
  start_helper();
}

void FlowTest::sign_in_gives(Result<TokenSet> answer) { sign_in_answer_ = std::move(answer); }

ConnectionParts FlowTest::parts() {
  ConnectionParts parts = ConnectionParts::standard();
  if (!real_sign_in_) {
    parts.sign_in = [this](const ShellHandle&, const EndpointConfig&, const CancelToken&,
                           const SignIn::AgainFn&) -> Result<TokenSet> {
      token_stored_at_sign_in_.push_back(stored_token().has_value());
      if (!sign_in_answer_) return Error{"no sign-in scripted"};
      return *sign_in_answer_;
    };
  }
  // Each wait between attempts counts its steps from 0: a step 0 begins
  // the next wait. The pauses between checks of a tunnel being stopped are
  // real.
  parts.retry_step = [this](unsigned second) {
    // Steps 0, 1, 2, 0, 1 leave {3, 2}: two waits, of three and two steps. A 3 coming next would
    // fail the test and not be counted.
    if (second == 0) {
      wait_steps_.push_back(0);
    } else if (wait_steps_.empty() || wait_steps_.back() != static_cast<int>(second)) {
      ADD_FAILURE() << "step " << second << " out of order";
      return;
    }
    const int step = ++wait_steps_.back();
    if (sleep_hook_) sleep_hook_(static_cast<int>(wait_steps_.size()), step);
  };
  parts.wait = [this](const CancelToken& stop, std::chrono::milliseconds time) {
    {
      // The time asked for is recorded, not the capped one: 2000 ms under a 50 ms cap is noted as
      // 2000. The lock is released before the wait so that adopted_waits() can read meanwhile.
      std::lock_guard lock(adopted_waits_mutex_);
      adopted_waits_.push_back(time);
    }
    return stop.wait_for(wait_cap_ ? std::min(time, *wait_cap_) : time);
  };
  if (old_flow_limit_) parts.old_flow_limit = *old_flow_limit_;
  return parts;
}

Connection& FlowTest::connection() {
  // The test and its flow thread may both get here first. parts() runs just once, so real_sign_in_
  // and old_flow_limit_ must be set before; the scripted answer and the wait cap are read at each
  // use.
  const std::lock_guard lock(connection_mutex_);
  if (!connection_) {
    connection_ = Connection::create(tray_.shell(), tray_.state().flags, system_,
                                     std::make_shared<DirectTunnel>(pkexec_.program()), parts());
  }
  return *connection_;
}

std::vector<std::chrono::milliseconds> FlowTest::adopted_waits() const {
  std::lock_guard lock(adopted_waits_mutex_);
  return adopted_waits_;
}

std::unique_ptr<FlowThread> FlowTest::start_flow(bool interactive) {
  return std::make_unique<FlowThread>([this, interactive] { run_flow(interactive); });
}

void FlowTest::disconnect() {
  tray_.on_ui([this] { connection().disconnect(); });
}

std::vector<int> FlowTest::wait_steps() const { return wait_steps_; }

}  // namespace corvex::test
