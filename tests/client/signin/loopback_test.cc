#include "client/signin/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "client/signin/loopback_peer.h"

namespace corvex {

void PrintTo(const CallbackParams& p, std::ostream* out) {
  *out << "{code=\"" << p.code << "\" state=\"" << p.state << "\" error=\"" << p.error << "\"}";
}

namespace {

// The answer to the attempt's redirect: to a clean "/done", nothing of the
// code or the state kept.
constexpr std::string_view kExpectedRedirect =
    "HTTP/1.1 303 See Other\r\n"
    "Location: /done\r\n"
    "Content-Length: 0\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Connection: close\r\n"
    "\r\n";

CallbackParams params(std::string code, std::string state, std::string error) {
  return CallbackParams{std::move(code), std::move(state), std::move(error)};
}

TEST(LoopbackParse, RequestLines) {
  struct Case {
    std::string request;
    std::optional<CallbackParams> expected;
  };
  const CallbackParams none;
  const Case cases[] = {
      {"GET /callback?state=s1&code=c1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       params("c1", "s1", "")},
      {"GET /callback?error=access_denied&error_description=User%20cancelled HTTP/1.1\r\n\r\n",
       params("", "", "access_denied")},
      {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", none},
      {"POST /elsewhere?code=c2 HTTP/1.0\r\n\r\n", params("c2", "", "")},
      {"GET /callback?code=first&code=second HTTP/1.1\r\n", params("second", "", "")},
      {"GET /callback?Code=x&STATE=y HTTP/1.1\r\n", none},
      {"GET /callback?code=x&code HTTP/1.1\r\n", none},
      {"GET /callback?code=a=b==&state=s HTTP/1.1\r\n", params("a=b==", "s", "")},
      {"GET /callback?c%6Fde=x HTTP/1.1\r\n", none},  // names are not decoded
      {"GET /callback?&&code=x&&state= HTTP/1.1\r\n", params("x", "", "")},
      {"GET /callback? HTTP/1.1\r\n", none},
      {"GET /cb?x=1?code=2 HTTP/1.1\r\n", none},  // only the first "?" starts the query
      {"GET /cb?code=a?b#frag HTTP/1.1\r\n", params("a?b#frag", "", "")},
      {"GET /cb#?code=a HTTP/1.1\r\n", params("a", "", "")},  // "#" is an ordinary character
      {"GET\t/?code=x\tHTTP/1.1\r\n", params("x", "", "")},
      {"  GET    /?code=x    HTTP/1.1  \r\n", params("x", "", "")},
      {"GET\xE3\x80\x80/?code=x HTTP/1.1\r\n", params("x", "", "")},  // U+3000 IDEOGRAPHIC SPACE
      {"GET\xC2\xA0/?code=x HTTP/1.1\r\n", params("x", "", "")},      // U+00A0 NO-BREAK SPACE
      {"GET /?code=x", params("x", "", "")},                          // no line feed at all
      {"GET /?code=x\r", params("x", "", "")},
      {"GET /?code=x\nHost: y", params("x", "", "")},
      {"GET /?code=a\xFF"
       "b HTTP/1.1\r\n",
       params("a\xEF\xBF\xBD"
              "b",
              "", "")},
      {"GET /?state=%E4%B8%AD%E6%96%87 HTTP/1.1\r\n", params("", "中文", "")},
      {"GET /\r\n?code=x", none},  // the query on the second line is not seen
      {"GET\r\n\r\n", std::nullopt},
      {"GET   \r\n", std::nullopt},
      {"\r\nGET /?code=x HTTP/1.1\r\n", std::nullopt},
      {"\nGET /?code=x HTTP/1.1\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoopbackReceiver::parse_request(c.request), c.expected) << c.request;
  }
}

TEST(LoopbackParse, PercentDecoding) {
  struct Case {
    const char* query;
    std::string error;
  };
  const Case cases[] = {
      {"error=a%2Bb", "a+b"},    {"error=a+b", "a+b"},
      {"error=%zz", "%zz"},      {"error=%%41", "%A"},
      {"error=%4", "%4"},        {"error=%", "%"},
      {"error=%E4%B8%AD", "中"}, {"error=%e4%b8%ad", "中"},
      {"error=a%20b", "a b"},    {"error=%00", std::string(1, '\0')},
      {"error=%FF", ""},         {"error=%C3", ""},  // a cut sequence
      {"error=%ED%A0%80", ""},                       // a surrogate
  };
  for (const Case& c : cases) {
    const auto parsed =
        LoopbackReceiver::parse_request(std::string("GET /callback?") + c.query + " HTTP/1.1\r\n");
    ASSERT_TRUE(parsed) << c.query;
    EXPECT_EQ(parsed->error, c.error) << c.query;
  }
}

TEST(LoopbackReply, TheRedirectGoesToACleanDonePage) {
  EXPECT_EQ(LoopbackReceiver::redirect_reply(), kExpectedRedirect);
  // Each page has a title, and says where the user is; only the signed-in
  // one says that the sign-in worked.
  using Outcome = LoopbackReceiver::Outcome;
  using Page = LoopbackReceiver::Page;
  struct Case {
    Page page;
    Outcome outcome;
    std::string error;
    std::string title;
    std::string heading;
    std::string hint;
  };
  for (const Case& c : {
           Case{Page::kWindow, Outcome::kSignedIn, "", "已登录", "已登录,Corvex 正在连接…",
                "可关闭此窗口"},
           Case{Page::kBrowser, Outcome::kSignedIn, "", "已登录", "已登录,Corvex 正在连接…",
                "可关闭此标签页"},
           Case{Page::kBrowser, Outcome::kRefused, "access_denied", "登录未完成",
                "登录未完成:访问被拒绝", "可关闭此标签页"},
           // The server's own words never reach the page.
           Case{Page::kBrowser, Outcome::kRefused, "<script>x</script>", "登录未完成",
                "登录未完成:登录服务拒绝了此次登录", "可关闭此标签页"},
           Case{Page::kBrowser, Outcome::kEnded, "", "登录已结束", "此次登录已结束",
                "可关闭此标签页"},
       }) {
    const std::string reply = LoopbackReceiver::done_reply(c.page, c.outcome, c.error);
    SCOPED_TRACE(reply);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("<title>" + c.title + " — Corvex</title>"), std::string::npos);
    EXPECT_NE(body.find("<h3>" + c.heading + "</h3>"), std::string::npos);
    EXPECT_NE(body.find(c.hint), std::string::npos);
    EXPECT_EQ(body.find("<script>"), std::string::npos);
    if (c.outcome == Outcome::kSignedIn) {
      EXPECT_EQ(body, LoopbackReceiver::completion_page(c.page));
    }
  }
}

// A client of the listener. The whole request is sent before `receive` runs,
// so that its single read sees all of it.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << os_error_text(errno);
  }
  return fd;
}

// Everything the listener sent until it closed the connection.
std::string read_to_end(const UniqueFd& fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

class LoopbackReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = LoopbackReceiver::bind();
    ASSERT_TRUE(bound.ok()) << bound.error();
    listener_ = std::move(bound.value());
    auto token = CancelToken::create();
    ASSERT_TRUE(token.ok()) << token.error();
    cancel_.emplace(token.value());
  }

  LoopbackListener listener_;
  std::optional<CancelToken> cancel_;
};

TEST_F(LoopbackReceiverTest, ListensOnLoopbackOnlyWithCloseOnExec) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener_.socket.get(), reinterpret_cast<sockaddr*>(&address), &length),
            0);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(address.sin_port), listener_.port);
  EXPECT_NE(listener_.port, 0);
  EXPECT_TRUE(::fcntl(listener_.socket.get(), F_GETFD) & FD_CLOEXEC);
  int reuse = 0;
  length = sizeof reuse;
  ASSERT_EQ(::getsockopt(listener_.socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
  EXPECT_NE(reuse, 0);
}

TEST_F(LoopbackReceiverTest, RedirectGetsTheParametersAndThePeerThePage) {
  const UniqueFd client = connect_to(listener_.port);
  const std::string request =
      "GET /callback?state=Zm9v&code=abc.def-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "User-Agent: test\r\nAccept: text/html\r\n\r\n";
  ASSERT_EQ(write_all(client.get(), request), 0);

  const auto result = LoopbackReceiver::receive(listener_, "Zm9v", {*cancel_});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), params("abc.def-1", "Zm9v", ""));
  EXPECT_EQ(read_to_end(client), kExpectedRedirect);
}

// In the user's browser the tab stays after the sign-in: its page says that
// it may be closed, and is otherwise the same. The redirect's answer is the
// same in both.
TEST_F(LoopbackReceiverTest, ARedirectInTheBrowserGetsThePageForATab) {
  const std::string browser_page(
      LoopbackReceiver::completion_page(LoopbackReceiver::Page::kBrowser));
  std::string expected(LoopbackReceiver::completion_page());
  expected.replace(expected.find("此窗口"), std::string("此窗口").size(), "此标签页");
  EXPECT_EQ(browser_page, expected);

  const UniqueFd client = connect_to(listener_.port);
  ASSERT_EQ(write_all(client.get(), "GET /callback?state=s1&code=c HTTP/1.1\r\n\r\n"), 0);
  const auto result = LoopbackReceiver::receive(
      listener_, "s1", {*cancel_}, LoopbackReceiver::kDefaultWaitLimit,
      LoopbackReceiver::kConnectionReadLimit, LoopbackReceiver::Page::kBrowser);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), params("c", "s1", ""));
  EXPECT_EQ(read_to_end(client), kExpectedRedirect);
}

// After its attempt the listener answers for a while on a thread of its
// own: "/done" with the attempt's outcome, a redirect of the attempt that
// comes only now with the way to a page saying that the attempt has ended,
// anything else with 400.
TEST_F(LoopbackReceiverTest, AfterTheAttemptDoneShowsTheOutcomeAndALateRedirectThatItEnded) {
  const std::uint16_t port = listener_.port;
  const std::string done = LoopbackReceiver::done_reply(
      LoopbackReceiver::Page::kBrowser, LoopbackReceiver::Outcome::kRefused, "access_denied");
  LoopbackReceiver::serve_after(std::move(listener_), "s1", done, LoopbackReceiver::Page::kBrowser);
  struct Case {
    std::string target;
    std::string answer;
  };
  for (const Case& c : {
           Case{"/done", done},
           Case{"/callback?code=late&state=s1",
                "HTTP/1.1 303 See Other\r\nLocation: /ended\r\nContent-Length: 0\r\n"
                "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                "Connection: close\r\n\r\n"},
           Case{"/ended", LoopbackReceiver::done_reply(LoopbackReceiver::Page::kBrowser,
                                                       LoopbackReceiver::Outcome::kEnded)},
           Case{"/callback?code=c&state=s2", std::string(LoopbackReceiver::refusal())},
           Case{"/done?x=1", done},
       }) {
    const UniqueFd client = connect_to(port);
    ASSERT_EQ(write_all(client.get(), "GET " + c.target + " HTTP/1.1\r\n\r\n"), 0);
    EXPECT_EQ(read_to_end(client), c.answer) << c.target;
  }
}

TEST_F(LoopbackReceiverTest, ErrorRedirectAlsoGetsThePage) {
  const UniqueFd client = connect_to(listener_.port);
  ASSERT_EQ(write_all(client.get(), "GET /callback?error=access_denied&state=s1 HTTP/1.1\r\n\r\n"),
            0);
  const auto result = LoopbackReceiver::receive(listener_, "s1", {*cancel_});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), params("", "s1", "access_denied"));
  EXPECT_EQ(read_to_end(client), LoopbackReceiver::redirect_reply());
}

// The receiver on a thread of its own, waiting for the state "s1".
class Waiting {
 public:
  Waiting(const LoopbackListener& listener, const CancelToken& cancel,
          std::chrono::milliseconds read_limit = LoopbackReceiver::kConnectionReadLimit)
      : thread_([&listener, cancel, read_limit, this] {
          result_.emplace(LoopbackReceiver::receive(
              listener, "s1", {cancel}, LoopbackReceiver::kDefaultWaitLimit, read_limit));
        }) {}
  ~Waiting() {
    if (thread_.joinable()) thread_.join();
  }
  Result<CallbackParams> result() {
    thread_.join();
    return *result_;
  }

 private:
  std::optional<Result<CallbackParams>> result_;
  std::thread thread_;
};

// Any local process can connect before the browser does. Nothing it sends
// ends the wait: every other request is answered with 400, and only the
// request with the attempt's state counts.
TEST_F(LoopbackReceiverTest, OtherRequestsAreRefusedAndTheWaitGoesOn) {
  Waiting waiting(listener_, *cancel_);
  const char* others[] = {
      "GET\r\nHost: x\r\n\r\n",                                     // unparsable
      "\r\nGET /callback?code=x&state=s1 HTTP/1.1\r\n",             // no request line
      "GET /favicon.ico HTTP/1.1\r\n\r\n",                          // no state
      "GET /callback?code=x HTTP/1.1\r\n\r\n",                      // no state
      "GET /callback?code=x&state=s2 HTTP/1.1\r\n\r\n",             // another state
      "GET /callback?code=x&state=S1 HTTP/1.1\r\n\r\n",             // another case
      "GET /callback?error=access_denied&state= HTTP/1.1\r\n\r\n",  // an empty state
  };
  for (const char* request : others) {
    SCOPED_TRACE(request);
    const UniqueFd client = connect_to(listener_.port);
    ASSERT_EQ(write_all(client.get(), request), 0);
    EXPECT_EQ(read_to_end(client), LoopbackReceiver::refusal());
  }
  {
    // A peer that sends nothing and closes gets nothing.
    const UniqueFd client = connect_to(listener_.port);
    ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
    EXPECT_EQ(read_to_end(client), "");
  }
  const UniqueFd browser = connect_to(listener_.port);
  ASSERT_EQ(write_all(browser.get(), "GET /callback?state=s1&code=c1 HTTP/1.1\r\n\r\n"), 0);
  EXPECT_EQ(read_to_end(browser), LoopbackReceiver::redirect_reply());
  const auto result = waiting.result();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), params("c1", "s1", ""));
  EXPECT_EQ(
      LoopbackReceiver::refusal(),
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
      "Connection: close\r\n\r\nBad Request\n");
}

// Silent peers neither hold up the browser's request nor stay for ever.
TEST_F(LoopbackReceiverTest, SilentPeersAreDroppedAfterTheReadLimitWithoutHoldingUpTheRedirect) {
  EXPECT_EQ(LoopbackReceiver::kConnectionReadLimit, std::chrono::seconds(5));
  Waiting waiting(listener_, *cancel_, std::chrono::milliseconds(200));
  std::vector<UniqueFd> silent;
  for (std::size_t i = 0; i < LoopbackReceiver::kMaxPendingConnections + 4; ++i) {
    silent.push_back(connect_to(listener_.port));
  }
  // Every one is closed, the oldest when the list is full, the rest at their limit.
  for (const UniqueFd& peer : silent) EXPECT_EQ(read_to_end(peer), "");

  const UniqueFd quiet = connect_to(listener_.port);
  const UniqueFd browser = connect_to(listener_.port);
  ASSERT_EQ(write_all(browser.get(), "GET /callback?state=s1&code=c1 HTTP/1.1\r\n\r\n"), 0);
  EXPECT_EQ(read_to_end(browser), LoopbackReceiver::redirect_reply());
  const auto result = waiting.result();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->code, "c1");
}

// Another local user finds the port (in /proc/net/tcp) and holds more
// silent connections than there are waiting places. Each is closed at once,
// long before the read limit, and the browser's redirect is served.
TEST_F(LoopbackReceiverTest, AnotherUsersSilentConnectionsAreClosedAtOnce) {
  constexpr int kCrowd = 20;
  static_assert(kCrowd > static_cast<int>(LoopbackReceiver::kMaxPendingConnections));
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const std::uint16_t port = listener_.port;
  const pid_t crowd = ::fork();
  ASSERT_GE(crowd, 0);
  if (crowd == 0) {
    // Only system calls from here on: the test program may have threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(1001, 1001, 1001) != 0 ||
        ::setresuid(1001, 1001, 1001) != 0) {
      ::_exit(100);
    }
    int fds[kCrowd];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    for (int& fd : fds) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(101);
    }
    (void)!::write(ready[1], "r", 1);
    // How many the receiver closes within two seconds (its read limit is five).
    int closed = 0;
    for (int& fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) == 0) ++closed;
    }
    unsigned char count = static_cast<unsigned char>(closed);
    (void)!::write(done[1], &count, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not connect";

  Waiting waiting(listener_, *cancel_);
  const UniqueFd browser = connect_to(listener_.port);
  ASSERT_EQ(write_all(browser.get(), "GET /callback?state=s1&code=c1 HTTP/1.1\r\n\r\n"), 0);
  EXPECT_EQ(read_to_end(browser), LoopbackReceiver::redirect_reply());
  const auto result = waiting.result();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->code, "c1");

  unsigned char closed = 0;
  EXPECT_EQ(::read(done[0], &closed, 1), 1);
  EXPECT_EQ(closed, kCrowd);
  int status = 0;
  ASSERT_EQ(::waitpid(crowd, &status, 0), crowd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(done[0]);
}

// Runs `body` in a child process as another user (1001) and returns its
// pid; `files`, when given, is the child's descriptor limit. Only system
// calls in `body`: the test program may have threads.
template <class Body>
pid_t as_other_user(Body body, rlim_t files = 0) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  const rlimit limit{files, files};
  if ((files != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(1001, 1001, 1001) != 0 || ::setresuid(1001, 1001, 1001) != 0) {
    ::_exit(100);
  }
  body();
  ::_exit(0);
}

sockaddr_in address_of(const UniqueFd& socket, bool remote = false) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int got = remote
                      ? ::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(got, 0) << os_error_text(errno);
  return address;
}

UniqueFd accept_one(const LoopbackListener& listener) {
  pollfd ready{listener.socket.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 5000), 1);
  return UniqueFd(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// The kernel's owner of a connection's connecting side, asked by its
// addresses: the peer's own address first, the listener's second.
TEST_F(LoopbackReceiverTest, ThePeerLookupNamesTheOwnerOfTheConnectingSocketOnly) {
  auto lookup = LoopbackPeerLookup::open();
  ASSERT_TRUE(lookup.ok()) << lookup.error();
  const sockaddr_in local = address_of(listener_.socket);

  // Another user's connection, held open until the child is told to go.
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const std::uint16_t port = listener_.port;
  const pid_t other = as_other_user([&] {
    ::close(go[1]);  // so that the parent's close is seen
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      ::_exit(101);
    (void)!::write(ready[1], "r", 1);
    char byte;
    (void)!::read(go[0], &byte, 1);
  });
  ASSERT_GT(other, 0);
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not connect";
  const UniqueFd others = accept_one(listener_);
  ASSERT_TRUE(others);
  const sockaddr_in other_peer = address_of(others, true);

  const UniqueFd own_client = connect_to(listener_.port);
  const UniqueFd own = accept_one(listener_);
  ASSERT_TRUE(own);
  const sockaddr_in own_peer = address_of(own, true);

  sockaddr_in unused = own_peer;
  unused.sin_port = htons(1);
  sockaddr_in elsewhere = local;
  elsewhere.sin_port = htons(1);

  struct Case {
    const char* name;
    sockaddr_in peer, local;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"another user's connection", other_peer, local, 1001},
      {"this user's connection", own_peer, local, ::geteuid()},
      // The tuple the other way round finds the accepted side, this user's
      // own socket: asking so would let every connection in.
      {"reversed tuple", local, other_peer, ::geteuid()},
      {"no such port", unused, local, std::nullopt},
      {"another listener", other_peer, elsewhere, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup->owner(c.peer, c.local), c.owner) << c.name;
  }

  // Once the other user's process has let go, nobody owns that end.
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(lookup->owner(other_peer, local), std::nullopt);
  ::close(ready[0]);
}

// Another account holds thousands of idle loopback connections of its own
// and floods the listener from two processes as fast as they can connect.
// The browser's request is still served within seconds: 1.5 to 3.2 s on a
// loaded two-core test machine, so the limit is far from flaky. Reading the
// whole socket table for each connection kept it out for 24 s to minutes.
TEST_F(LoopbackReceiverTest, AnotherUsersFloodOverAFullSocketTableDoesNotKeepTheBrowserOut) {
  constexpr int kIdleConnections = 6000;  // 12,000 sockets in the table
  constexpr int kFlooders = 2;
  constexpr int kOpenPerFlooder = 256;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const std::uint16_t port = listener_.port;
  const auto loopback = [](std::uint16_t to_port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port);
    return to;
  };
  // The receiver with fewer descriptors than the listener's queue holds
  // connections, as in a desktop session: it must not run out of them.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlimit desktop{std::min<rlim_t>(before.rlim_max, 1024), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0) << os_error_text(errno);
  struct Restore {
    rlimit limit;
    ~Restore() { (void)::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};

  // The other user's processes end with the test, whichever way it ends.
  struct Others {
    std::vector<pid_t> pids;
    // Ends them; whether each was still running, as it should be.
    std::vector<bool> end() {
      std::vector<bool> running;
      for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        int status = 0;
        running.push_back(::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status));
      }
      pids.clear();
      return running;
    }
    ~Others() { end(); }
  } others;
  others.pids.push_back(as_other_user(
      [&] {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any = loopback(0);
        socklen_t length = sizeof any;
        if (server < 0 ||
            ::bind(server, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            ::listen(server, SOMAXCONN) != 0 ||
            ::getsockname(server, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
          ::_exit(101);
        }
        for (int i = 0; i < kIdleConnections; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
              ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
            ::_exit(102);
          }
        }
        (void)!::write(ready[1], "t", 1);
        ::pause();
      },
      2 * kIdleConnections + 64));
  for (int f = 0; f < kFlooders; ++f) {
    others.pids.push_back(as_other_user([&] {
      const sockaddr_in to = loopback(port);
      int open[kOpenPerFlooder];
      std::fill(std::begin(open), std::end(open), -1);
      for (long made = 0;; ++made) {
        int& slot = open[made % kOpenPerFlooder];
        if (slot >= 0) ::close(slot);
        slot = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (slot >= 0) (void)::connect(slot, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (made == 2000) (void)!::write(ready[1], "f", 1);
      }
    }));
  }
  ::close(ready[1]);
  for (int i = 0; i < 1 + kFlooders; ++i) {
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's processes did not start";
  }

  Waiting waiting(listener_, *cancel_);
  const auto start = std::chrono::steady_clock::now();
  // A browser that gives up after 30 s, so that a failure does not hang.
  const UniqueFd browser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval patience{.tv_sec = 30, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(browser.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience), 0);
  ASSERT_EQ(::setsockopt(browser.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  const sockaddr_in to = loopback(listener_.port);
  ASSERT_EQ(::connect(browser.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
      << os_error_text(errno);
  ASSERT_EQ(write_all(browser.get(), "GET /callback?state=s1&code=c1 HTTP/1.1\r\n\r\n"), 0);
  EXPECT_EQ(read_to_end(browser), LoopbackReceiver::redirect_reply());
  const auto took = std::chrono::steady_clock::now() - start;
  const auto result = waiting.result();

  for (const bool running : others.end()) {
    EXPECT_TRUE(running) << "a process of the other user failed";
  }
  ::close(ready[0]);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->code, "c1");
  EXPECT_LT(took, std::chrono::seconds(15))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(LoopbackReceiverTest, RequestIsCutAfter4096Bytes) {
  const std::string head = "GET /callback?state=s&code=";
  const UniqueFd client = connect_to(listener_.port);
  ASSERT_EQ(write_all(client.get(), head + std::string(5000, 'x') + " HTTP/1.1\r\n\r\n"), 0);
  const auto result = LoopbackReceiver::receive(listener_, "s", {*cancel_});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->state, "s");
  EXPECT_EQ(result->code, std::string(4096 - head.size(), 'x'));
}

TEST_F(LoopbackReceiverTest, CancelEndsTheWaitFromAnotherThread) {
  std::optional<Result<CallbackParams>> result;
  std::thread waiter(
      [&] { result.emplace(LoopbackReceiver::receive(listener_, "s1", {*cancel_})); });
  const CancelToken copy = *cancel_;  // the login window holds its own copy
  copy.cancel();
  waiter.join();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), LoopbackReceiver::kCancelledText);
  EXPECT_TRUE(cancel_->cancelled());
}

// The flow's stop is a second token; either one ends the wait.
TEST_F(LoopbackReceiverTest, AnyOfTheTokensEndsTheWait) {
  const auto stop = CancelToken::create();
  ASSERT_TRUE(stop.ok());
  std::optional<Result<CallbackParams>> result;
  std::thread waiter([&] {
    result.emplace(LoopbackReceiver::receive(listener_, "s1", {*cancel_, *stop}));
  });
  stop->cancel();
  waiter.join();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), LoopbackReceiver::kCancelledText);
  EXPECT_FALSE(cancel_->cancelled());
}

TEST_F(LoopbackReceiverTest, CancelledTokenWinsOverAWaitingRequest) {
  const UniqueFd client = connect_to(listener_.port);
  ASSERT_EQ(write_all(client.get(), "GET /callback?code=x&state=s1 HTTP/1.1\r\n\r\n"), 0);
  cancel_->cancel();
  // The largest limit means "no limit" and must not overflow the deadline.
  const auto result =
      LoopbackReceiver::receive(listener_, "s1", {*cancel_}, std::chrono::milliseconds::max());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), LoopbackReceiver::kCancelledText);
}

TEST_F(LoopbackReceiverTest, TimeLimitEndsTheWait) {
  EXPECT_EQ(LoopbackReceiver::kDefaultWaitLimit, std::chrono::minutes(10));

  // Nobody connects.
  auto result =
      LoopbackReceiver::receive(listener_, "s1", {*cancel_}, std::chrono::milliseconds(0));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), LoopbackReceiver::kTimedOutText);

  // A peer connects but never sends its request.
  const UniqueFd silent = connect_to(listener_.port);
  result = LoopbackReceiver::receive(listener_, "s1", {*cancel_}, std::chrono::milliseconds(100));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), LoopbackReceiver::kTimedOutText);
  EXPECT_EQ(read_to_end(silent), "");  // its connection was closed without a reply
}

}  // namespace
}  // namespace corvex
