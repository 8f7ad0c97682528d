#include "client/shell/web_window_process.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "base/io.h"
#include "base/spawn.h"
#include "client/common/companion.h"
#include "client/common/guarded.h"
#include "client/common/log.h"

namespace corvex {
namespace {

constexpr char kTooLongText[] = "登录窗口的请求过长";

// The request is in the pipe before the program starts: the tray never
// writes to a pipe whose reader may already be gone, which would raise
// SIGPIPE in the tray. So it has to fit into the pipe's buffer at once.
Result<Pipe> pipe_holding(const std::string& request) {
  if (request.size() > login_window::kMaxRequestSize) return Error{kTooLongText};
  Pipe pipe;
  if (const int err = make_pipe(pipe, O_NONBLOCK)) return Error{os_error_text(err)};
  if (const int err = write_all(pipe.write.get(), request)) {
    return Error{err == EAGAIN ? std::string(kTooLongText) : os_error_text(err)};
  }
  // The program's standard input is an ordinary, blocking one.
  if (::fcntl(pipe.read.get(), F_SETFL, 0) != 0) return Error{os_error_text(errno)};
  return pipe;
}

// Waits up to `limit` for the pidfd to say that the process has ended.
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd watched{pidfd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, poll_timeout_until(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string signal_name(int number) { return number == SIGTERM ? "SIGTERM" : "SIGKILL"; }

}  // namespace

std::filesystem::path WebWindowProcess::installed_program() {
  return companion_program("corvex-login-window");
}

Result<std::unique_ptr<WebWindowProcess>> WebWindowProcess::start(
    const std::filesystem::path& program, const login_window::Request& request, OnEnd on_end) {
  auto pipe = pipe_holding(login_window::encode(request));
  if (!pipe) return Error{pipe.error()};
  auto started = CommandProcess::start({program.string()}, CommandProcess::Output::kInherit,
                                       std::move(pipe->read), CommandProcess::Group::kOwn);
  if (!started) return Error{"无法启动登录窗口程序 " + program.string() + ": " + started.error()};
  UniqueFd pidfd(open_pidfd(started->pid()));
  if (!pidfd) {
    const int err = errno;
    (void)::kill(started->pid(), SIGKILL);  // cannot be watched; its handle reaps it right away
    return Error{"无法监视登录窗口程序: " + os_error_text(err)};
  }

  std::unique_ptr<WebWindowProcess> process(new WebWindowProcess(
      std::move(*started), std::move(pidfd), std::move(pipe->write), std::move(on_end)));
  process->exit_watch_.reset(g_unix_fd_source_new(process->pidfd_.get(), G_IO_IN));
  g_source_set_callback(process->exit_watch_.get(), G_SOURCE_FUNC(on_exited), process.get(),
                        nullptr);
  g_source_attach(process->exit_watch_.get(), nullptr);
  return process;
}

WebWindowProcess::WebWindowProcess(CommandProcess process, UniqueFd pidfd, UniqueFd keep_open,
                                   OnEnd on_end)
    : process_(std::move(process)),
      pidfd_(std::move(pidfd)),
      keep_open_(std::move(keep_open)),
      on_end_(std::move(on_end)) {}

WebWindowProcess::~WebWindowProcess() {
  exit_watch_.reset();
  grace_timer_.reset();
  if (process_.pid() < 0) return;
  keep_open_.reset();
  if (!ended_within(pidfd_.get(), kCloseGrace)) {
    // The process may have ended meanwhile; nothing else can go wrong here.
    (void)signal_pidfd(pidfd_.get(), SIGTERM);
    if (!ended_within(pidfd_.get(), kTermGrace)) (void)signal_pidfd(pidfd_.get(), SIGKILL);
  }
  (void)reap();  // at once, or as soon as SIGKILL has done its work
}

Result<int> WebWindowProcess::reap() {
  // The group's leader has ended, or is ending, and is not reaped yet: its
  // id still names this group and no other.
  (void)::kill(-process_.pid(), SIGKILL);  // ESRCH when nothing is left
  return process_.wait();
}

void WebWindowProcess::close() {
  if (closing_ || process_.pid() < 0) return;
  closing_ = true;
  keep_open_.reset();
  start_grace(kCloseGrace);
}

void WebWindowProcess::start_grace(std::chrono::milliseconds grace) {
  // Replacing the timer from within its own callback is safe: GLib holds
  // the dispatched source until the callback returns.
  grace_timer_.reset(g_timeout_source_new(static_cast<guint>(grace.count())));
  g_source_set_callback(grace_timer_.get(), on_grace_over, this, nullptr);
  g_source_attach(grace_timer_.get(), nullptr);
}

gboolean WebWindowProcess::on_grace_over(gpointer data) {
  static_cast<WebWindowProcess*>(data)->escalate();
  return G_SOURCE_REMOVE;
}

void WebWindowProcess::escalate() {
  const int number = signals_sent_++ == 0 ? SIGTERM : SIGKILL;
  log_error("登录窗口程序未按时退出,发送 " + signal_name(number));
  (void)signal_pidfd(pidfd_.get(), number);  // it may have ended meanwhile
  if (number == SIGTERM) start_grace(kTermGrace);
}

gboolean WebWindowProcess::on_exited(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<WebWindowProcess*>(data);
  guarded("登录窗口结束处理失败", [self] {
    const Result<int> status = self->reap();  // it has ended: returns at once
    self->grace_timer_.reset();
    const End end =
        status ? self->judge(*status) : End{true, "登录窗口程序无法等待: " + status.error()};
    // Moved out first: the owner may destroy this object from within the
    // callback, and nothing of it is touched after that.
    const OnEnd on_end = std::move(self->on_end_);
    if (on_end) on_end(end);
  });
  return G_SOURCE_REMOVE;
}

WebWindowProcess::End WebWindowProcess::judge(int wait_status) const {
  // Asked to close, it ended: however long it took, nothing failed.
  if (closing_) return End{};
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == login_window::kExitClosed) return End{};
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == login_window::kExitRefused) {
    return End{true, "登录窗口程序未能显示窗口"};
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == login_window::kExitToBrowser) {
    return End{.failed = false, .text = {}, .to_browser = true};
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == login_window::kExitPageFailed) {
    return End{true, "登录窗口无法显示登录页"};
  }
  if (WIFSIGNALED(wait_status)) {
    return End{true, "登录窗口程序意外结束(信号 " + std::to_string(WTERMSIG(wait_status)) + ")"};
  }
  return End{true, "登录窗口程序意外结束(退出码 " + std::to_string(WEXITSTATUS(wait_status)) + ")"};
}

}  // namespace corvex
