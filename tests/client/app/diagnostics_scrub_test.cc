// The diagnostics' hiding of secrets: the values go, the words around them
// stay.
#include <gtest/gtest.h>

#include <string>

#include "client/app/diagnostics.h"

namespace corvex {
namespace {

TEST(DiagnosticsScrub, HidesTheValuesOfSecretsAndNothingElse) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"username=u&credential=T1ck3t&realm=radius", "username=u&credential=[已隐去]&realm=radius"},
      {R"({"access_token":"abc.def","refresh_token": "r3fr3sh","token_type":"Bearer"})",
       R"({"access_token":"[已隐去]","refresh_token": "[已隐去]","token_type":"Bearer"})"},
      {"GET /callback?code=XyZ123&state=s HTTP/1.1",
       "GET /callback?code=[已隐去]&state=s HTTP/1.1"},
      {"password = hunter2", "password = [已隐去]"},
      {"Authorization: Bearer abcdef", "Authorization: Bearer [已隐去]"},
      {"id eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJkZW1vIn0.c2lnbmF0dXJl end", "id [已隐去] end"},
      {"Cookie: SVPNCOOKIE=abc123", "Cookie: [已隐去]"},
      {"set SVPNCOOKIE=abc123;", "set SVPNCOOKIE=[已隐去];"},
      {"[corvex] refresh token 已存入钥匙串", "[corvex] refresh token 已存入钥匙串"},
      {"[openfortivpn] INFO:   Got addresses: [10.0.0.2], ns [10.0.0.53]",
       "[openfortivpn] INFO:   Got addresses: [10.0.0.2], ns [10.0.0.53]"},
      {"gateway: vpn.corvex.example:2382", "gateway: vpn.corvex.example:2382"},
      // The configuration's lines: each value with its source in brackets.
      {"gateway: vpn.corvex.example:2382(文件 /etc/corvex/corvex.conf.d/50-site.conf)",
       "gateway: vpn.corvex.example:2382(文件 /etc/corvex/corvex.conf.d/50-site.conf)"},
      {"issuer_url: https://admin:s3cret@sso.example/realms/employees(环境变量 OLV_KEYCLOAK)",
       "issuer_url: https://[已隐去]@sso.example/realms/employees(环境变量 OLV_KEYCLOAK)"},
      {"[policy] automatic-locked: true(文件 /etc/corvex/corvex.conf)",
       "[policy] automatic-locked: true(文件 /etc/corvex/corvex.conf)"},
      {"auto_connect: true(组织锁定,文件 /etc/corvex/corvex.conf)",
       "auto_connect: true(组织锁定,文件 /etc/corvex/corvex.conf)"},
      {"2027-01-03 18:04:05.123 +0800 [corvex] 状态: ● 已连接:demo",
       "2027-01-03 18:04:05.123 +0800 [corvex] 状态: ● 已连接:demo"},
      {"2027-01-03 18:04:05.123 +0800 [corvex] 登录方式: 钥匙串中保存的登录",
       "2027-01-03 18:04:05.123 +0800 [corvex] 登录方式: 钥匙串中保存的登录"},
  };
  for (const Case& c : cases) EXPECT_EQ(Diagnostics::scrub_secrets(c.text), c.expected) << c.text;
}

// The shapes that once passed unchanged, and where each value ends.
TEST(DiagnosticsScrub, HidesSecretsInJsonFormsHeadersUrlsAndFreeText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // A key that holds a secret's word anywhere, in any case; arrays and
      // objects go whole.
      {R"({"tickets":["T-1","T-2"],"credentials":"demo:Pa55w0rd","user":"demo"})",
       R"({"tickets":[已隐去],"credentials":"[已隐去]","user":"demo"})"},
      {R"({"tickets":[..],"credentials":"demo:Pa55w0rd"})",
       R"({"tickets":[已隐去],"credentials":"[已隐去]"})"},
      {R"({"Credential":{"user":"u","pass":"p"},"ok":true})",
       R"({"Credential":[已隐去],"ok":true})"},
      {R"({"ticketId":"T-77ab19","a\"b":1})", R"({"ticketId":"[已隐去]","a\"b":1})"},
      {R"({"TicketID": "x\"y", "n": 2})", R"({"TicketID": "[已隐去]", "n": 2})"},
      {"ticketId=T-77ab19&user=u", "ticketId=[已隐去]&user=u"},
      {"client_secret=s3cr3t&code_verifier=v3r1f13r&grant_type=authorization_code",
       "client_secret=[已隐去]&code_verifier=[已隐去]&grant_type=authorization_code"},
      {"PASSWD: hunter2", "PASSWD: [已隐去]"},
      {"x-auth-token: abc123 rest", "x-auth-token: [已隐去] rest"},
      {"password='two words'", "password='[已隐去]'"},
      {"code=&state=s", "code=&state=s"},
      // Headers: the whole value, the scheme kept.
      {"Authorization: Basic ZGVtbzpQYTU1dzByZA==", "Authorization: Basic [已隐去]"},
      {"proxy-authorization:Negotiate YIIabc\r\nHost: h",
       "proxy-authorization:Negotiate [已隐去]\r\nHost: h"},
      {"Cookie: SVPNCOOKIE=abc; other=def\nnext", "Cookie: [已隐去]\nnext"},
      {"Set-Cookie: SVPNCOOKIE=abc; Path=/; Secure", "Set-Cookie: [已隐去]"},
      {"authorization=Bearer abc&x=1", "authorization=Bearer [已隐去]&x=1"},
      // The user information of URLs.
      {"GET https://user:password@dl.example/x?y=1", "GET https://[已隐去]@dl.example/x?y=1"},
      {"url http://t0k3n@host:8080/", "url http://[已隐去]@host:8080/"},
      {"https://p@ss:w@rd@host/a@b", "https://[已隐去]@host/a@b"},
      {"https://host/path?mail=a@b", "https://host/path?mail=a@b"},
      // Free text: the word after a key word, when it looks like a value.
      {"ticket T-77ab19 already issued", "ticket [已隐去] already issued"},
      {"the refresh_token r3fr3sh9.", "the refresh_token [已隐去]."},
      {"Tickets: 2 issued", "Tickets: [已隐去] issued"},
      {"ticket request failed", "ticket request failed"},
      {"token endpoint 400", "token endpoint 400"},
      {"Unicode U+FFFD 123456", "Unicode U+FFFD 123456"},
      // Names of a secret's kind or place are no secret.
      {R"({"token_type":"Bearer","token_endpoint":"https://i/t","code_challenge_method":"S256"})",
       R"({"token_type":"Bearer","token_endpoint":"https://i/t","code_challenge_method":"S256"})"},
      {"response_type=code&scope=openid", "response_type=code&scope=openid"},
      // A value cut off at the end of its line goes to the end of the line.
      {"{\"ticket\":\"abc\n\"x\":1", "{\"ticket\":\"[已隐去]\n\"x\":1"},
      {"{\"tickets\":[\"a\",\nmore", "{\"tickets\":[已隐去]\nmore"},
      // A value across lines: a JSON array written out over several.
      {"\"tickets\": [\n  \"a\",\n  \"b\"\n]\nnext", "\"tickets\": [已隐去]\nnext"},
  };
  for (const Case& c : cases) EXPECT_EQ(Diagnostics::scrub_secrets(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace corvex
