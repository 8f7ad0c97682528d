#include "client/tunnel/sign_in_step.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "client/common/log.h"
#include "client/shell/notifier.h"
#include "client/shell/settings.h"
#include "client/shell/tray.h"
#include "client/signin/keychain.h"

namespace corvex {
namespace {

using End = SignInStep::End;

// Has the Secret Service ask the user to unlock the keychain. The request
// is made on the UI thread, whose main loop carries the prompt's answer;
// the answer wakes the flow's wait, and `declined` says when it was no.
void ask_unlock(const ShellHandle& shell, const std::shared_ptr<SystemEvents>& system,
                const std::shared_ptr<std::atomic<bool>>& declined) {
  const std::weak_ptr<SystemEvents> events = system;
  (void)shell.post([events, declined] {  // dropped only when the program ends
    RefreshTokenStore::request_unlock([events, declined](bool unlocked) {
      if (!unlocked) declined->store(true);
      if (const auto held = events.lock()) held->keychain_changed();
    });
  });
}

// The stored refresh token once the keychain gives an answer. A locked or
// unreachable keychain is not a lost sign-in: the flow says so and waits
// until the keychain changes (its unlock), then looks again. The user's
// "连接" (the flow's own first attempt from the menu, or a choice during the
// wait) asks the Secret Service to unlock, with its own prompt; a prompt
// declined, or no keychain at all, lets the user's attempt go on without the
// stored token, the login window allowed (`interactive` then says so).
// Stopped when a stop was asked for; NoToken when automatic mode was
// switched off during a wait nobody chose.
std::variant<std::optional<std::string>, End> read_stored_token(
    const ShellHandle& shell, const std::shared_ptr<SystemEvents>& events, bool& interactive,
    const CancelToken& stop) {
  SystemEvents& system = *events;
  bool told = false;
  bool asked = false;
  auto declined = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    const std::uint64_t seen = system.keychain_changes();
    auto loaded = RefreshTokenStore::load();
    if (loaded) {
      if (told) TrayController::show_look(shell, TrayStates::kWorkingLook);
      return std::move(*loaded);
    }
    const bool chosen = system.take_attempt_request();
    if (chosen) interactive = true;
    if (interactive &&
        (loaded.failure().kind == KeychainError::Kind::kUnreachable || declined->exchange(false))) {
      if (told) TrayController::show_look(shell, TrayStates::kWorkingLook);
      return std::optional<std::string>{};
    }
    if (!interactive && !Settings::load().auto_connect) return End::kNoToken;
    if (!std::exchange(told, true)) {
      log_error("钥匙串不可用(" + loaded.error() + "),解锁后继续连接");
      // "连接" stays on: choosing it asks for the unlock.
      TrayController::show(shell, TrayStatus::kKeychainLocked);
    }
    if (chosen || (interactive && !asked)) {
      asked = true;
      log_info("钥匙串已锁定 → 请求解锁");
      ask_unlock(shell, events, declined);
    }
    const bool changed = system.wait_until(stop, [&] {
      return system.keychain_changes() != seen || system.attempt_requested() ||
             (!interactive && !Settings::load().auto_connect);
    });
    if (!changed) return End::kStopped;
  }
}

// The short reason of a sign-in's failure.
FailureReason sign_in_reason(SignInError::Kind kind) {
  using K = SignInError::Kind;
  switch (kind) {
    case K::kUnreachable:
      return FailureReason::kSignInUnreachable;
    case K::kRefused:
      return FailureReason::kSignInRefused;
    case K::kCancelled:
      return FailureReason::kSignInCancelled;
    case K::kTimedOut:
      return FailureReason::kSignInTimedOut;
    case K::kUnavailable:
      return FailureReason::kSignInUnavailable;
    case K::kOther:
      break;
  }
  return FailureReason::kSignInFailed;
}

}  // namespace

std::variant<TokenSet, SignInStep::End> SignInStep::obtain_tokens(
    const ShellHandle& shell, const EndpointConfig& config, bool interactive, bool auto_connect,
    const WindowFn& window, const std::shared_ptr<SystemEvents>& system, const CancelToken& stop,
    std::optional<ConnectFailure>* failure) {
  const auto failed = [failure](FailureReason reason, std::string detail) {
    if (failure) *failure = ConnectFailure{reason, std::move(detail)};
  };
  std::string refused;  // why the stored sign-in is gone, when it was refused
  // Automatic mode switched off during a wait for the keychain is no failure.
  auto read = read_stored_token(shell, system, interactive, stop);
  if (const auto* end = std::get_if<End>(&read)) return *end;
  if (const auto& stored = std::get<std::optional<std::string>>(read)) {
    log_info("登录方式: 钥匙串中保存的登录");
    TrayController::show(shell, TrayStatus::kRefreshing);
    auto refreshed = TokenClient::refresh(config, *stored, TokenClient::kTimeout, &stop);
    if (stop.cancelled()) return End::kStopped;  // the token was not refused: keep it
    if (refreshed) return std::move(*refreshed);
    log_error("refresh 失败: " + refreshed.error());
    if (!refreshed.failure().token_refused) {
      failed(refreshed.failure().answered ? FailureReason::kSignInServerError
                                          : FailureReason::kSignInUnreachable,
             "refresh 失败: " + refreshed.error());
      // No answer (no network, a name that does not resolve yet) or a
      // server error says nothing about the token: it stays, the attempt
      // counts as failed, and no login window opens, since the window could
      // not reach the server either.
      return End::kFailed;
    }
    // A refused refresh token stays refused: forget it before the window
    // opens, so that automatic mode waits for the next manual sign-in.
    RefreshTokenStore::erase();
    refused = "refresh 失败: " + refreshed.error();
  }
  if (!interactive) {
    failed(FailureReason::kSignInRequired,
           refused.empty() ? std::string("没有保存的登录,需在菜单中选择“连接”登录一次") : refused);
    TrayController::show(shell, TrayStatus::kSignInRequired);
    if (auto_connect) Notifier::sign_in_needed();
    return End::kNoToken;
  }
  TrayController::show(shell, TrayStatus::kSigningIn);
  // The user's "连接" while the browser has the sign-in opens it again.
  const SignIn::AgainFn again = [system] { return system->arm_attempt_bell(); };
  auto signed_in = window(shell, config, stop, again);
  if (stop.cancelled()) return End::kStopped;
  if (!signed_in) {
    log_error("登录失败: " + signed_in.error());
    failed(sign_in_reason(signed_in.failure().kind), "登录失败: " + signed_in.error());
    TrayController::show(shell, TrayStatus::kSignInFailed);
    return End::kNoToken;
  }
  return std::move(*signed_in);
}

void SignInStep::keep_refresh_token(const ShellHandle& shell, const TokenSet& tokens) {
  if (!tokens.refresh_token) {
    log_error("警告:登录响应无 refresh_token(检查 offline_access 范围)");
    return;
  }
  const auto stored = RefreshTokenStore::store(*tokens.refresh_token);
  if (stored) {
    log_info("refresh token 已存入钥匙串");
    return;
  }
  log_error("存 refresh 失败(钥匙串): " + stored.error());
  if (stored.failure().kind != KeychainError::Kind::kUnreachable) return;
  log_error("钥匙串不可用 → 自动连接已关闭");
  Notifier::keychain_unavailable();
  Settings::save(false, Settings::load().autostart);
  if (const auto state = shell.tray_state(); state && state->auto_connect_item) {
    // A dropped post leaves the saved setting.
    (void)shell.post([item = state->auto_connect_item] { item->set_checked(false); });
  }
}

}  // namespace corvex
