/*
 * Exercises the HTTP client's text helpers, then send() against local test servers, and last the
 * built-in root certificates. Most send() tests take one path: a scripted server gets a canned
 * reply, a Request is pointed at its url(), and the test reads both the Result and what the server
 * recorded in requests(). Looking at both sides tells a request refused before it was sent from
 * one that failed on the way. The TLS tests use a server whose certificate no built-in root
 * vouches for, so only trusted_roots_pem can make it acceptable. Texts are compared exactly where
 * the client writes them and loosely where libcurl does.
 */
#include "client/common/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "client/common/ca_roots.h"
#include "tests/support/http_server.h"
#include "tests/support/http_tls_server.h"
#include "tests/support/temp_dir.h"

namespace corvex::http {
namespace {

using test::http_reply;
using test::ScriptedHttpServer;
using test::TlsServer;

TEST(HttpStatusText, StandardReasonPhraseOrUnknown) {
  // Codes without a registered phrase keep their number and get a placeholder, even inside a known
  // class such as 2xx (299) or 5xx (599). 413 carries the newer phrase, not "Payload Too Large".
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

TEST(HttpLeadingText, CutsAfterCharactersNotBytes) {
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "错";
  std::string emoji;
  for (int i = 0; i < 3; ++i) emoji += "\xF0\x9F\x94\x92";  // U+1F512, four bytes each
  struct Case {
    std::string body;
    std::size_t count;
    std::string expected;
  };
  // The character 错 takes three bytes, so 160 of them are 480 bytes; a cut at 160 bytes would fall
  // inside the 54th character. Two emoji are 8 bytes. In the invalid-byte case the count of 3 is
  // used up by "a" and two replacements, so "bc" is dropped. The count is an upper limit: shorter
  // bodies come back whole.
  const std::vector<Case> cases = {
      {std::string(1000, 'a'), 160, std::string(160, 'a')},
      {cjk, 160, cjk.substr(0, 160 * 3)},
      {emoji, 2, emoji.substr(0, 8)},
      {"short", 160, "short"},
      {"", 160, ""},
      // Each invalid byte reads as one replacement character.
      {"a\xFF\xFE"
       "bc",
       3, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A sequence cut short by the end of the body is one replacement.
      {"ok\xE9\x94", 160, "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_text(c.body, c.count), c.expected) << c.body;
}

TEST(HttpDecodeJson, ParsesOrSaysWhyNot) {
  Result<nlohmann::json> good = decode_json(R"({"a":[1,"x"]})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ((*good)["a"][1], "x");

  // In order: not JSON at all, an empty body, a value cut short, text after a complete value, and
  // a string holding a byte that is not UTF-8.
  for (const std::string_view body :
       {"<html>oops</html>", "", "{\"a\":", "{\"a\":1} trailing", "\"\xFF\""}) {
    Result<nlohmann::json> bad = decode_json(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().starts_with("无法解码响应体: ")) << bad.error();
    // nlohmann's exception texts start with a bracketed tag such as
    // "[json.exception.parse_error.101]"; it must be gone from the text shown to people.
    EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos) << bad.error();
  }
}

// A 2xx body cut off anywhere, or spoilt inside a value, must not put any
// piece of the secrets it carries into the error text, which is logged.
TEST(HttpDecodeJson, ErrorNeverQuotesTheBody) {
  const std::vector<std::string> secrets = {"Zq2Ih4Pb2Sa0Vt1Lx4", "Hy0Jv4Cm8Vh5Hz6Px7",
                                            "Tk2Vx9Bm4Qz8Rn5Lc1"};
  const std::string bodies[] = {
      R"({"access_token":")" + secrets[0] + R"(","refresh_token":")" + secrets[1] + R"("})",
      R"({"username":"alice","ticket":")" + secrets[2] + R"("})",
      // Spoilt rather than cut: a control character, a bad escape, a number
      // too large, text after the value.
      R"({"access_token":")" + secrets[0] + "\n" + secrets[1] + R"("})",
      R"({"access_token":")" + secrets[0] + R"(\q"})",
      R"({"ticket":)" + secrets[2] + R"(})",
      R"({"ticket":1e99999)" + secrets[2] + R"(})",
      R"({"ticket":"x"})" + secrets[2],
  };
  // Any four characters in a row of a secret count as a leak.
  const auto leaks = [&](const std::string& text) {
    for (const auto& secret : secrets) {
      // A secret of 18 characters gives 15 windows, starting at 0 to 14. Adding 4 on the left,
      // rather than subtracting it from size(), keeps the unsigned arithmetic from wrapping for a
      // secret shorter than four characters.
      for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
        if (text.find(secret.substr(at, 4)) != std::string::npos) return true;
      }
    }
    return false;
  };
  int failures = 0;
  for (const std::string& body : bodies) {
    // Each prefix is tried, from the empty one to the whole body, so the cut falls inside keys,
    // inside secrets and between tokens.
    for (std::size_t length = 0; length <= body.size(); ++length) {
      Result<nlohmann::json> decoded = decode_json(std::string_view(body).substr(0, length));
      // Some inputs are valid JSON, such as the first two bodies at full length or the last one
      // cut right after its closing brace; they have no error text to check.
      if (decoded) continue;
      ++failures;
      EXPECT_FALSE(leaks(decoded.error())) << decoded.error();
      EXPECT_TRUE(decoded.error().starts_with("无法解码响应体: ")) << decoded.error();
    }
  }
  // Keeps the loop from passing without having checked anything, should decode_json begin to
  // accept these inputs.
  EXPECT_GT(failures, 100);
  // What stays says where and what went wrong.
  EXPECT_EQ(decode_json(R"({"access_token":"abc)").error(),
            "无法解码响应体: parse error at line 1, column 21: syntax error while parsing value - "
            "invalid string: missing closing quote");
  // 1e999 does not fit a double. This error has no position, so nothing stands between the lead
  // and the reason.
  EXPECT_EQ(decode_json(R"({"n":1e999})").error(), "无法解码响应体: number overflow");
  // The input has six characters, so column 7 is one past its end, where the closing brace was
  // expected.
  EXPECT_EQ(decode_json(R"({"a":1)").error(),
            "无法解码响应体: parse error at line 1, column 7: syntax error while parsing object - "
            "unexpected end of input; expected '}'");
}

TEST(HttpSend, PostsBodyAndHeadersAsGivenAndReturnsRawBody) {
  // The explicit length of 9 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end after "bin". The body must come back unchanged although it is not
  // text.
  const std::string raw_body("bin\0\xFF ary", 9);
  ScriptedHttpServer server(http_reply(201, raw_body, "application/octet-stream"));
  Request request;
  request.method = Method::kPost;
  request.url = server.url() + "/a/b?c=d";
  // A tab is allowed inside a header value and must pass. The empty value is a case of its own:
  // libcurl takes "Name:" with nothing after it as an order to leave the header out, yet the
  // server has to see X-Empty.
  request.headers = {{"Authorization", "Bearer t\tok"}, {"X-Empty", ""}};
  request.body = "x=1&y=2";
  Result<Response> response = send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, raw_body);

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/a/b?c=d");
  EXPECT_EQ(received[0].body, "x=1&y=2");
  EXPECT_EQ(received[0].header_values("Authorization"), std::vector<std::string>{"Bearer t\tok"});
  EXPECT_EQ(received[0].header_values("X-Empty"), std::vector<std::string>{""});
  // libcurl's own additions to a POST are kept out.
  EXPECT_TRUE(received[0].header_values("Content-Type").empty());
  EXPECT_TRUE(received[0].header_values("Expect").empty());
}

// With no body set, the request must still declare a length of 0, so that the server knows at once
// that nothing follows the headers.
TEST(HttpSend, EmptyPostSendsZeroLengthAndNoContentType) {
  ScriptedHttpServer server(http_reply(200, "{}"));
  Request request;
  request.method = Method::kPost;
  request.url = server.url();
  ASSERT_TRUE(send(request));
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header_values("Content-Length"), std::vector<std::string>{"0"});
  EXPECT_TRUE(received[0].header_values("Content-Type").empty());
}

TEST(HttpSend, RefusesHeaderValuesThatWouldAddHeadersWithoutSendingAnything) {
  ScriptedHttpServer server(http_reply(200, "{}"));
  // A full injected header, a bare line feed, a zero byte (kept by the explicit length 4) and DEL.
  // All share the prefix "tok", which the check on the error text below searches for.
  const std::vector<std::string> values = {"tok\r\nX-Injected: 1", "tok\n", std::string("tok\0", 4),
                                           "tok\x7F"};
  for (const auto& value : values) {
    Request request;
    request.method = Method::kPost;
    request.url = server.url();
    request.headers = {{"Authorization", "Bearer " + value}};
    Result<Response> response = send(request);
    ASSERT_FALSE(response);
    // The error names the header, so the caller can find the mistake, but never repeats its value.
    EXPECT_NE(response.error().find("Authorization"), std::string::npos) << response.error();
    EXPECT_EQ(response.error().find("tok"), std::string::npos)
        << "the value may be a secret: " << response.error();
  }
  Request bad_name;
  bad_name.url = server.url();
  bad_name.headers = {{"Bad Name", "x"}};
  EXPECT_FALSE(send(bad_name));
  // One server stood behind all the sends above, so an empty record shows that each refusal came
  // before a request went out.
  EXPECT_TRUE(server.requests().empty());
}

// A server can make the client hold no more than the request's limit, with
// the length declared up front or not (a body that ends when the connection
// closes).
TEST(HttpSend, BodyLongerThanTheLimitFailsTheRequest) {
  // Pinned because the error text below spells the limit out as 1048576 bytes.
  EXPECT_EQ(kDefaultMaxBody, 1u << 20);
  const std::string full(kDefaultMaxBody, 'a');
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  } cases[] = {
      {"declared, at the limit", http_reply(200, full), true},
      {"declared, one byte more", http_reply(200, full + "a"), false},
      {"undeclared, at the limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + full, true},
      {"undeclared, one byte more", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + full + "a",
       false},
      {"error page, one byte more", http_reply(500, full + "a"), false},
  };
  // The limit itself is allowed and one byte more is not. Without a declared length the excess
  // shows only while the body arrives, so both forms are needed. The 500 case shows that an
  // overlong error page ends as a failed request, not as an answer with a status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(c.reply);
    Request request;
    request.url = server.url();
    Result<Response> response = send(request);
    ASSERT_EQ(response.ok(), c.ok) << (response ? "" : response.error());
    if (c.ok) {
      EXPECT_EQ(response->body, full);
    } else {
      EXPECT_EQ(response.error(), "HTTP 响应体超过 1048576 字节的上限");
    }
  }
  // A larger limit takes a larger body.
  ScriptedHttpServer server(http_reply(200, full + "a"));
  Request request;
  request.url = server.url();
  request.max_body = kDefaultMaxBody + 1;
  Result<Response> response = send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body.size(), kDefaultMaxBody + 1);
}

TEST(HttpSend, ServerThatNeverAnswersEndsInTheTimeOut) {
  // Given no reply, the server takes the request and stays silent, so only the request's own
  // timeout can end the wait. The single recorded request at the end shows that a timeout is not
  // followed by a second try.
  ScriptedHttpServer server(std::nullopt);
  Request request;
  request.method = Method::kPost;
  request.url = server.url();
  request.timeout = std::chrono::milliseconds(300);
  Result<Response> response = send(request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpSend, TransportFailuresAreCurlTexts) {
  // A port that cannot be connected to, a malformed URL, and two schemes that libcurl itself may
  // support. The last two must fail as well, or a URL could make the client read local files. Only
  // the presence of a text is checked, not its wording.
  const std::vector<std::string> urls = {"http://127.0.0.1:0/", "not a url", "ftp://127.0.0.1/",
                                         "file:///etc/hostname"};
  for (const auto& url : urls) {
    Request request;
    request.url = url;
    Result<Response> response = send(request);
    ASSERT_FALSE(response) << url;
    EXPECT_FALSE(response.error().empty()) << url;
  }
}

TEST(HttpSend, RedirectsAreAnswersUnlessFollowingIsAskedAndThenOnlyToHttps) {
  // The target must exist first, because its URL goes into the redirect. It would answer 200 if
  // asked, so a failure of the second send comes from the refusal to follow and not from a dead
  // address.
  ScriptedHttpServer target(http_reply(200, "landed"));
  ScriptedHttpServer server("HTTP/1.1 302 Found\r\nLocation: " + target.url() +
                            "/x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Request request;
  request.url = server.url();
  Result<Response> kept = send(request);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, 302);

  request.follow_https_redirects = true;
  Result<Response> followed = send(request);
  EXPECT_FALSE(followed) << "followed a redirect to plain http";
  EXPECT_TRUE(target.requests().empty());
}

TEST(HttpSend, SelfSignedServerIsRefusedAndTrustedOnlyWhenNamed) {
  TlsServer server;
  Request request;
  request.url = server.url() + "/";
  Result<Response> refused = send(request);
  ASSERT_FALSE(refused) << "a certificate no built-in root vouches for was accepted";
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();

  // Only this field differs between the two sends, so the change from refused to accepted is its
  // doing.
  request.trusted_roots_pem = server.certificate_pem();
  Result<Response> trusted = send(request);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->status, 200);
}

// The machine's certificate store must play no part: here it is replaced, in
// a private mount namespace, by one that trusts the test server. Plain
// libcurl then connects; the client still refuses.
TEST(HttpSend, SystemCertificateStoreIsNotConsulted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TlsServer server;
  // OpenSSL finds a certificate in a directory by a file named after its subject hash, with ".0"
  // for the first of that hash. The trailing line feed of the program's output has to go before it
  // can be part of a file name.
  std::string hash = test::run_program(
      {"openssl", "x509", "-hash", "-noout", "-in", server.certificate_file().string()});
  hash.erase(hash.find_last_not_of("\n") + 1);
  ASSERT_TRUE(global_init());

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through exit codes, since a failed gtest assertion here would not reach the
  // parent. It leaves by _exit, so that destructors and exit handlers copied from the parent do
  // not run twice.
  if (pid == 0) {
    // The order matters: after unshare the mounts may still be shared with the old namespace, and
    // without MS_PRIVATE the tmpfs could spread to the machine's real /etc/ssl/certs.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, nullptr) != 0) {
      ::_exit(10);
    }
    // Both forms are written because libcurl may be set to read a bundle file or a hashed
    // directory. Each stream is closed at the end of its statement, before libcurl looks.
    for (const std::string& name : std::vector<std::string>{"ca-certificates.crt", hash + ".0"}) {
      std::ofstream("/etc/ssl/certs/" + name) << server.certificate_pem();
    }
    // Control: libcurl with its defaults trusts the replaced store.
    CURL* plain = curl_easy_init();
    curl_easy_setopt(plain, CURLOPT_URL, (server.url() + "/").c_str());
    // Returning the full size tells libcurl that the body was taken; less would abort the
    // transfer. The unary plus turns the lambda into a plain function pointer, which a variadic
    // call needs.
    curl_easy_setopt(
        plain, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode control = curl_easy_perform(plain);
    curl_easy_cleanup(plain);
    // If even plain libcurl refuses, the replaced store has no effect and a refusal by the client
    // would prove nothing.
    if (control != CURLE_OK) ::_exit(11);
    Request request;
    request.url = server.url() + "/";
    ::_exit(send(request) ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  switch (WEXITSTATUS(status)) {
    case 0:
      break;
    case 10:
      FAIL() << "could not set up the private certificate store";
      break;
    case 11:
      FAIL() << "control failed: plain libcurl did not trust the replaced store";
      break;
    case 12:
      FAIL() << "the client trusted the machine's certificate store";
      break;
    default:
      FAIL() << "child exited with " << WEXITSTATUS(status);
  }
}

// The built-in roots are Debian's packaged Mozilla set, file by file, and
// nothing else (no certificate added to the build machine's own store).
TEST(HttpBuiltinRoots, AreTheMozillaSetAsPackaged) {
  const std::filesystem::path dir = "/usr/share/ca-certificates/mozilla";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".crt") files.push_back(entry.path());
  }
  // Directory order is unspecified, while the comparison below is byte for byte, so the built-in
  // set has to be joined in this sorted order too.
  std::sort(files.begin(), files.end());
  // An empty or nearly empty directory must not pass for the full set.
  ASSERT_GT(files.size(), 100u);
  std::string expected;
  for (const auto& file : files) {
    std::string pem = test::read_file(file);
    // Without a line feed at the end, one certificate's END line would run into the next one's
    // BEGIN line.
    if (!pem.ends_with('\n')) pem += '\n';
    expected += pem;
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both complete bundles.
  EXPECT_TRUE(builtin_root_certificates() == expected);
}

}  // namespace
}  // namespace corvex::http
