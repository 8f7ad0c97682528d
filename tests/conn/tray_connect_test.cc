// "连接" and "断开" end to end: the real corvex program in a desktop session
// of its own, clicked and read over the session bus as a tray host does,
// with a stored refresh token that the test identity provider honours, a
// local ticket bridge, and the real helper (in this test's own /run/corvex)
// running the stand-in tunnel program.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "client/shell/gobject_ptr.h"
#include "client/signin/keychain.h"
#include "tests/support/demo_sign_in.h"
#include "tests/conn/flow_fixture.h"
#include "tests/support/desktop_tray.h"

namespace corvex::test {
namespace {

// The pixels the tray host would show, compared with one of the built
// shield images.
bool shows_image(const TrayItemClient& tray, const char* image) {
  const std::string shown_file = tray.property("IconThemePath") + "/" + tray.property("IconName") + ".png";
  GObjectPtr<GdkPixbuf> shown(gdk_pixbuf_new_from_file(shown_file.c_str(), nullptr));
  GObjectPtr<GdkPixbuf> wanted(
      gdk_pixbuf_new_from_file((std::string(CORVEX_ICON_DIR) + "/" + image).c_str(), nullptr));
  if (!shown || !wanted) return false;
  const gsize size = gdk_pixbuf_get_byte_length(wanted.get());
  return gdk_pixbuf_get_byte_length(shown.get()) == size &&
         std::string_view(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shown.get())), size) ==
             std::string_view(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(wanted.get())), size);
}

TEST(TrayConnect, ConnectWithStoredTokenShowsTheUserAndTheGreenShieldAndDisconnectEndsIt) {
  PrivateDesktopDirs dirs;
  Keyring keyring;
  StandIn stand_in;
  ScopedEnv env = endpoint_env(stand_in);
  env.set("OLV_DL", "http://127.0.0.1:9/corvex");  // the update check finds nothing

  OidcProvider provider;
  env.set("OLV_KEYCLOAK", provider.issuer_url());
  Result<TokenSet> tokens = demo_sign_in(EndpointConfig::from_env());
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_TRUE(RefreshTokenStore::store(tokens->refresh_token.value()));
  ScriptedHttpServer bridge(ticket_reply("T-7"));
  env.set("OLV_BRIDGE", bridge.url());
  HelperProcess helper({.extra = {stand_in.env_entry()}});

  TrayWatcher watcher;
  // Nothing on the program's PATH: should it ever bypass the helper, there
  // is no pkexec for it to run.
  const TempDir nothing;
  env.set("PATH", nothing.path().string());
  ChildProcess program({CORVEX_PROGRAM}, dirs.root() / "corvex.out", dirs.root() / "corvex.err");
  TrayItemClient tray(watcher.wait_for_item());
  const auto label_of = [&](int position) { return tray.menu().at(static_cast<std::size_t>(position)).label; };
  wait_until([&] { return tray.menu().size() == 13 && label_of(2) == "● 未连接"; }, "the tray's menu");

  tray.click(tray.entry("连接").id);
  const std::string connected = std::string("● 已连接:") + kUser;
  wait_until([&] { return label_of(2) == connected; }, "the connected status");
  EXPECT_FALSE(tray.entry("连接").enabled);
  EXPECT_TRUE(tray.entry("断开").enabled);
  EXPECT_TRUE(tray.entry("重连").enabled);
  wait_until([&] { return shows_image(tray, "tray-connected.png"); }, "the green shield");

  tray.click(tray.entry("断开").id);
  wait_until([&] { return label_of(2) == "● 已断开"; }, "the disconnected status");
  EXPECT_TRUE(tray.entry("连接").enabled);
  EXPECT_FALSE(tray.entry("断开").enabled);
  EXPECT_FALSE(tray.entry("重连").enabled);
  wait_until([&] { return shows_image(tray, "tray-disconnected.png"); }, "the grey shield");

  const auto runs = stand_in.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].conf.find("username = alice\npassword = T-7\n"), std::string::npos) << runs[0].conf;
  EXPECT_TRUE(runs[0].got_sigterm);
  const std::string out = read_file(dirs.root() / "corvex.out");
  EXPECT_NE(out.find("[openfortivpn] INFO:   Tunnel is up and running.\n"), std::string::npos) << out;
  // No failure was logged, apart from the update check's (nothing serves it).
  std::istringstream err(read_file(dirs.root() / "corvex.err"));
  for (std::string line; std::getline(err, line);) {
    if (line.starts_with("[corvex] ")) {
      EXPECT_TRUE(line.starts_with("[corvex] 自动检查更新失败: ")) << line;
    }
  }
}

}  // namespace
}  // namespace corvex::test
