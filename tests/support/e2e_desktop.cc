/*
 * Runs the program under a tray watcher and drives it through its menu. start() builds one run in
 * order: program, its tray item, a client for that item, a status recorder, then the wait for the
 * readiness line. The other methods use tray_, so they need start() to have returned first.
 */
#include "tests/support/e2e_desktop.h"

#include <stdexcept>
#include <utility>

namespace corvex::test {

CorvexDesktop::CorvexDesktop(Options options) : options_(std::move(options)) {}

CorvexDesktop::~CorvexDesktop() = default;

void CorvexDesktop::start() {
  // The old recorder's callback uses program_, so the recorder goes before program_ is replaced.
  statuses_.reset();
  tray_.reset();
  program_ = std::make_unique<CorvexProgram>(
      options_.program, dirs_.root() / ("run-" + std::to_string(++runs_)), options_.echo);
  const StatusItem item = wait_for_item_of(watcher_, program_->pid());
  tray_ = std::make_unique<TrayItemClient>(item);
  // The program's lines that led to a status come out before it.
  statuses_ = std::make_unique<StatusRecorder>(item, [this](const std::string& text) {
    if (!options_.on_status) return;
    program_->echo_pending();
    options_.on_status(text);
  });
  program_->wait_for_output("[corvex] 托盘已就绪\n");
}

void CorvexDesktop::click(const std::string& label) const { tray_->click(tray_->entry(label).id); }

void CorvexDesktop::toggle(const std::string& label) const {
  // The state is read before the click, as the wait below looks for any difference from it.
  const MenuNode before = tray_->entry(label);
  tray_->click(before.id);
  wait_until([&] { return tray_->entry(label).toggle_state != before.toggle_state; },
             "the tick of " + label);
}

void CorvexDesktop::wait_for_icon(const std::string& kind) const {
  // Keeps the last kind polled, so that the error can name the icon seen instead.
  std::string shown;
  try {
    wait_until([&] { return (shown = icon_kind(*tray_)) == kind; }, "the " + kind + " icon",
               std::chrono::minutes(1));
  } catch (const std::exception&) {
    throw std::runtime_error("the tray shows the " + shown + " icon, not the " + kind + " one");
  }
}

std::string CorvexDesktop::picture() const { return menu_picture(menu(), icon_kind(*tray_)); }

bool CorvexDesktop::refresh_token_stored() const {
  ChildProcess lookup({"secret-tool", "lookup", "service", "corvex", "username", "refresh-token"},
                      dirs_.root() / "secret-tool.out", dirs_.root() / "secret-tool.err");
  return lookup.wait() == 0 && !read_file(dirs_.root() / "secret-tool.out").empty();
}

}  // namespace corvex::test
