#include "tests/support/serving_thread.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace corvex::test {

ServingThread::ServingThread(const std::string& what, std::function<void()> setup,
                             std::function<void()> teardown)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
  thread_ = std::thread(
      [this, setup = std::move(setup), teardown = std::move(teardown)] { run(setup, teardown); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
  if (!failure_.empty()) {
    lock.unlock();
    thread_.join();
    throw std::runtime_error(what + ": " + failure_);
  }
}

ServingThread::~ServingThread() {
  // The quit is posted to the thread's own context rather than made here:
  // right after construction the thread may not have entered its loop yet,
  // and a loop quit before it runs would then run for ever.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_.get(), nullptr);
  g_source_attach(quit, context_.get());
  g_source_unref(quit);
  thread_.join();
}

void ServingThread::run(const std::function<void()>& setup, const std::function<void()>& teardown) {
  g_main_context_push_thread_default(context_.get());
  std::string failure;
  try {
    setup();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    std::lock_guard lock(mutex_);
    failure_ = failure;
    ready_ = true;
  }
  changed_.notify_all();
  if (failure.empty()) g_main_loop_run(loop_.get());
  try {
    teardown();
  } catch (const std::exception&) {
    // Nothing may escape the thread; what is left goes with the process.
  }
  // Dispatches what the teardown left to free, before the context goes.
  while (g_main_context_iteration(context_.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context_.get());
}

}  // namespace corvex::test
