/*
 * Runs a real shell on a GLib main loop in its own thread and writes what reaches the tray items,
 * the main icon and the web windows into one shared journal of text lines. The loop's thread
 * applies posted work and appends to the journal, while tests read it from their own thread under
 * the journal's mutex. Reading the whole list first passes an empty task through the loop, so
 * earlier posts are in it. The free functions build the same strings as the journal, so expected
 * and recorded looks compare as plain text.
 */
#include "tests/client/tunnel/recording_tray.h"

#include <future>
#include <map>
#include <stdexcept>
#include <utility>

#include "client/shell/tray_view.h"
#include "tests/support/helper_fixture.h"

namespace corvex::test {
namespace {

// Used both for expected entries and by the recording items, so the two sides cannot drift apart
// in wording.
const char* on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

std::string status(const std::string& text) { return "status " + text; }

// Must keep the form that Journal::entries() gives a joined triple, such as "actions off on off",
// or no expectation would match.
std::string actions(bool connect, bool disconnect, bool reconnect) {
  return std::string("actions ") + on_off(connect) + " " + on_off(disconnect) + " " +
         on_off(reconnect);
}

std::string icon(TrayIconKind kind) {
  switch (kind) {
    case TrayIconKind::kDisconnected:
      return "icon Disconnected";
    case TrayIconKind::kConnected:
      return "icon Connected";
    case TrayIconKind::kWorking:
      return "icon Working";
  }
  // Reached by a value that has no case above. Without a default label the compiler can warn when
  // a kind is added.
  return "icon ?";
}

std::vector<std::string> working() {
  return {actions(false, true, false), icon(TrayIconKind::kWorking)};
}

std::vector<std::string> connected(const std::string& user) {
  return {status("● 已连接:" + user), actions(false, true, true), icon(TrayIconKind::kConnected)};
}

std::vector<std::string> ended() {
  return {status("● 已断开"), actions(true, false, false), icon(TrayIconKind::kDisconnected)};
}

std::vector<std::string> failed(const std::string& reason) {
  return {status("● 连接失败:" + reason), actions(true, false, false),
          icon(TrayIconKind::kDisconnected)};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> groups) {
  std::vector<std::string> all;
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

void RecordingTray::Journal::add(std::string entry) {
  {
    std::lock_guard lock(mutex);
    raw.push_back(std::move(entry));
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  changed.notify_all();
}

// The caller must hold the mutex. Locking it here would deadlock, since both callers already hold
// it and std::mutex is not recursive.
std::vector<std::string> RecordingTray::Journal::entries() {
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Joins only three neighbouring entries in exactly this order. A triple still missing its last
    // part stays raw until the next call, when it may be complete.
    if (i + 2 < raw.size() && raw[i].starts_with("connect ") &&
        raw[i + 1].starts_with("disconnect ") && raw[i + 2].starts_with("reconnect ")) {
      // The offsets 8, 11 and 10 are the lengths of the three prefixes with their space, so
      // "connect off", "disconnect on", "reconnect off" become "actions off on off".
      joined.push_back("actions " + raw[i].substr(8) + " " + raw[i + 1].substr(11) + " " +
                       raw[i + 2].substr(10));
      // With the loop's own step this passes all three joined entries.
      i += 2;
    } else {
      joined.push_back(raw[i]);
    }
  }
  return joined;
}

// A menu item that notes what is done to it, and where.
class RecordingTray::Item final : public MenuItem {
 public:
  Item(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  void set_text(const std::string& text) override { journal_->add(name_ + " " + text); }
  void set_enabled(bool enabled) override { journal_->add(name_ + " " + on_off(enabled)); }
  bool is_checked() const override { return false; }
  // Noted only when it changes (the tray sets it with every status line).
  void set_visible(bool visible) override {
    // The exchange stores the new value and hands back the old one, so hiding an item that is
    // still hidden from the start notes nothing.
    if (visible != std::exchange(visible_, visible))
      journal_->add(name_ + " " + (visible ? "shown" : "hidden"));
  }

 private:
  bool visible_ = false;  // as the menu builds its hidden entries
  std::string name_;
  std::shared_ptr<Journal> journal_;
};

class RecordingTray::Desktop final : public corvex::Desktop {
 public:
  explicit Desktop(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  // The constructor puts the items straight into the TrayState, so the fixture needs no menu, and
  // a caller that asks for one gets an error.
  Result<BuiltMenu> build_menu(const std::vector<MenuEntry>&) override {
    return Error{"no menu here"};
  }
  Status create_tray_icon(const TrayIconSpec&, std::shared_ptr<TrayMenu>,
                          std::function<void(const std::string&)>) override {
    return Error{"no tray here"};
  }
  void set_tray_icon(std::string_view id, TrayIconKind kind) override {
    // Icons under another id leave no entry.
    if (id == "main") journal_->add(icon(kind));
  }
  // A window shows nothing here: its opening and closing are noted.
  Status open_web_window(const WebWindowSpec& spec, std::function<void()> on_destroyed) override {
    // A second window with the same label is refused before anything is stored, so the first keeps
    // its callback and the journal gets no entry.
    if (windows_.contains(spec.label)) return Error{"a window with this label exists"};
    windows_.emplace(spec.label, std::move(on_destroyed));
    journal_->add("window " + spec.label + " opened");
    return ok_status();
  }
  void close_window(std::string_view label) override {
    const auto window = windows_.find(label);
    if (window == windows_.end()) return;
    // The callback is moved out and the entry erased before it runs, so it may open the same label
    // again without being refused. The closing is noted first, ahead of whatever the callback
    // records.
    auto on_destroyed = std::move(window->second);
    windows_.erase(window);
    journal_->add("window " + std::string(label) + " closed");
    if (on_destroyed) on_destroyed();
  }
  void quit(int) override {}

 private:
  std::shared_ptr<Journal> journal_;
  // The transparent comparator lets close_window() look up a string_view without building a
  // string.
  std::map<std::string, std::function<void()>, std::less<>> windows_;  // UI thread only
};

RecordingTray::RecordingTray()
    : desktop_(std::make_shared<Desktop>(journal_)),
      shell_(ShellHandle::create(desktop_)),
      state_(std::make_shared<TrayState>()),
      loop_(g_main_loop_new(nullptr, FALSE)) {
  state_->status_item = std::make_shared<Item>("status", journal_);
  state_->connect_item = std::make_shared<Item>("connect", journal_);
  state_->disconnect_item = std::make_shared<Item>("disconnect", journal_);
  state_->reconnect_item = std::make_shared<Item>("reconnect", journal_);
  state_->portal_item = std::make_shared<Item>("portal", journal_);
  state_->update_item = std::make_shared<Item>("update", journal_);
  // What `corvex --status` and the status window would show.
  state_->view = std::make_shared<TrayView>();
  // Items, view and registration are in place before the loop's thread starts, so no posted task
  // meets a half-filled state.
  shell_.register_tray_state(state_);
  ui_ = std::thread([loop = loop_] { g_main_loop_run(loop); });
  // A quit that comes before the loop runs is lost; from here on it is not.
  on_ui([] {});
}

RecordingTray::~RecordingTray() {
  // Threads the test left behind (watchers, stop threads) may post later:
  // those posts are dropped.
  shell_.close();
  g_main_loop_quit(loop_);
  // The thread must be joined before the loop is released, as it may still be inside
  // g_main_loop_run().
  ui_.join();
  g_main_loop_unref(loop_);
}

std::string RecordingTray::status_json() {
  std::string text;
  on_ui([&] { text = corvex::status_json(*state_->view, false); });
  return text;
}

std::optional<ConnectFailure> RecordingTray::failure() {
  std::optional<ConnectFailure> failure;
  // Copied out on the UI thread, so the caller never reads the view while a posted task changes
  // it.
  on_ui([&] { failure = state_->view->failure(); });
  return failure;
}

// Must not be called from the UI thread: the wait would block the very loop that has to run the
// task, and end in the exception below.
void RecordingTray::on_ui(std::function<void()> task) {
  // Shared with the task, which may still run after a failed wait.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!shell_.post([task = std::move(task), done] {
        task();
        // Signalled after the task, so the caller sees its effects once the wait is over.
        done->set_value();
      })) {
    throw std::runtime_error("the UI thread is gone");
  }
  if (finished.wait_for(kWaitLimit) != std::future_status::ready) {
    throw std::runtime_error("the UI thread did not run the task");
  }
}

std::vector<std::string> RecordingTray::entries() {
  // The empty task queues behind earlier posts, so its return means they have been applied. It
  // must come before the lock, because the UI thread needs the same mutex to add entries.
  on_ui([] {});
  std::lock_guard lock(journal_->mutex);
  return journal_->entries();
}

// Counts from the start of the fixture, not from this call. An entry already present satisfies a
// count of 1 at once, so waiting for a second one takes a count of 2.
bool RecordingTray::wait_for(const std::string& entry, int count) {
  std::unique_lock lock(journal_->mutex);
  return journal_->changed.wait_for(lock, kWaitLimit, [&] {
    int seen = 0;
    // Compares joined entries, so an "actions" line counts only once its third part has arrived.
    for (const auto& e : journal_->entries()) seen += e == entry;
    return seen >= count;
  });
}

}  // namespace corvex::test
