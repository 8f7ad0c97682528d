// The status window: the tray's face where no tray shows it. The shield and
// the status line, the menu's commands with their enabled states, the two
// switches, the connection's details while connected, and the export of
// the diagnostics. Created the first time it is needed; closing it hides it.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "client/gtk/tray_menu_gtk.h"
#include "client/shell/gobject_ptr.h"
#include "client/shell/shell.h"

namespace corvex {

class StatusWindow {
 public:
  // `menu`: the tray's menu; the buttons are enabled as its entries are, and
  // the switches mirror its two check items.
  StatusWindow(StatusWindowSpec spec, std::shared_ptr<TrayMenu> menu);
  ~StatusWindow();
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;

  // Shows and raises it, passing on the start's activation token.
  void present(const std::string& activation_token);

  // Exports the diagnostics to `file` (what the file chooser of
  // "导出诊断信息…" gives) and says how it went: "已保存到 <file>" with a
  // button that opens its folder in the desktop's file manager, or an error
  // dialog with the reason.
  void export_to(const std::string& file);

  static constexpr char kTitle[] = "Corvex";
  // What a control the organisation decides says when pointed at.
  static constexpr char kManaged[] = "由组织管理";
  static constexpr char kLockIcon[] = "changes-prevent-symbolic";
  static constexpr char kOpenFolder[] = "打开所在文件夹";
  static constexpr char kExportFailed[] = "导出诊断信息失败";
  // The expander with the last failure's full text.
  static constexpr char kFailureDetails[] = "详情";

 private:
  struct Widgets;
  void refresh();
  const std::vector<TrayMenu::Choice>& menu_choices() const;  // none without a menu
  void mirror_menu();  // each button enabled as its menu entry is
  void refresh_switches();
  void choose_export_file();
  static gboolean on_tick(gpointer self);

  StatusWindowSpec spec_;
  std::shared_ptr<TrayMenu> menu_;
  std::unique_ptr<Widgets> widgets_;
  guint tick_ = 0;
  std::vector<gulong> menu_handlers_;  // on the menu's items
};

}  // namespace corvex
