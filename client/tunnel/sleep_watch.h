// Sleep and resume as logind announces them on the system bus
// (org.freedesktop.login1.Manager: the PrepareForSleep signal and a "delay"
// inhibitor lock, which holds the sleep back until the lock's descriptor is
// closed or logind's delay limit passes).
//
// The watch keeps one delay lock while the system is awake, and reads
// logind's delay limit (the Manager's InhibitDelayMaxUSec) when it connects. Before sleep it
// hands the lock to the caller, who closes it (by dropping it) once the
// tunnel is down; after resume it takes a new one. The system bus is the one
// DBUS_SYSTEM_BUS_ADDRESS names, else the standard one. Everything is
// asynchronous on the UI thread's main loop: without a system bus or logind
// nothing happens, and nothing is reported.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/unique_fd.h"

namespace corvex {

// A delay lock on sleep; dropping it lets the system go to sleep. It may
// hold nothing (no lock could be taken), and then it holds nothing back.
class SleepLock {
 public:
  // logind's delay limit when it cannot be read (its own default).
  static constexpr std::chrono::milliseconds kDefaultHoldLimit = std::chrono::seconds(5);

  SleepLock() = default;
  explicit SleepLock(UniqueFd fd, std::chrono::milliseconds hold_limit = kDefaultHoldLimit)
      : fd_(std::move(fd)), hold_limit_(hold_limit) {}
  bool held() const { return static_cast<bool>(fd_); }
  void release() { fd_.reset(); }
  // How long logind waits for the lock before it lets the machine sleep
  // anyway (InhibitDelayMaxSec): holding it longer gains nothing.
  std::chrono::milliseconds hold_limit() const { return hold_limit_; }

 private:
  UniqueFd fd_;
  std::chrono::milliseconds hold_limit_ = kDefaultHoldLimit;
};

class SleepWatch {
 public:
  struct Handlers {
    // The system is about to sleep; drop `lock` once ready for it.
    std::function<void(SleepLock lock)> before_sleep;
    // The system has woken up.
    std::function<void()> after_resume;
  };

  static constexpr char kWhy[] = "断开 VPN 隧道";

  // On the UI thread; the handlers are called there.
  static std::unique_ptr<SleepWatch> start(Handlers handlers);
  ~SleepWatch();  // UI thread
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  struct State;

 private:
  explicit SleepWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvex
