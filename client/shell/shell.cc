#include "client/shell/shell.h"

#include <glib.h>

#include <atomic>
#include <exception>
#include <string>

#include "client/common/guarded.h"
#include "client/shell/gobject_ptr.h"

namespace corvex {

struct ShellHandle::Context {
  GMainContext* ui = g_main_context_default();  // the global default; never freed
  std::weak_ptr<Desktop> desktop;
  std::atomic<std::shared_ptr<const TrayState>> tray_state;
  std::atomic<bool> closed{false};
};

namespace {

using Task = std::function<void()>;

void run_guarded(const Task& task) noexcept { guarded("UI 任务失败", task); }

gboolean run_posted(gpointer data) {
  run_guarded(*static_cast<Task*>(data));
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

ShellHandle ShellHandle::create(std::weak_ptr<Desktop> desktop) {
  auto context = std::make_shared<Context>();
  context->desktop = std::move(desktop);
  return ShellHandle(std::move(context));
}

bool ShellHandle::on_ui_thread() const { return context_ && g_main_context_is_owner(context_->ui); }

bool ShellHandle::post(Task task) const {
  if (!context_ || context_->closed.load()) return false;
  if (g_main_context_is_owner(context_->ui)) {
    run_guarded(task);
    return true;
  }
  // Idle sources of one priority are dispatched in the order they were
  // attached, which keeps one thread's posts in order. g_main_context_invoke
  // is not used: when nobody holds the context it would run the task right
  // here, on the worker.
  auto boxed = std::make_unique<Task>(std::move(task));
  const GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_posted, boxed.release(), free_posted);
  g_source_attach(source.get(), context_->ui);
  return true;
}

std::shared_ptr<const TrayState> ShellHandle::tray_state() const {
  return context_ ? context_->tray_state.load() : nullptr;
}

void ShellHandle::register_tray_state(std::shared_ptr<const TrayState> state) const {
  if (!context_) return;
  std::shared_ptr<const TrayState> none;
  (void)context_->tray_state.compare_exchange_strong(none, std::move(state));  // first one stays
}

std::shared_ptr<Desktop> ShellHandle::desktop() const {
  return context_ ? context_->desktop.lock() : nullptr;
}

void ShellHandle::request_exit(int exit_code) const {
  // Once the loop has ended the process is on its way out with its code
  // already; a dropped request changes nothing.
  (void)post([context = context_, exit_code] {
    if (auto desktop = context->desktop.lock()) desktop->quit(exit_code);
  });
}

void ShellHandle::close() const {
  if (context_) context_->closed.store(true);
}

}  // namespace corvex
