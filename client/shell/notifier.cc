#include "client/shell/notifier.h"

#include <gio/gio.h>

#include "client/shell/gobject_ptr.h"

namespace corvex {
namespace {

// Servers render a subset of HTML in the body (the "body-markup"
// capability), so outside text in it (the user name the ticket service
// hands out) is escaped to stay text. The summary is never rendered.
std::string escape_markup(const std::string& text) {
  const GCharPtr escaped(g_markup_escape_text(text.c_str(), -1));
  return escaped ? std::string(escaped.get()) : std::string();
}

void send(const std::string& summary, const std::string& raw_body,
          Notifier::NoticeId* id = nullptr) {
  const std::string body = escape_markup(raw_body);
  // The process's shared session connection (the keychain and the
  // application use it too); connecting blocks only the first time.
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("corvex"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", Notifier::kAppName, id ? id->load() : 0u,
                                 "corvex", summary.c_str(), body.c_str(), nullptr, &hints, -1);
  if (id) {
    // The answer carries the id the next notice of the flow replaces.
    const GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, Notifier::kReplyLimitMs, nullptr, nullptr));
    if (reply) {
      guint32 given = 0;
      g_variant_get(reply.get(), "(u)", &given);
      id->store(given);
    }
    return;
  }
  // Without a callback the message asks for no reply: a missing service
  // costs nothing and reports nothing.
  g_dbus_connection_call(bus.get(), "org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "Notify", args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
  // Written out before this reference goes: should it be the last one (no
  // application holds the connection), the message would go with it.
  // A failure means no bus: nothing to tell.
  (void)g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
}

}  // namespace

void Notifier::tunnel_dropped(bool will_reconnect, NoticeId* id) {
  send("VPN 已断开",
       will_reconnect ? "隧道意外断开,正在自动重连…" : "隧道意外断开,未开自动连接,不再重连", id);
}

void Notifier::network_moved(NoticeId* id) {
  send("VPN 重新连接中", "网络已变化,正在重新连接…", id);
}

void Notifier::tunnel_back(const std::string& username, NoticeId* id) {
  send("VPN 已重新连接", "已连接:" + username, id);
}

void Notifier::captive_portal(NoticeId* id) {
  send("此网络需要先登录", "打开网络登录页并登录后,Corvex 会自动连接。", id);
}

void Notifier::connected_after_portal(const std::string& username, NoticeId* id) {
  send("VPN 已连接", "已连接:" + username, id);
}
void Notifier::still_running() { send(kAppName, "Corvex 仍在运行:从应用程序菜单再次打开"); }

void Notifier::sign_in_needed() { send("需要登录", "自动连接需先手动登录一次(菜单 → 连接)"); }

void Notifier::direct_tunnel_may_be_dead() {
  send("VPN 隧道可能已失效", "网络已变化或系统休眠,隧道可能已不能用;点“重连”将询问管理员密码");
}

void Notifier::keychain_unavailable() {
  send("无法保存登录", "钥匙串不可用,无法保存登录,自动连接已关闭");
}

void Notifier::update_published(const std::string& text) { send("Corvex 新版本", text); }

void Notifier::certificate_mismatch(NoticeId* id) {
  send("网关证书不符", "网关证书与固定指纹不符,已拒绝连接", id);
}

}  // namespace corvex
