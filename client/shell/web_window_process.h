// A web window shown by the login window program (corvex-login-window) in a
// child process, so that the tray never loads the web view's libraries.
//
// The tray writes the request into a pipe before the program starts and
// keeps the pipe's write end: closing it is how the window is closed, and
// it closes by itself when the tray ends in any way. A program that has not
// ended one second after the tray closed it gets SIGTERM, and SIGKILL one
// second later.
// The process is watched on the default GLib main context (the UI thread)
// through a pidfd and reaped in exactly one place. The program leads a
// process group of its own, which WebKit's helper processes join; once the
// program has ended, whatever is left of the group is killed before the
// program is reaped (its process id, and so the group's, cannot be reused
// before that), so the helpers never outlive it by the seconds they would
// otherwise take to notice.
//
// Lives on the UI thread. Needs no display itself: the program does.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "client/common/command_process.h"
#include "client/login_window_request/request.h"
#include "client/shell/gobject_ptr.h"

namespace corvex {

class WebWindowProcess {
 public:
  // How the window went.
  struct End {
    // False when it was closed: by the user, or on request (also when the
    // request needed a signal).
    bool failed = false;
    // When failed: what happened, for the user.
    std::string text;
    // Not failed: the user asked for the page in the browser instead.
    bool to_browser = false;
  };
  using OnEnd = std::function<void(const End&)>;

#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the program's teardown of WebKit takes several
  // times as long, the more so on a loaded machine.
  static constexpr std::chrono::milliseconds kCloseGrace{5000};  // pipe closed -> SIGTERM
#else
  static constexpr std::chrono::milliseconds kCloseGrace{1000};  // pipe closed -> SIGTERM
#endif
  static constexpr std::chrono::milliseconds kTermGrace{1000};  // SIGTERM -> SIGKILL

  // The program as installed beside the tray (client/common/companion.h).
  static std::filesystem::path installed_program();

  // Starts `program` with `request` waiting on its standard input. `on_end`
  // runs once on the UI thread when the process has ended and been reaped;
  // the object may be destroyed from within it. The error (the system's
  // text) when the program cannot be started.
  static Result<std::unique_ptr<WebWindowProcess>> start(const std::filesystem::path& program,
                                                         const login_window::Request& request,
                                                         OnEnd on_end);

  // Closes the window: closes the pipe, then signals as above. Returns at
  // once; `on_end` reports the end as a closing, not a failure.
  void close();

  // A process still running is ended the same way, but waited for here, on
  // the calling thread (at the end of the event loop, when no callback could
  // run any more); `on_end` does not run.
  ~WebWindowProcess();
  WebWindowProcess(const WebWindowProcess&) = delete;
  WebWindowProcess& operator=(const WebWindowProcess&) = delete;

  // -1 once reaped.
  pid_t pid() const { return process_.pid(); }

 private:
  // An attached source of the default main context, destroyed with its owner.
  using Source = AttachedSourcePtr;

  WebWindowProcess(CommandProcess process, UniqueFd pidfd, UniqueFd keep_open, OnEnd on_end);
  static gboolean on_exited(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_grace_over(gpointer self);
  void start_grace(std::chrono::milliseconds grace);
  // SIGTERM first, SIGKILL after that.
  void escalate();
  // Once the program has ended: kills what is left of its group, reaps it.
  Result<int> reap();
  End judge(int wait_status) const;

  CommandProcess process_;
  UniqueFd pidfd_;      // readable once the process has ended
  UniqueFd keep_open_;  // the pipe's write end: the window stays while it is open
  OnEnd on_end_;
  bool closing_ = false;
  int signals_sent_ = 0;
  Source exit_watch_;
  Source grace_timer_;
};

}  // namespace corvex
