// What the organisation's portal probe's answers say, against a local HTTP
// server that answers as an open network, a portal, or not at all would.
#include "client/tunnel/captive_portal.h"

#include <gtest/gtest.h>

#include <string>

#include "base/unique_fd.h"
#include "tests/support/http_server.h"

namespace corvex {
namespace {

using test::http_reply;
using test::ScriptedHttpServer;
using Says = CaptivePortal::ProbeSays;

std::string redirect(const std::string& to) {
  return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
}

TEST(PortalProbe, OnlyA204IsAnOpenNetwork) {
  const struct {
    std::string reply;
    Says says;
  } cases[] = {
      {http_reply(204, ""), Says::kOpen},
      // The redirect is not followed, not even to the open network's 204.
      {redirect("http://portal.invalid/login"), Says::kPortal},
      {redirect("/generate_204"), Says::kPortal},
      // A login page served in the probe's place, with or without a status
      // that admits it.
      {http_reply(200, "<html>Welcome to Hotel Wi-Fi</html>", "text/html"), Says::kPortal},
      {http_reply(511, "<html>Sign in</html>", "text/html"), Says::kPortal},
      {http_reply(200, "", "text/plain"), Says::kPortal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedHttpServer probe(c.reply);
    EXPECT_EQ(CaptivePortal::ask_probe(probe.url() + "/generate_204"), c.says);
    ASSERT_EQ(probe.requests().size(), 1u) << "one GET, nothing followed";
    EXPECT_EQ(probe.requests()[0].method, "GET");
    EXPECT_EQ(probe.requests()[0].target, "/generate_204");
  }
}

// The probe's server down or silent says nothing either way.
TEST(PortalProbe, NoAnswerSaysNothing) {
  ScriptedHttpServer silent(std::nullopt);
  EXPECT_EQ(CaptivePortal::ask_probe(silent.url() + "/generate_204"), Says::kNothing);

  std::string closed;
  {
    ScriptedHttpServer gone(http_reply(204, ""));
    closed = gone.url();
  }
  EXPECT_EQ(CaptivePortal::ask_probe(closed + "/generate_204"), Says::kNothing);
}

TEST(PortalProbe, SensingFollowsThePolicyAndOpensTheProbeOrAPlainHttpPage) {
  ScriptedHttpServer portal(redirect("http://portal.invalid/login"));
  const std::string url = portal.url() + "/generate_204";
  CaptivePortal::Sensing sensing{.assist = true, .probe = url};
  EXPECT_TRUE(CaptivePortal::seen(sensing, nullptr));
  EXPECT_EQ(CaptivePortal::page(sensing), url);

  sensing.assist = false;
  EXPECT_FALSE(CaptivePortal::seen(sensing, nullptr));
  EXPECT_EQ(portal.requests().size(), 1u) << "policy off asks nothing";

  const CaptivePortal::Sensing without_probe{};
  EXPECT_FALSE(CaptivePortal::seen(without_probe, nullptr));
  EXPECT_TRUE(CaptivePortal::page(without_probe).starts_with("http://"));
}

}  // namespace
}  // namespace corvex
