#include "client/app/diagnostics.h"

#include <gio/gio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/io.h"
#include "client/app/diagnostics_config.h"
#include "client/common/command_process.h"
#include "client/common/detached.h"
#include "client/common/endpoints.h"
#include "client/common/log.h"
#include "client/shell/atomic_file.h"
#include "client/shell/gobject_ptr.h"
#include "client/shell/settings.h"
#include "client/shell/tray_presence.h"
#include "client/shell/tray_state.h"
#include "client/shell/tray_view.h"
#include "client/tunnel/helper_client.h"
#include "config/organisation_config.h"
#include "protocol/resolved_files.h"
#include "protocol/tunnel_conf.h"

namespace corvex {
namespace {

// A program's standard output and error together, or why it could not run.
std::string program_output(const std::vector<std::string>& argv) {
  auto process = CommandProcess::start(argv, CommandProcess::Output::kPipe);
  if (!process) return "(" + argv.front() + " 无法运行: " + process.error() + ")\n";
  UniqueFd out = process->take_stdout();
  UniqueFd err = process->take_stderr();
  std::string text;
  // The two pipes are read one after the other: the programs asked here
  // write little, far less than a pipe holds.
  for (const UniqueFd* fd : {&out, &err}) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  (void)process->wait();
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "(" + file.string() + " 无法读取)\n";
  std::ostringstream text;
  text << in.rdbuf();
  std::string result = text.str();
  if (!result.empty() && result.back() != '\n') result.push_back('\n');
  return result;
}

std::string os_release() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("PRETTY_NAME=")) {
      std::string name = line.substr(12);
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
      return name;
    }
  }
  return "未知";
}

std::string kernel() {
  utsname name{};
  if (::uname(&name) != 0) return "未知";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

// Properties of a system service over the system bus, one "name: value" a
// line, or why they could not be read.
std::string bus_properties(const char* service, const char* path, const char* interface,
                           const std::vector<const char*>& names) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return std::string("(系统总线不可用: ") + (error ? error->message : "") + ")\n";
  std::string text;
  for (const char* name : names) {
    raw = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), service, path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &raw));
    error.reset(raw);
    if (!reply) {
      text += std::string(name) + ": (" + (error ? error->message : "无回答") + ")\n";
      // A service that is not there answers no other property either.
      if (error && (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                    g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))) {
        break;
      }
      continue;
    }
    GVariant* raw_value = nullptr;
    g_variant_get(reply.get(), "(v)", &raw_value);
    const GVariantPtr value(raw_value);
    const GCharPtr printed(g_variant_print(value.get(), FALSE));
    text += std::string(name) + ": " + printed.get() + "\n";
  }
  return text;
}

std::string helper_status() {
  const HelperClient helper;
  if (!helper.is_available())
    return "未安装或未运行(" + std::string(protocol::kSocketPath) + " 不存在)\n";
  return helper.query_running() ? "运行中,隧道已建立\n" : "运行中,无隧道(或未回答)\n";
}

std::string beacon_text(const TrayView& view) {
  const auto& beacon = view.beacon();
  if (!beacon) return "尚未探测\n";
  return std::string("最近结果: ") + (beacon->inside ? "公司网络内" : "不在公司网络内") + "(" +
         beacon->result + ")\n探测时间: " + iso8601(beacon->at) + "\n";
}

// The session as the desktop describes it, and whether the shield can be
// seen: a desktop without a tray (GNOME without its extension) shows the
// status window instead.
std::string desktop_text(const Diagnostics::Snapshot& snapshot) {
  std::string text;
  for (const char* name : {"XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
    const char* value = ::getenv(name);
    text += std::string(name) + ": " + (value ? value : "未设") + "\n";
  }
  text += "托盘显示图标: ";
  if (!snapshot.tray_shown)
    text += "未知";
  else
    text += *snapshot.tray_shown ? "是" : "否(以状态窗口代替)";
  return text + "\n";
}

bool plain_interface_name(const std::string& name) {
  return !name.empty() && name.size() < 16 && name.front() != '-' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
         });
}

bool resolved_runs() {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
  const GErrorPtr error(raw);
  if (!bus) return false;
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", protocol::kResolvedBusName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

void section(std::string& report, std::string_view title, std::string_view body) {
  report.append("== ").append(title).append(" ==\n").append(body);
  if (!body.empty() && body.back() != '\n') report.push_back('\n');
  report.push_back('\n');
}

}  // namespace

std::string Diagnostics::tunnel_link_dns(const std::string& interface_name) {
  if (interface_name.empty()) return "无隧道\n";
  if (!plain_interface_name(interface_name)) return "隧道接口名不是普通的接口名,未查询\n";
  if (!resolved_runs()) return "systemd-resolved 未运行(隧道的 DNS 由 openfortivpn 设置)\n";
  return program_output({"resolvectl", "--no-pager", "status", "--", interface_name});
}

std::string Diagnostics::collect(const Snapshot& snapshot) {
  std::string report =
      "Corvex 诊断信息\n生成时间: " + local_time_text(std::chrono::system_clock::now()) + "\n\n";

  std::string versions = "Corvex: " CORVEX_VERSION "\n";
  versions += std::string(protocol::kTunnelProgram) + ": " +
              program_output({protocol::kTunnelProgram, "--version"});
  versions += "GTK: " + (snapshot.toolkit.empty() ? std::string("未知") : snapshot.toolkit) + "\n";
  versions += "系统: " + os_release() + "\n内核: " + kernel() + "\n";
  section(report, "版本", versions);

  section(report, "状态", snapshot.status_text + snapshot.state_json + "\n");

  // Read once for the three sections, so that they agree with each other.
  const config::OrganisationConfig organisation = config::read_organisation_config();
  for (const auto& problem : config::problem_memory().fresh(organisation.problems))
    log_error(problem);
  const auto settings_file = ConfigPaths::settings_file();
  const ConfigurationReport configuration = describe_configuration(
      organisation, Settings::load_stored_from(settings_file), settings_file);
  section(report, "设置", configuration.settings);
  section(report, "组织配置 (" + std::string(config::kConfigDir) + ")", configuration.organisation);
  section(report, "服务端点", configuration.endpoints);
  section(report, "桌面", desktop_text(snapshot));

  section(report, "公司网络信标", snapshot.beacon);
  section(report, "助手", helper_status());
  section(report, "路由 (ip route)",
          program_output({"ip", "route"}) + program_output({"ip", "-6", "route"}));
  section(report, "/etc/resolv.conf", file_text("/etc/resolv.conf"));
  section(report, "隧道的 DNS (resolvectl status)", tunnel_link_dns(snapshot.tunnel_interface));
  section(report, "logind",
          bus_properties(
              "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
              {"PreparingForSleep", "PreparingForShutdown", "IdleHint", "OnExternalPower"}));
  section(report, "NetworkManager",
          bus_properties(
              "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
              "org.freedesktop.NetworkManager",
              {"Version", "State", "Connectivity", "NetworkingEnabled", "PrimaryConnectionType"}));

  std::string log;
  const auto lines = recent_log_lines();
  for (const std::string& line : lines) log.append(line).push_back('\n');
  section(report, "日志(本次运行最近 " + std::to_string(lines.size()) + " 行)", log);
  return scrub_secrets(report);
}

void Diagnostics::export_to(const ShellHandle& shell, std::filesystem::path file,
                            std::function<void(Status)> done) {
  Snapshot snapshot;
  if (const auto state = shell.tray_state(); state && state->view) {
    snapshot.status_text = status_text(*state->view);
    snapshot.state_json = status_json(*state->view, Settings::load().auto_connect);
    snapshot.beacon = beacon_text(*state->view);
    if (const ConnectionDetails* details = state->view->details())
      snapshot.tunnel_interface = details->interface_name;
    if (state->presence) snapshot.tray_shown = state->presence->shown();
  }
  if (const auto desktop = shell.desktop()) snapshot.toolkit = desktop->toolkit_version();
  start_detached(
      [shell, file = std::move(file), snapshot = std::move(snapshot),
       done = std::move(done)]() mutable {
        Status written = write_private_file(file, collect(snapshot));
        if (written)
          log_info("诊断信息已写入 " + file.string());
        else
          log_error("导出诊断信息失败: " + written.error());
        (void)shell.post([done = std::move(done), written = std::move(written)] {
          if (done) done(written);
        });
      },
      "导出诊断信息失败: ");
}

}  // namespace corvex
