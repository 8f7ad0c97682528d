// The tray's posting operations with a real GLib main loop on this thread as
// the UI thread, and a worker thread posting to it. A hard time-out source
// fails the test instead of letting it hang.
#include "client/shell/shell.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/shell/tray.h"

namespace corvex {
namespace {

// Every change is recorded with a check that it happened on the UI thread.
struct Journal {
  // Taken when the journal is constructed, which is on the test's own thread, the one that later
  // runs the main loop.
  std::thread::id ui_thread = std::this_thread::get_id();
  std::vector<std::string> entries;
  // Neither this nor the entries are guarded by a lock: changes are meant to arrive on the UI
  // thread alone, and the tests read the journal once the worker is joined.
  int off_thread = 0;

  void add(std::string entry) {
    if (std::this_thread::get_id() != ui_thread) ++off_thread;
    entries.push_back(std::move(entry));
  }
};

// Turns each change to a menu item into one line, such as "connect on" or "status text ...", so
// that a test can compare a plain list. The journal is held by reference and must outlive the
// item.
class RecordingItem final : public MenuItem {
 public:
  RecordingItem(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  void set_text(const std::string& text) override { journal_.add(name_ + " text " + text); }
  void set_enabled(bool enabled) override { journal_.add(name_ + (enabled ? " on" : " off")); }
  bool is_checked() const override { return false; }

 private:
  std::string name_;
  Journal& journal_;
};

// Only the icon change is recorded. The calls that build a menu, a tray icon or a window answer
// with an error, as these tests have no need of them.
class RecordingDesktop final : public Desktop {
 public:
  explicit RecordingDesktop(Journal& journal) : journal_(journal) {}
  Result<BuiltMenu> build_menu(const std::vector<MenuEntry>&) override { return Error{"unused"}; }
  Status create_tray_icon(const TrayIconSpec&, std::shared_ptr<TrayMenu>,
                          std::function<void(const std::string&)>) override {
    return Error{"unused"};
  }
  void set_tray_icon(std::string_view id, TrayIconKind kind) override {
    // The kind is written as its number, so a look with icon kind 2 reads "main icon 2".
    journal_.add(std::string(id) + " icon " + std::to_string(static_cast<int>(kind)));
  }
  Status open_web_window(const WebWindowSpec&, std::function<void()>) override {
    return Error{"unused"};
  }
  void close_window(std::string_view) override {}
  void quit(int) override {}

 private:
  Journal& journal_;
};

class PostingTest : public ::testing::Test {
 protected:
  // A null context means GLib's default one, the same that the time-out in run_loop is attached
  // to.
  PostingTest() : loop_(g_main_loop_new(nullptr, FALSE)) {
    // All items write to the same journal, so the order between different items is checked as
    // well. The state is only built here; each test registers it itself, because some need a shell
    // without one.
    state_ = std::make_shared<TrayState>();
    state_->status_item = std::make_shared<RecordingItem>("status", journal_);
    state_->connect_item = std::make_shared<RecordingItem>("connect", journal_);
    state_->disconnect_item = std::make_shared<RecordingItem>("disconnect", journal_);
    state_->reconnect_item = std::make_shared<RecordingItem>("reconnect", journal_);
    state_->update_item = std::make_shared<RecordingItem>("update", journal_);
  }
  ~PostingTest() override { g_main_loop_unref(loop_); }

  // Runs the loop until `quit_loop` is posted; a hang fails after 60 s.
  void run_loop() {
    const guint limit = g_timeout_add_seconds(
        60,
        [](gpointer loop) {
          ADD_FAILURE() << "the posted work did not arrive in time";
          // Without the quit, g_main_loop_run would not return and the recorded failure would not
          // be reported.
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    g_main_loop_run(loop_);
    g_source_remove(limit);
  }
  // Workers post this as their last task. Since posts run in order, everything posted earlier has
  // run by the time the loop ends.
  void quit_loop() { g_main_loop_quit(loop_); }

  // Declared first because the items and the desktop refer to it: it is constructed before them
  // and destroyed after them.
  Journal journal_;
  GMainLoop* loop_;
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>(journal_);
  ShellHandle shell_ = ShellHandle::create(desktop_);
  std::shared_ptr<TrayState> state_;
};

TEST_F(PostingTest, WorkerPostsArriveOnTheUiThreadInOrder) {
  shell_.register_tray_state(state_);
  const auto rows = TrayStates::rows();
  std::vector<std::string> expected;
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    // The table is walked round and round. Each show adds a text line, and four more lines only
    // when the row has a look of its own.
    const TrayStateRow& row = rows[i % rows.size()];
    expected.push_back("status text " + TrayStates::text(row, std::to_string(i)));
    if (row.own_look) {
      expected.push_back(std::string("connect") + (row.actions.connect ? " on" : " off"));
      expected.push_back(std::string("disconnect") + (row.actions.disconnect ? " on" : " off"));
      expected.push_back(std::string("reconnect") + (row.actions.reconnect ? " on" : " off"));
      expected.push_back("main icon " + std::to_string(static_cast<int>(row.icon)));
    }
    // The look varies with the round so that a lost or swapped post shows. For i = 4 it is icon 1
    // with connect on, disconnect off and reconnect on, followed by "update text v4".
    const TrayLook look{static_cast<TrayIconKind>(i % 3), {i % 2 == 0, i % 2 == 1, i % 3 == 1}};
    expected.push_back(std::string("connect") + (look.actions.connect ? " on" : " off"));
    expected.push_back(std::string("disconnect") + (look.actions.disconnect ? " on" : " off"));
    expected.push_back(std::string("reconnect") + (look.actions.reconnect ? " on" : " off"));
    expected.push_back("main icon " + std::to_string(i % 3));
    expected.push_back("update text v" + std::to_string(i));
  }

  // The rows are copied into the worker, while the fixture is reached through this and has to stay
  // until the join.
  std::thread worker([this, rows] {
    for (int i = 0; i < kRounds; ++i) {
      TrayController::show(shell_, rows[i % rows.size()].id, std::to_string(i));
      TrayController::show_look(
          shell_, {static_cast<TrayIconKind>(i % 3), {i % 2 == 0, i % 2 == 1, i % 3 == 1}});
      TrayController::set_update_label(shell_, "v" + std::to_string(i));
    }
    shell_.post([this] { quit_loop(); });
  });
  run_loop();
  worker.join();

  EXPECT_EQ(journal_.entries, expected);
  EXPECT_EQ(journal_.off_thread, 0);
}

// The reconnect wait counts down in its text alone: the look its start set
// stays.
TEST_F(PostingTest, TheReconnectWaitCountsDownInItsTextAlone) {
  shell_.register_tray_state(state_);
  std::thread worker([this] {
    TrayController::show(shell_, TrayStatus::kReconnectWait, "3");
    // Adds one line, where the show above adds five: text, three actions and the icon.
    TrayController::show_wait(shell_, 2);
    TrayController::show_wait(shell_, 1);
    shell_.post([this] { quit_loop(); });
  });
  run_loop();
  worker.join();
  EXPECT_EQ(journal_.entries,
            (std::vector<std::string>{
                "status text ● 重连中(等 3s)…", "connect on", "disconnect on", "reconnect off",
                "main icon 2", "status text ● 重连中(等 2s)…", "status text ● 重连中(等 1s)…"}));
}

// Every state of the table, shown from a worker: its text, then, for a state
// with a look of its own, its actions and its shield; a text said within a
// phase leaves the look alone.
TEST_F(PostingTest, EveryStateIsShownAsTheTableSays) {
  shell_.register_tray_state(state_);
  std::vector<std::string> expected;
  // The expected lines come from the table itself, so this checks that each row is applied fully
  // and in order; the values of the table are pinned only by the literals further down.
  for (const TrayStateRow& row : TrayStates::rows()) {
    expected.push_back("status text " + TrayStates::text(row, "7"));
    if (!row.own_look) continue;
    expected.push_back(std::string("connect") + (row.actions.connect ? " on" : " off"));
    expected.push_back(std::string("disconnect") + (row.actions.disconnect ? " on" : " off"));
    expected.push_back(std::string("reconnect") + (row.actions.reconnect ? " on" : " off"));
    expected.push_back("main icon " + std::to_string(static_cast<int>(row.icon)));
  }
  // The working look written out by hand, so a change to that constant fails here.
  expected.push_back("connect off");
  expected.push_back("disconnect on");
  expected.push_back("reconnect off");
  expected.push_back("main icon 2");

  std::thread worker([this] {
    for (const TrayStateRow& row : TrayStates::rows()) TrayController::show(shell_, row.id, "7");
    TrayController::show_look(shell_, TrayStates::kWorkingLook);
    shell_.post([this] { quit_loop(); });
  });
  run_loop();
  worker.join();

  EXPECT_EQ(journal_.entries, expected);
  EXPECT_EQ(journal_.off_thread, 0);
  // The connected look, and the texts said over whatever look is in effect.
  EXPECT_EQ(TrayStates::text(TrayStates::row(TrayStatus::kConnected), "alice"), "● 已连接:alice");
  EXPECT_FALSE(TrayStates::row(TrayStatus::kDisconnecting).own_look);
  EXPECT_FALSE(TrayStates::row(TrayStatus::kDisconnectFailed).own_look);
  EXPECT_TRUE(TrayStates::row(TrayStatus::kWaitingNetwork).own_look);
}

TEST_F(PostingTest, OnTheUiThreadTheChangeIsMadeBeforeTheCallReturns) {
  shell_.register_tray_state(state_);
  // Owning the default context makes this thread count as the UI thread although no loop is
  // running. A change that was merely queued would be missing from the journal below.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));  // this thread is the UI thread
  TrayController::show(shell_, TrayStatus::kDisconnected);
  EXPECT_EQ(journal_.entries,
            (std::vector<std::string>{"status text ● 已断开", "connect on", "disconnect off",
                                      "reconnect off", "main icon 0"}));
  // GLib counts ownership, so the acquire above needs exactly one matching release.
  g_main_context_release(g_main_context_default());
}

// The state is deliberately not registered. A plain post needs none, so the quit still arrives and
// ends the loop after the four dropped changes.
TEST_F(PostingTest, WithoutRegisteredStateChangesAreDropped) {
  std::thread worker([this] {
    TrayController::show(shell_, TrayStatus::kWaitingNetwork);
    TrayController::show_wait(shell_, 5);
    TrayController::show_look(shell_, TrayStates::kWorkingLook);
    TrayController::set_update_label(shell_, "检查更新中…");
    shell_.post([this] { quit_loop(); });
  });
  run_loop();
  worker.join();
  EXPECT_TRUE(journal_.entries.empty());
}

TEST_F(PostingTest, AfterTheLoopHasEndedPostsAreRefused) {
  shell_.register_tray_state(state_);
  // Stands for the end of the loop; no loop runs in this test, so nothing could deliver a post
  // later either.
  shell_.close();
  bool ran = false;
  // The refusal is reported by the return value, so the caller can tell that its task will not
  // run. The join below comes before ran is read.
  std::thread worker([&] { EXPECT_FALSE(shell_.post([&] { ran = true; })); });
  worker.join();
  // The same holds for a change made from the test's own thread: it is dropped without an error.
  TrayController::show(shell_, TrayStatus::kDisconnected);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(journal_.entries.empty());
}

TEST_F(PostingTest, AnExceptionInAPostedTaskStaysInsideIt) {
  std::thread worker([this] {
    // An exception must not travel up through GLib's C frames, so it has to be caught around the
    // task.
    shell_.post([] { throw std::runtime_error("boom"); });
    shell_.post([this] { quit_loop(); });
  });
  run_loop();  // reaching the quit shows the loop survived the throwing task
  worker.join();
}

TEST(ShellHandleTest, TheFirstRegisteredStateStays) {
  // Registering and reading the state work without a desktop, so none is given.
  const ShellHandle shell = ShellHandle::create({});
  auto first = std::make_shared<TrayState>();
  shell.register_tray_state(first);
  shell.register_tray_state(std::make_shared<TrayState>());
  // Compares pointers: the second state is a different object and must not replace the first. A
  // default-constructed handle, checked next, has no state and answers null.
  EXPECT_EQ(shell.tray_state(), first);
  EXPECT_EQ(ShellHandle().tray_state(), nullptr);
}

}  // namespace
}  // namespace corvex
