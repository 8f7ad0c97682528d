// Follows the organisation's /etc/corvex while the tray runs, so that a
// changed [policy] (a lock, the updates policy) applies at once rather than
// at the next start: GIO file monitors (inotify) on the folder and on its
// corvex.conf.d, each change told once the burst it came in has settled (a
// package upgrade or an editor writes several times in a row). What the
// change means is the caller's to read: the files are read again whole.
//
// Where the folder does not exist, its parent is followed for its creation
// instead, so that GIO never polls for a missing path. The monitors are
// made afresh after every change, so a folder created, removed or renamed
// into place is followed as it now is.
//
// UI thread only: GIO delivers the events on the main context of whoever
// starts the watch.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "client/shell/gobject_ptr.h"

namespace corvex {

class OrganisationWatch {
 public:
  // How long the files must stay unchanged before `changed` runs.
  static constexpr guint kSettleMilliseconds = 200;

  OrganisationWatch(std::filesystem::path dir, std::function<void()> changed);
  ~OrganisationWatch();
  OrganisationWatch(const OrganisationWatch&) = delete;
  OrganisationWatch& operator=(const OrganisationWatch&) = delete;

 private:
  void arm();
  GObjectPtr<GFileMonitor> follow(const std::filesystem::path& folder);
  static void on_event(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent, gpointer self);
  static gboolean on_settled(gpointer self);

  std::filesystem::path dir_;
  std::function<void()> changed_;
  GObjectPtr<GFileMonitor> top_;  // dir_, or its parent while dir_ is missing
  bool top_is_parent_ = false;
  GObjectPtr<GFileMonitor> drop_ins_;  // dir_/corvex.conf.d while it exists
  guint settle_ = 0;
};

}  // namespace corvex
