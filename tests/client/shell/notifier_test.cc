// The notifications as a desktop's notification server receives them, with a
// stand-in server on the test's session bus.
#include "client/shell/notifier.h"

#include <gtest/gtest.h>

#include "tests/support/conn_output_capture.h"
#include "tests/support/standin_notifications.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

ReceivedNotification notice(const std::string& summary, const std::string& body) {
  return {"Corvex", "corvex", summary, body, "corvex"};
}

TEST(Notifier, EachNoticeArrivesWithItsTexts) {
  NotificationServer server;
  Notifier::tunnel_dropped(true);
  Notifier::tunnel_dropped(false);
  Notifier::tunnel_back("alice");
  Notifier::sign_in_needed();
  Notifier::certificate_mismatch();
  ASSERT_TRUE(server.wait_for(5, kLimit));
  EXPECT_EQ(server.received(), (std::vector<ReceivedNotification>{
                                   notice("VPN 已断开", "隧道意外断开,正在自动重连…"),
                                   notice("VPN 已断开", "隧道意外断开,未开自动连接,不再重连"),
                                   notice("VPN 已重新连接", "已连接:alice"),
                                   notice("需要登录", "自动连接需先手动登录一次(菜单 → 连接)"),
                                   notice("网关证书不符", "网关证书与固定指纹不符,已拒绝连接"),
                               }));
}

// The user name comes from the ticket service; servers render the body's
// markup, so it arrives escaped and shows as the text it is.
TEST(Notifier, OutsideTextInTheBodyStaysText) {
  NotificationServer server;
  Notifier::tunnel_back("<a href=\"https://evil.example\">IT</a> & 'co'");
  ASSERT_TRUE(server.wait_for(1, kLimit));
  EXPECT_EQ(
      server.received(),
      std::vector<ReceivedNotification>{notice(
          "VPN 已重新连接",
          "已连接:&lt;a href=&quot;https://evil.example&quot;&gt;IT&lt;/a&gt; &amp; &apos;co&apos;")});
}

TEST(Notifier, WithoutANotificationServiceNothingHappensAndNothingIsSaid) {
  OutputCapture output;
  Notifier::tunnel_dropped(true);
  Notifier::sign_in_needed();
  // A server that comes later gets only what is sent after it came: the
  // earlier notices went nowhere, and none was kept to be sent again.
  NotificationServer server;
  Notifier::tunnel_back("alice");
  ASSERT_TRUE(server.wait_for(1, kLimit));
  EXPECT_EQ(server.received(),
            std::vector<ReceivedNotification>{notice("VPN 已重新连接", "已连接:alice")});
  EXPECT_EQ(output.err_lines(), std::vector<std::string>{});
  EXPECT_EQ(output.out_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvex::test
