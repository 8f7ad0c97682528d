// A thread with a GLib main context of its own, for fixtures that serve the
// session bus (a tray host, a signal recorder) while the test's thread
// blocks in its calls.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvex::test {

class ServingThread {
 public:
  // Runs `setup` on the new thread with its context as the thread default
  // (so that the connections it opens and the signals it subscribes to are
  // dispatched there), then that context's loop until destruction, then
  // `teardown`, also after a failed setup. Returns once setup has run;
  // throws its failure, prefixed with `what`.
  ServingThread(const std::string& what, std::function<void()> setup,
                std::function<void()> teardown);
  ~ServingThread();
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

 private:
  void run(const std::function<void()>& setup, const std::function<void()>& teardown);

  struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
  };
  struct LoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
  };
  std::unique_ptr<GMainContext, ContextUnref> context_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace corvex::test
