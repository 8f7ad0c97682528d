#include "client/tunnel/conn.h"

#include "client/common/log.h"
#include "client/shell/tray.h"
#include "client/signin/keychain.h"

namespace corvex {

// The connect flow, the tunnel stop and the reconnect come with the tunnel
// control; until then the menu's commands only say so.

void ConnectionManager::start_connect(const ShellHandle&, bool) {
  log_error("连接功能尚未实现");
}

void ConnectionManager::disconnect(const ShellHandle&) { log_error("断开功能尚未实现"); }

void ConnectionManager::reconnect(const ShellHandle&) { log_error("重连功能尚未实现"); }

void ConnectionManager::shutdown(const ShellHandle& shell) {
  if (const auto state = shell.tray_state()) state->stop_requested->store(true);
}

void ConnectionManager::auto_start(const ShellHandle& shell) {
  if (RefreshTokenStore::load()) {
    log_info("自动模式 + 钥匙串有 refresh → 启动自动连接");
    start_connect(shell, false);
  } else {
    log_info("自动模式但钥匙串无 refresh → 需先手动登录一次(勾着自动连接)");
    TrayController::set_status(shell, "● 未连接(需先登录一次)");
  }
}

}  // namespace corvex
