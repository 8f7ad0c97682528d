#include "client/shell/organisation_watch.h"

#include <system_error>
#include <utility>

#include "client/common/guarded.h"
#include "config/organisation_config.h"

namespace corvex {
namespace {

bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  // A link is no folder of the organisation's (the reader refuses it too).
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
}

}  // namespace

OrganisationWatch::OrganisationWatch(std::filesystem::path dir, std::function<void()> changed)
    : dir_(std::move(dir)), changed_(std::move(changed)) {
  arm();
}

OrganisationWatch::~OrganisationWatch() {
  if (settle_ != 0) g_source_remove(settle_);
  for (GFileMonitor* monitor : {top_.get(), drop_ins_.get()}) {
    if (monitor) g_signal_handlers_disconnect_by_data(monitor, this);
  }
}

GObjectPtr<GFileMonitor> OrganisationWatch::follow(const std::filesystem::path& folder) {
  const GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
  GObjectPtr<GFileMonitor> monitor(
      g_file_monitor_directory(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr));
  // Without a monitor (no inotify watches left) the files are still read at
  // start-up and at each connect attempt.
  if (monitor) g_signal_connect(monitor.get(), "changed", G_CALLBACK(on_event), this);
  return monitor;
}

void OrganisationWatch::arm() {
  for (GFileMonitor* monitor : {top_.get(), drop_ins_.get()}) {
    if (monitor) {
      g_signal_handlers_disconnect_by_data(monitor, this);
      g_file_monitor_cancel(monitor);
    }
  }
  drop_ins_.reset();
  top_is_parent_ = !is_folder(dir_);
  top_ = follow(top_is_parent_ ? dir_.parent_path() : dir_);
  if (!top_is_parent_ && is_folder(dir_ / config::kDropInDir))
    drop_ins_ = follow(dir_ / config::kDropInDir);
}

void OrganisationWatch::on_event(GFileMonitor* monitor, GFile* file, GFile* other,
                                 GFileMonitorEvent, gpointer data) {
  auto* self = static_cast<OrganisationWatch*>(data);
  guarded("跟踪组织配置失败", [&] {
    // In the parent only the folder's own arrival counts, by its name or
    // renamed to it.
    if (monitor == self->top_.get() && self->top_is_parent_) {
      const auto named = [self](GFile* f) {
        if (!f) return false;
        const GCharPtr name(g_file_get_basename(f));
        return name && self->dir_.filename() == name.get();
      };
      if (!named(file) && !named(other)) return;
    }
    if (self->settle_ != 0) g_source_remove(self->settle_);
    self->settle_ = g_timeout_add(kSettleMilliseconds, on_settled, self);
  });
}

gboolean OrganisationWatch::on_settled(gpointer data) {
  auto* self = static_cast<OrganisationWatch*>(data);
  self->settle_ = 0;
  guarded("跟踪组织配置失败", [&] {
    self->arm();
    if (self->changed_) self->changed_();
  });
  return G_SOURCE_REMOVE;
}

}  // namespace corvex
