/*
 * Checks how the organisation's settings are read from corvex.conf and the drop-ins in
 * corvex.conf.d. Most tests write files into a temporary folder, read that folder afresh and
 * compare the values in force, the file each came from and the list of problems. The later tests
 * carry one ProblemMemory across several reads, or hold the reader's table of settings against the
 * shipped conffile and the man page. Files count only when root owns them and nobody else may
 * write them, so the tests have to run as uid 0.
 */
#include "config/organisation_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvex::config {
namespace {

using test::write_file;

// Two digests of the accepted form: 64 lower-case hexadecimal digits. They differ so that a check
// can tell which file's value won and in which order a list was kept. Taking kNew.substr(1) gives
// 63 digits, which is the usual unusable value below.
const std::string kOld(64, 'a');
const std::string kNew(64, 'b');

// Reduces the problems to their texts, in the order the reader reported them. Comparing the whole
// list catches an extra problem as well as a lost one, and comparing it with an empty list prints
// the unexpected texts when the check fails.
std::vector<std::string> texts(const OrganisationConfig& config) {
  std::vector<std::string> out;
  for (const Problem& p : config.problems) out.push_back(p.text);
  return out;
}

// Each test gets its own folder through dir_, so nothing carries over from one test to the next.
// Within one test the files stay: a loop that writes the same name again replaces the earlier
// text, and a file under another name keeps applying until the test removes it.
class OrganisationConfigTest : public ::testing::Test {
 protected:
  void main_file(const std::string& text) { write_file(dir_ / "corvex.conf", text); }
  // Makes the drop-in folder on first use; create_directories accepts one that is already there.
  // The name is used exactly as given, so a test can also plant names the reader has to pass over.
  void drop_in(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ / "corvex.conf.d");
    write_file(dir_ / "corvex.conf.d" / name, text);
  }
  // Gives the full path as the problem texts spell it. The name may include the folder, as in
  // "corvex.conf.d/10-bad.conf".
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Reads from disk at every call, so a test can change a file between two calls and see the
  // effect of that change alone.
  OrganisationConfig read() const { return read_organisation_config(dir_.path()); }

  test::TempDir dir_;
};

TEST_F(OrganisationConfigTest, NoFilesLeaveEverythingUnset) {
  // The folder itself does not exist here. That counts as nothing configured, not as a problem,
  // which is why the list of problems has to stay empty too.
  const OrganisationConfig config = read_organisation_config(dir_ / "missing");
  EXPECT_FALSE(config.endpoints.issuer);
  EXPECT_FALSE(config.endpoints.gateway);
  EXPECT_FALSE(config.endpoints.trusted_certs);
  EXPECT_FALSE(config.policy.automatic);
  EXPECT_FALSE(config.policy.automatic_locked);
  EXPECT_FALSE(config.policy.updates);
  EXPECT_FALSE(config.policy.captive_portal);
  // The setting stays unset while portal_policy() supplies the default. Code that acts on the
  // policy should ask the method; the plain field only tells whether a file gave a value.
  EXPECT_EQ(config.policy.portal_policy(), PortalPolicy::kAssist);
  EXPECT_FALSE(config.network.portal_probe);
  EXPECT_TRUE(config.problems.empty());
}

TEST_F(OrganisationConfigTest, ReadsEveryKey) {
  // Holds 15 of the 17 known settings; the two of [trusted-network] have their own test. The
  // spelling varies: client-id has no spaces round its equals sign, scope keeps the space inside
  // its value, and the two digests joined by ";" have to come out as a list of two.
  main_file(
      "# the organisation's settings\n"
      "[endpoints]\n"
      "issuer = https://sso.example.org/realms/employees\n"
      "client-id=vpn-desktop\n"
      "scope = openid offline_access\n"
      "bridge = https://bridge.example.org\n"
      "gateway = vpn.example.org:10443\n"
      "trusted-cert = " +
      kOld + ";" + kNew +
      "\n"
      "\n"
      "[policy]\n"
      "automatic = true\n"
      "automatic-locked = true\n"
      "autostart = false\n"
      "autostart-locked = false\n"
      "sign-in = browser\n"
      "updates = false\n"
      "ipv6-outside-tunnel = allow\n"
      "captive-portal = off\n"
      "\n"
      "[network]\n"
      "portal-probe = http://probe.example.org:8080/generate_204\n");
  const OrganisationConfig config = read();
  EXPECT_EQ(texts(config), std::vector<std::string>{});
  EXPECT_EQ(config.endpoints.issuer, "https://sso.example.org/realms/employees");
  EXPECT_EQ(config.endpoints.client_id, "vpn-desktop");
  EXPECT_EQ(config.endpoints.scope, "openid offline_access");
  EXPECT_EQ(config.endpoints.bridge, "https://bridge.example.org");
  EXPECT_EQ(config.endpoints.gateway, "vpn.example.org:10443");
  EXPECT_EQ(config.endpoints.trusted_certs, (std::vector<std::string>{kOld, kNew}));
  EXPECT_EQ(config.policy.automatic, true);
  EXPECT_TRUE(config.policy.automatic_locked);
  EXPECT_EQ(config.policy.autostart, false);
  EXPECT_FALSE(config.policy.autostart_locked);
  EXPECT_EQ(config.policy.sign_in, SignIn::kBrowser);
  // The file says false, yet the result is a policy and not a flag: the older boolean is
  // translated while reading, so later code sees kManaged.
  EXPECT_EQ(config.policy.updates, UpdatePolicy::kManaged);
  EXPECT_EQ(config.policy.ipv6_outside_tunnel, Ipv6OutsideTunnel::kAllow);
  EXPECT_FALSE(config.policy.blocks_ipv6_outside_tunnel());
  EXPECT_EQ(config.policy.captive_portal, PortalPolicy::kOff);
  EXPECT_EQ(config.network.portal_probe, "http://probe.example.org:8080/generate_204");
}

// IPv6 beside a full tunnel is blocked unless a file says allow: unset, and
// a value that cannot be used, leave the block in force.
TEST_F(OrganisationConfigTest, Ipv6OutsideTunnelIsBlockedUnlessAllowed) {
  EXPECT_TRUE(Policy{}.blocks_ipv6_outside_tunnel());
  // Words are matched by case, so "Allow" is refused and the block stays. "false" is refused as
  // well, although the updates key does take booleans. Both refused values must leave exactly one
  // problem, and the two good ones none.
  const std::pair<const char*, bool> cases[] = {
      {"block", true}, {"allow", false}, {"Allow", true}, {"false", true}};
  for (const auto& [value, blocked] : cases) {
    SCOPED_TRACE(value);
    main_file(std::string("[policy]\nipv6-outside-tunnel = ") + value + "\n");
    const OrganisationConfig config = read();
    EXPECT_EQ(config.policy.blocks_ipv6_outside_tunnel(), blocked);
    // The string_view on the right makes this a comparison of characters. Comparing the const
    // char* directly with a literal would compare addresses.
    const bool valid = value == std::string_view("block") || value == std::string_view("allow");
    EXPECT_EQ(texts(config), valid ? std::vector<std::string>{}
                                   : std::vector<std::string>{
                                         "配置文件 " + path("corvex.conf") +
                                         ": [policy] ipv6-outside-tunnel 不是 block 或 allow"});
  }
}

// Each word of the updates policy, and the older true and false that fleets
// already deploy: true kept its meaning (the tray updates itself), false
// still means the tray never asks the update server.
TEST_F(OrganisationConfigTest, UpdatesReadsEveryPolicyAndTheOlderBooleans) {
  const std::pair<const char*, UpdatePolicy> cases[] = {
      {"self", UpdatePolicy::kSelf},       {"notify", UpdatePolicy::kNotify},
      {"managed", UpdatePolicy::kManaged}, {"true", UpdatePolicy::kSelf},
      {"false", UpdatePolicy::kManaged},
  };
  for (const auto& [value, policy] : cases) {
    SCOPED_TRACE(value);
    main_file(std::string("[policy]\nupdates = ") + value + "\n");
    const OrganisationConfig config = read();
    EXPECT_EQ(texts(config), std::vector<std::string>{});
    // The field holds what the file said and update_policy() what is in force. They agree whenever
    // a value was read and differ only for an unset key, which the last check of this test covers.
    EXPECT_EQ(config.policy.updates, policy);
    EXPECT_EQ(config.policy.update_policy(), policy);
    // Spelt in `--status --json` as in the file.
    if (value[0] != 't' && value[0] != 'f') {
      // The condition leaves out "true" and "false", the only two words here that begin with t or
      // f. They read as kSelf and kManaged, whose keys are "self" and "managed", so they would not
      // come back as they were written.
      EXPECT_EQ(update_policy_key(policy), value);
    }
  }
  main_file("[policy]\nupdates = yes\n");
  EXPECT_EQ(texts(read()),
            std::vector<std::string>{"配置文件 " + path("corvex.conf") +
                                     ": [policy] updates 不是 self、notify 或 managed"});
  // A refused word leaves the key unset instead of choosing a policy. The message lists the three
  // current words and does not mention the older booleans, though they are still read.
  EXPECT_FALSE(read().policy.updates);
  // Unset, the tray updates itself as it always did.
  EXPECT_EQ(Policy{}.update_policy(), UpdatePolicy::kSelf);
}

// Drop-ins apply after the main file in byte order of their names, each
// winning key by key; files not named *.conf do not count.
TEST_F(OrganisationConfigTest, DropInsWinKeyByKeyInNameOrder) {
  main_file(
      "[endpoints]\ngateway = main.example:1\nbridge = https://main.example\n"
      "[policy]\nsign-in = browser\n");
  // Written before 10-site.conf, so the order of creation differs from the order of names. The
  // gateway stands in three files, and the last name in byte order must win. The ";" at the end of
  // the digest list must not add an empty third item.
  drop_in("20-rotation.conf",
          "[endpoints]\ntrusted-cert = " + kOld + ";" + kNew + ";\ngateway = twenty.example:2\n");
  drop_in("10-site.conf", "[endpoints]\ngateway = ten.example:3\nissuer = https://ten.example\n");
  // This name and the next sort after 20-rotation.conf, so if either counted, its gateway would
  // replace twenty.example:2 and the check below would fail.
  drop_in("30-later.conf~", "[endpoints]\ngateway = backup.example:4\n");
  drop_in("40-old.conf.dpkg-old", "[endpoints]\ngateway = old.example:5\n");
  // The name ends in .conf, but it is a folder. It is passed over without a problem, unlike a
  // folder in the place of the main file, which is reported as unreadable.
  std::filesystem::create_directories(dir_ / "corvex.conf.d" / "50-folder.conf");

  std::vector<Problem> problems;
  std::vector<std::filesystem::path> files;
  // Asks for the list of files on its own, ahead of the full read, and keeps just the paths. The
  // same list is compared with config.files further down, so both ways in have to agree on the
  // files and their order.
  for (const OpenedFile& file : config_files(dir_.path(), problems)) files.push_back(file.path);
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{dir_ / "corvex.conf",
                                                       dir_ / "corvex.conf.d/10-site.conf",
                                                       dir_ / "corvex.conf.d/20-rotation.conf"}));
  EXPECT_TRUE(problems.empty());
  const OrganisationConfig config = read();
  EXPECT_EQ(texts(config), std::vector<std::string>{});
  // The gateway goes from main.example:1 to ten.example:3 to twenty.example:2 as the files apply.
  // The issuer stands only in 10-site.conf and the bridge only in the main file, and both survive
  // the later files, which do not name them.
  EXPECT_EQ(config.endpoints.gateway, "twenty.example:2");
  EXPECT_EQ(config.endpoints.issuer, "https://ten.example");
  EXPECT_EQ(config.endpoints.bridge, "https://main.example");
  EXPECT_EQ(config.endpoints.trusted_certs, (std::vector<std::string>{kOld, kNew}));
  EXPECT_EQ(config.policy.sign_in, SignIn::kBrowser);

  // Each value in force names the file it came from; the files read are
  // listed in their order.
  EXPECT_EQ(config.files, files);
  const std::pair<const char*, std::filesystem::path> origins[] = {
      {"gateway", dir_ / "corvex.conf.d/20-rotation.conf"},
      {"trusted-cert", dir_ / "corvex.conf.d/20-rotation.conf"},
      {"issuer", dir_ / "corvex.conf.d/10-site.conf"},
      {"bridge", dir_ / "corvex.conf"},
  };
  for (const auto& [key, file] : origins) {
    SCOPED_TRACE(key);
    // origin() returns a pointer that is null when no file set the key, as the two checks at the
    // end show. The ASSERT stops the test before the next line would dereference a null pointer.
    ASSERT_NE(config.origin("endpoints", key), nullptr);
    EXPECT_EQ(*config.origin("endpoints", key), file);
  }
  ASSERT_NE(config.origin("policy", "sign-in"), nullptr);
  EXPECT_EQ(*config.origin("policy", "sign-in"), dir_ / "corvex.conf");
  EXPECT_EQ(config.origin("endpoints", "scope"), nullptr);
  EXPECT_EQ(config.origin("policy", "updates"), nullptr);
}

// Drop-ins apply without a main file too.
TEST_F(OrganisationConfigTest, DropInsWithoutMainFile) {
  drop_in("rotation.conf", "[endpoints]\ntrusted-cert = " + kNew + "\n");
  EXPECT_EQ(read().endpoints.trusted_certs, std::vector<std::string>{kNew});
}

// Every value that cannot be used is said with the file, the group and the
// key, and ignored: an earlier file's value stays and the rest applies.
TEST_F(OrganisationConfigTest, UnusableValuesAreLoggedAndIgnored) {
  // These four values are the ones in force before the bad drop-in is read. Each case below must
  // leave them as they are, whichever key it spoils.
  main_file("[endpoints]\ntrusted-cert = " + kOld +
            "\ngateway = main.example:1\n"
            "[policy]\nautomatic = true\nsign-in = window\n");
  // The line field holds a whole fragment with its own group heading, because the cases spoil
  // different groups. An empty key means that the problem concerns the group as a whole.
  struct Case {
    std::string line;
    std::string problem;
    std::string group;  // where the problem lies
    std::string key;
  };
  const std::string not_digests = "[endpoints] trusted-cert 不是 64 位十六进制摘要";
  // The digest cases cover a value of 63 digits, capitals, an empty item between two separators,
  // and no value at all. In C++ "\\n" puts a backslash and an n into the file, which the key file
  // format decodes as a line break. The byte \xff is not valid UTF-8, so reading the value itself
  // fails and the text ends with a reason that is not compared.
  const Case cases[] = {
      {"[endpoints]\ntrusted-cert = " + kNew.substr(1), not_digests, "endpoints", "trusted-cert"},
      {"[endpoints]\ntrusted-cert = " + std::string(64, 'A'), not_digests, "endpoints",
       "trusted-cert"},
      {"[endpoints]\ntrusted-cert = " + kNew + ";;" + kOld, not_digests, "endpoints",
       "trusted-cert"},
      {"[endpoints]\ntrusted-cert = " + kNew + ",;" + kOld, not_digests, "endpoints",
       "trusted-cert"},
      {"[endpoints]\ntrusted-cert = " + kNew + "\\n" + kOld, not_digests, "endpoints",
       "trusted-cert"},
      {"[endpoints]\ntrusted-cert =", not_digests, "endpoints", "trusted-cert"},
      {"[endpoints]\ntrusted-cert = \xff", "[endpoints] trusted-cert 无法读取: ", "endpoints",
       "trusted-cert"},
      {"[endpoints]\ngateway =", "[endpoints] gateway 为空", "endpoints", "gateway"},
      {"[endpoints]\ngateway = a\\nhost = evil", "[endpoints] gateway 含有控制字符", "endpoints",
       "gateway"},
      {"[policy]\nautomatic = yes", "[policy] automatic 不是 true 或 false", "policy", "automatic"},
      {"[policy]\nautomatic-locked = 1", "[policy] automatic-locked 不是 true 或 false", "policy",
       "automatic-locked"},
      {"[policy]\nsign-in = Browser", "[policy] sign-in 不是 window 或 browser", "policy",
       "sign-in"},
      {"[policy]\nupdate = false", "[policy] update 不是已知的设置,已忽略", "policy", "update"},
      {"[policy]\ncaptive-portal = on", "[policy] captive-portal 不是 assist 或 off", "policy",
       "captive-portal"},
      // A portal reads only plain http; an https probe would fail at the
      // portal's certificate and say nothing.
      {"[network]\nportal-probe = https://probe.example/204",
       "[network] portal-probe 不是 http:// 网址", "network", "portal-probe"},
      {"[network]\nportal-probe = probe.example/204", "[network] portal-probe 不是 http:// 网址",
       "network", "portal-probe"},
      {"[network]\nportal-probe = http:///204", "[network] portal-probe 不是 http:// 网址",
       "network", "portal-probe"},
      {"[network]\nprobe = http://probe.example/", "[network] probe 不是已知的设置,已忽略",
       "network", "probe"},
      {"[endpoints]\ngateway[zh_CN] = x.example",
       "[endpoints] gateway[zh_CN] 不是已知的设置,已忽略", "endpoints", "gateway[zh_CN]"},
      {"[Policy]\nupdates = false", "[Policy] 不是已知的组,整组已忽略", "Policy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The same drop-in is rewritten for each case, with a good [policy] group after the bad
    // fragment. Where the fragment is itself in [policy], the heading stands twice and both parts
    // count as one group. The misspelt [Policy] stays a group of its own and is ignored.
    drop_in("50-bad.conf", c.line + "\n[policy]\nupdates = false\n");
    const OrganisationConfig config = read();
    ASSERT_EQ(config.problems.size(), 1u);
    const Problem& p = config.problems[0];
    EXPECT_TRUE(
        p.text.starts_with("配置文件 " + path("corvex.conf.d/50-bad.conf") + ": " + c.problem))
        << p.text;
    // Only the case with the invalid byte expects a text ending in ": ", with a variable reason
    // after it. For the others the end must match too, so that nothing is added behind the
    // expected text.
    if (!c.problem.ends_with(": ")) {
      EXPECT_TRUE(p.text.ends_with(c.problem)) << p.text;
    }
    // Unknown keys and unknown groups are of this kind as well, not just values that cannot be
    // used. The kind that marks a whole file as unreadable is kept apart from it.
    EXPECT_EQ(p.kind, Problem::Kind::kValue);
    EXPECT_EQ(p.group, c.group);
    EXPECT_EQ(p.key, c.key);
    EXPECT_EQ(config.endpoints.trusted_certs, std::vector<std::string>{kOld});
    EXPECT_EQ(config.endpoints.gateway, "main.example:1");
    EXPECT_EQ(config.policy.automatic, true);
    EXPECT_FALSE(config.policy.automatic_locked);
    EXPECT_EQ(config.policy.sign_in, SignIn::kWindow);
    // The rest of the same file still applies.
    EXPECT_EQ(config.policy.updates, UpdatePolicy::kManaged);
    // An ignored value leaves its key's origin with the file whose value
    // is still in force.
    if (c.group == "endpoints" && (c.key == "gateway" || c.key == "trusted-cert")) {
      ASSERT_NE(config.origin(c.group, c.key), nullptr);
      EXPECT_EQ(*config.origin(c.group, c.key), dir_ / "corvex.conf");
    } else if (!c.key.empty()) {
      // The key is either set by the main file, such as automatic and sign-in, or by no file at
      // all, such as captive-portal. A null origin passes the check, and the message that
      // dereferences it is built only when the check fails, so it cannot meet a null pointer.
      const auto* origin = config.origin(c.group, c.key);
      EXPECT_TRUE(origin == nullptr || *origin == dir_ / "corvex.conf")
          << "an ignored value is no origin: " << *origin;
    }
  }
}

// A file that is not a key file at all is ignored whole, with its name and
// GLib's reason; the other files still apply.
TEST_F(OrganisationConfigTest, UnreadableFileIsLoggedAndSkipped) {
  // A key ahead of any group heading breaks the key file format, so the parser rejects the text as
  // a whole and not just this one line.
  main_file("gateway = no-group.example\n");
  drop_in("10-good.conf", "[endpoints]\ngateway = good.example:1\n");
  const OrganisationConfig config = read();
  ASSERT_EQ(config.problems.size(), 1u);
  EXPECT_TRUE(config.problems[0].text.starts_with("配置文件 " + path("corvex.conf") +
                                                  ": 无法读取,整个文件已忽略: "))
      << config.problems[0].text;
  EXPECT_EQ(config.problems[0].kind, Problem::Kind::kUnreadable);
  EXPECT_EQ(config.endpoints.gateway, "good.example:1");
}

// Root acts on these files, so only what root alone controls counts: a
// file or folder of another user, one that group or others may write, and
// every link (even to a file of root's) are skipped, each with a problem;
// the rest still applies. "," separates digests as well as ";", and a file
// that does not parse is said as unreadable, which the helper turns into a
// refusal of every connect.
TEST(OrganisationConfigFiles, OnlyWhatRootAloneControlsCounts) {
  // Any uid other than 0 would do, but the number also appears in the expected texts ("uid 1000"),
  // so both have to change together. Giving a file to another user needs root.
  const uid_t kUser = 1000;
  using Kind = Problem::Kind;
  const std::string pins = "[endpoints]\ntrusted-cert = " + kNew + "\n";
  struct Case {
    const char* what;
    // Runs once the main file and an empty drop-in folder exist. It may therefore fill the folder,
    // give it away, or put a link in its place.
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& drop_ins)>
        prepare;
    std::string problem;  // after the path; empty: none
    Kind kind;
    std::vector<std::string> pins;  // what applies
  };
  // The ASSERT inside this helper and the next leaves only the helper itself. A failed chown or
  // chmod marks the test as failed, but the case goes on to its checks.
  const auto own = [](const std::filesystem::path& p, uid_t uid) {
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
  };
  const auto mode = [](const std::filesystem::path& p, mode_t m) {
    ASSERT_EQ(::chmod(p.c_str(), m), 0) << p;
  };
  // Kind{} fills the place where no problem is expected; it is not compared. Wherever a problem is
  // expected, kOld from the main file must still apply, which shows that skipping a drop-in does
  // not discard what was read before it.
  const Case cases[] = {
      {"a good drop-in",
       [&](auto&, auto& d) { write_file(d / "50-x.conf", pins); },
       "",
       Kind{},
       {kNew}},
      {"a comma list",
       [&](auto&, auto& d) {
         // One separator at the end is allowed and the space after the comma is trimmed, so this
         // gives two digests. Two separators in a row leave an empty item, which the test above
         // shows to be refused.
         write_file(d / "50-x.conf", "[endpoints]\ntrusted-cert = " + kNew + ", " + kOld + ",\n");
       },
       "",
       Kind{},
       {kNew, kOld}},
      {"a list with Unicode spaces around its items",
       [&](auto&, auto& d) {
         // U+3000 and U+00A0 are spaces outside ASCII, as they may come along with pasted text.
         // They are trimmed from the items just like the tab.
         write_file(d / "50-x.conf",
                    "[endpoints]\ntrusted-cert = " + kNew + "\u3000;\u00a0" + kOld + "\t\u00a0\n");
       },
       "",
       Kind{},
       {kNew, kOld}},
      {"a value with a line break",
       [&](auto&, auto& d) {
         // The escaped line break stands at the very end, where a space or tab would be trimmed.
         // It makes the value unusable all the same.
         write_file(d / "50-x.conf", "[endpoints]\ntrusted-cert = " + kNew + "\\n\n");
       },
       "/50-x.conf: [endpoints] trusted-cert 不是 64 位十六进制摘要",
       Kind::kValue,
       {kOld}},
      {"a line that does not parse",
       [&](auto&, auto& d) { write_file(d / "50-x.conf", pins + "trusted-cert " + kNew + "\n"); },
       "/50-x.conf: 无法读取,整个文件已忽略: ",
       Kind::kUnreadable,
       {kOld}},
      {"a group-writable drop-in",
       [&](auto&, auto& d) {
         write_file(d / "50-x.conf", pins);
         mode(d / "50-x.conf", 0664);
       },
       "/50-x.conf: 组或其他用户可写,已跳过",
       Kind::kUntrusted,
       {kOld}},
      {"a drop-in others may write",
       [&](auto&, auto& d) {
         write_file(d / "50-x.conf", pins);
         // Mode 0602 lets others write but not the group, so this case fails if the reader looks
         // at the group's bit alone.
         mode(d / "50-x.conf", 0602);
       },
       "/50-x.conf: 组或其他用户可写,已跳过",
       Kind::kUntrusted,
       {kOld}},
      {"a drop-in of another user",
       [&](auto&, auto& d) {
         write_file(d / "50-x.conf", pins);
         own(d / "50-x.conf", kUser);
       },
       "/50-x.conf: 不属于 root(属主 uid 1000),已跳过",
       Kind::kUntrusted,
       {kOld}},
      {"a link to a user's file",
       [&](auto& dir, auto& d) {
         write_file(dir / "user.txt", pins);
         own(dir / "user.txt", kUser);
         std::filesystem::create_symlink(dir / "user.txt", d / "50-x.conf");
       },
       "/50-x.conf: 是符号链接,已跳过",
       Kind::kUntrusted,
       {kOld}},
      {"a link to a file of root's",
       [&](auto& dir, auto& d) {
         // The target belongs to root and has good contents, so the link itself is the only reason
         // to refuse it. The text is the same as for a link to a user's file.
         write_file(dir / "root.txt", pins);
         std::filesystem::create_symlink(dir / "root.txt", d / "50-x.conf");
       },
       "/50-x.conf: 是符号链接,已跳过",
       Kind::kUntrusted,
       {kOld}},
      {"a drop-in folder of another user",
       [&](auto&, auto& d) {
         write_file(d / "50-x.conf", pins);
         // The file inside is acceptable by itself. The folder's owner could replace it at any
         // time, so the whole folder is skipped and the problem names the folder, not the file.
         own(d, kUser);
       },
       ": 不属于 root(属主 uid 1000),已跳过",
       Kind::kUntrusted,
       {kOld}},
      {"a group-writable drop-in folder",
       [&](auto&, auto& d) {
         write_file(d / "50-x.conf", pins);
         mode(d, 0775);
       },
       ": 组或其他用户可写,已跳过",
       Kind::kUntrusted,
       {kOld}},
      {"a drop-in folder that is a link",
       [&](auto& dir, auto& d) {
         // Moves the real folder away and puts a link under its name, so that only the last step
         // of the path differs from a good setup.
         std::filesystem::rename(d, dir / "elsewhere");
         write_file(dir / "elsewhere" / "50-x.conf", pins);
         std::filesystem::create_directory_symlink(dir / "elsewhere", d);
       },
       ": 是符号链接,已跳过",
       Kind::kUntrusted,
       {kOld}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, because the cases change owners, modes and links that would
    // otherwise carry over into the next one.
    test::TempDir dir;
    const auto drop_ins = dir / "corvex.conf.d";
    write_file(dir / "corvex.conf", "[endpoints]\ntrusted-cert = " + kOld + "\n");
    std::filesystem::create_directory(drop_ins);
    c.prepare(dir.path(), drop_ins);
    const OrganisationConfig config = read_organisation_config(dir.path());
    EXPECT_EQ(config.endpoints.trusted_certs, c.pins);
    if (c.problem.empty()) {
      EXPECT_EQ(texts(config), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(config.problems.size(), 1u);
    const Problem& p = config.problems[0];
    // A problem that begins with ":" follows the drop-in folder's own path, and one that begins
    // with "/" goes on to a file inside it. For example, ": 是符号链接,已跳过" is expected after "配置文件夹 "
    // and the folder's path.
    const std::string head = c.problem.starts_with(":") ? "配置文件夹 " : "配置文件 ";
    EXPECT_TRUE(p.text.starts_with(head + drop_ins.string() + c.problem)) << p.text;
    EXPECT_EQ(p.kind, c.kind);
  }
}

// The same checks hold for the folder itself and for the main file.
TEST(OrganisationConfigFiles, TheFolderAndTheMainFileAreCheckedToo) {
  const std::string pins = "[endpoints]\ntrusted-cert = " + kOld + "\n";
  {
    test::TempDir dir;
    write_file(dir / "corvex.conf", pins);
    // The main file is good, but anyone who may write the folder could swap it. Nothing in the
    // folder is read, and the one problem names the folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const OrganisationConfig config = read_organisation_config(dir.path());
    EXPECT_FALSE(config.endpoints.trusted_certs);
    EXPECT_EQ(texts(config), std::vector<std::string>{"配置文件夹 " + dir.path().string() +
                                                      ": 组或其他用户可写,已跳过"});
  }
  {
    test::TempDir dir;
    write_file(dir / "user.conf", pins);
    ASSERT_EQ(::chown((dir / "user.conf").c_str(), 1000, 1000), 0);
    // The target belongs to another user as well, yet the single problem is about the link: it is
    // refused as a link, and its target's owner is not reported.
    std::filesystem::create_symlink(dir / "user.conf", dir / "corvex.conf");
    const OrganisationConfig config = read_organisation_config(dir.path());
    EXPECT_FALSE(config.endpoints.trusted_certs);
    EXPECT_EQ(texts(config), std::vector<std::string>{"配置文件 " + (dir / "corvex.conf").string() +
                                                      ": 是符号链接,已跳过"});
  }
  {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "corvex.conf");
    const OrganisationConfig config = read_organisation_config(dir.path());
    ASSERT_EQ(config.problems.size(), 1u);
    // A folder in the main file's place cannot be read as a file, so it is kUnreadable and not
    // kUntrusted: its owner and mode are not what is wrong.
    EXPECT_EQ(config.problems[0].kind, Problem::Kind::kUnreadable);
  }
}

// A program that reads the files at every connect says each problem once
// per version of its file: again after the file changed, not when another
// file did, and once more after the file went back to a known bad state.
TEST_F(OrganisationConfigTest, ProblemsAreSaidOncePerVersionOfTheirFile) {
  const std::string bad = "[endpoints]\ntrusted-cert = " + kNew.substr(1) + "\n";
  drop_in("10-bad.conf", bad);
  drop_in("20-other.conf", "[policy]\nautomatic = maybe\n");
  const std::string bad_text = "配置文件 " + path("corvex.conf.d/10-bad.conf") +
                               ": [endpoints] trusted-cert 不是 64 位十六进制摘要";
  const std::string other_text =
      "配置文件 " + path("corvex.conf.d/20-other.conf") + ": [policy] automatic 不是 true 或 false";
  // Keeps its state from one call to the next, so the order of the steps below matters. Each step
  // reads the files anew and expects only what that step changed.
  ProblemMemory memory;
  EXPECT_EQ(memory.fresh(read().problems), (std::vector<std::string>{bad_text, other_text}));
  EXPECT_EQ(memory.fresh(read().problems), std::vector<std::string>{});
  EXPECT_EQ(memory.fresh(read().problems), std::vector<std::string>{});

  // The problem's text does not quote the value, so "maybe" and "perhaps" give the same words. It
  // is said again because the file changed, which shows that the text alone does not decide. The
  // untouched 10-bad.conf stays silent.
  drop_in("20-other.conf", "[policy]\nautomatic = perhaps\n");
  EXPECT_EQ(memory.fresh(read().problems), std::vector<std::string>{other_text});

  drop_in("10-bad.conf", "[endpoints]\ntrusted-cert = " + kNew + "\n");
  EXPECT_EQ(memory.fresh(read().problems), std::vector<std::string>{});
  // Puts back exactly the contents that were already reported at the start. The problem is said
  // again because the good version in between replaced what the memory held for this file.
  drop_in("10-bad.conf", bad);
  EXPECT_EQ(memory.fresh(read().problems), std::vector<std::string>{bad_text});
  EXPECT_EQ(memory.fresh(read().problems), std::vector<std::string>{});
}

// The trusted network needs both keys usable, wherever they come from; half
// of it is none and is said once (a problem of its own, beside the
// unusable key's). "," as well as ";" separates the digests.
TEST_F(OrganisationConfigTest, TrustedNetworkNeedsBothKeys) {
  // Names the folder and no single file, since the two keys may come from different files and
  // neither file alone is at fault.
  const std::string half =
      "配置文件夹 " + dir_.path().string() +
      ": [trusted-network] 需要 beacon 与 beacon-cert 都可用,未启用公司网络识别";
  struct Case {
    std::string main;
    std::string drop_in;
    std::optional<std::string> beacon;  // nullopt: no trusted network
    std::vector<std::string> problems;
  };
  const std::string group = "[trusted-network]\n";
  const std::string bad_beacon =
      "配置文件 " + path("corvex.conf") + ": [trusted-network] beacon 不是 主机:端口";
  // An unusable beacon has no port, port 0, a port above 65535, a scheme in front or a path
  // behind. Each gives its own problem first and then the note on the half. In the last case the
  // group holds just a misspelt key, and that is enough for the note; with no such group in any
  // file, nothing is said.
  const Case cases[] = {
      {group + "beacon = beacon.corp.example:8443\nbeacon-cert = " + kOld + "," + kNew,
       "",
       "beacon.corp.example:8443",
       {}},
      // The two keys from two files.
      {group + "beacon = 10.1.2.3:443", group + "beacon-cert = " + kNew, "10.1.2.3:443", {}},
      {group + "beacon = beacon.corp.example:443", "", std::nullopt, {half}},
      {group + "beacon-cert = " + kNew, "", std::nullopt, {half}},
      {group + "beacon = beacon.corp.example\nbeacon-cert = " + kNew,
       "",
       std::nullopt,
       {bad_beacon, half}},
      {group + "beacon = beacon.corp.example:0\nbeacon-cert = " + kNew,
       "",
       std::nullopt,
       {bad_beacon, half}},
      {group + "beacon = beacon.corp.example:99999\nbeacon-cert = " + kNew,
       "",
       std::nullopt,
       {bad_beacon, half}},
      {group + "beacon = https://beacon.corp.example:443\nbeacon-cert = " + kNew,
       "",
       std::nullopt,
       {bad_beacon, half}},
      {group + "beacon = beacon.corp.example:443/x\nbeacon-cert = " + kNew,
       "",
       std::nullopt,
       {bad_beacon, half}},
      {group + "beacon = b.example:443\nbeacon-cert = " + kNew.substr(2),
       "",
       std::nullopt,
       {"配置文件 " + path("corvex.conf") +
            ": [trusted-network] beacon-cert 不是 64 位十六进制摘要",
        half}},
      {group + "beacon-certs = " + kNew,
       "",
       std::nullopt,
       {"配置文件 " + path("corvex.conf") +
            ": [trusted-network] beacon-certs 不是已知的设置,已忽略",
        half}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main + " | " + c.drop_in);
    main_file(c.main + "\n");
    // Removes the drop-in left by the case before. Otherwise the beacon-cert of the second case
    // would complete the third, which expects a beacon alone to be no trusted network.
    std::filesystem::remove_all(dir_ / "corvex.conf.d");
    if (!c.drop_in.empty()) drop_in("50-cert.conf", c.drop_in + "\n");
    const OrganisationConfig config = read();
    EXPECT_EQ(texts(config), c.problems);
    // A beacon that is valid by itself must also be gone when its certificate is unusable. The
    // digests are treated the same way below, so later code cannot pick up one half.
    EXPECT_EQ(config.trusted_network.beacon, c.beacon);
    EXPECT_EQ(config.trusted_network.usable(), c.beacon.has_value());
    if (c.beacon) {
      EXPECT_TRUE(config.trusted_network.beacon_certs);
    } else {
      EXPECT_FALSE(config.trusted_network.beacon_certs);
    }
  }
  main_file("[trusted-network]\nbeacon = beacon.corp.example:8443\nbeacon-cert = " + kOld + ";" +
            kNew + ";\n");
  EXPECT_EQ(read().trusted_network.beacon_certs, (std::vector<std::string>{kOld, kNew}));

  // Said once per change of the files, like every other problem.
  main_file("[trusted-network]\nbeacon = beacon.corp.example:443\n");
  ProblemMemory memory;
  EXPECT_EQ(memory.fresh(read().problems), std::vector<std::string>{half});
  EXPECT_EQ(memory.fresh(read().problems), std::vector<std::string>{});
  // This file has nothing to do with the trusted network, yet the note is said again. It belongs
  // to the folder's files taken together, so any change among them makes it new, unlike a problem
  // that belongs to one file.
  drop_in("60-more.conf", "[policy]\nautomatic = true\n");
  EXPECT_EQ(memory.fresh(read().problems), std::vector<std::string>{half});
}

// The conffile the package ships and the man page name the keys the
// reader knows: every key of the conffile, uncommented, is read without a
// problem, and the man page's groups list exactly the conffile's keys.
TEST_F(OrganisationConfigTest, ConffileAndManPageNameTheReadersKeys) {
  // Comes from the build folder, so the package's conffile has to be built before this test runs.
  // The man page further down is read from the source folder.
  const std::string shipped =
      test::read_file(std::string(CORVEX_BINARY_DIR) + "/packaging/corvex.conf");
  std::string uncommented;
  std::map<std::string, std::set<std::string>> conffile_keys;
  std::string group;
  std::istringstream lines(shipped);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) {
      group = line.substr(1, line.find(']') - 1);
      uncommented += line + "\n";
    } else if (line.starts_with("#") && line.find(" = ") != std::string::npos &&
               line.find(' ') == line.find(" = ")) {
      // The condition wants the first space of the line to be the one before the equals sign,
      // which passes over prose such as "# a = b". For "#gateway = x" that space is at 8, so seven
      // characters from position 1 give "gateway".
      conffile_keys[group].insert(line.substr(1, line.find(' ') - 1));
      uncommented += line.substr(1) + "\n";
    }
  }
  // Stops here if the loop found no keys, for instance after a change of the conffile's layout. An
  // empty text would pass the next check for problems without showing anything.
  ASSERT_TRUE(conffile_keys["trusted-network"].contains("beacon-cert"));
  main_file(uncommented);
  EXPECT_EQ(texts(read()), std::vector<std::string>{});
  // Holds only if the example values for beacon and beacon-cert can both be used, so the shipped
  // examples have to stay valid and not be mere placeholders.
  EXPECT_TRUE(read().trusted_network.usable());

  // The man page: ".SH [group]", then ".TP" and ".B key" for each key.
  const std::string man =
      test::read_file(std::string(CORVEX_SOURCE_DIR) + "/packaging/corvex.conf.5");
  std::map<std::string, std::set<std::string>> man_keys;
  std::istringstream man_lines(man);
  std::string section;
  bool term = false;
  for (std::string line; std::getline(man_lines, line);) {
    if (line.starts_with(".SH ")) {
      // Takes the name between the brackets: in ".SH [policy]" the closing one is at 11, so six
      // characters from position 5 give "policy". Any other heading empties the section, so the
      // terms below it are not taken for keys.
      section = line.starts_with(".SH [") ? line.substr(5, line.find(']') - 5) : "";
    } else if (!section.empty() && term && line.starts_with(".B ")) {
      man_keys[section].insert(line.substr(3));
    }
    // Set last, so that the next line sees whether this one was ".TP". A ".B" elsewhere in the
    // running text is thereby not counted as a key.
    term = line == ".TP";
  }
  EXPECT_EQ(man_keys, conffile_keys);

  // And both are the reader's own table.
  std::map<std::string, std::set<std::string>> table_keys;
  for (const SettingName& s : known_settings()) {
    table_keys[std::string(s.group)].insert(std::string(s.key));
  }
  EXPECT_EQ(table_keys, conffile_keys);
}

// Each row of the table is read under its own group and key: an empty value
// is a problem of that key alone, and none is in force from the file.
TEST_F(OrganisationConfigTest, EverySettingIsReadUnderItsOwnName) {
  const auto settings = known_settings();
  // Adding or removing a setting means changing this number, together with the conffile and the
  // man page that the test above compares with the same table.
  ASSERT_EQ(settings.size(), 17u);
  for (const SettingName& s : settings) {
    SCOPED_TRACE(std::string(s.group) + " " + std::string(s.key));
    // An empty value is unusable for every setting, whatever its type, so one form of file serves
    // the whole table. For beacon it gives the key's own problem first and then the note on the
    // group, which has no key.
    main_file("[" + std::string(s.group) + "]\n" + std::string(s.key) + " =\n");
    const OrganisationConfig config = read();
    ASSERT_FALSE(config.problems.empty());
    EXPECT_EQ(config.problems[0].group, s.group);
    EXPECT_EQ(config.problems[0].key, s.key);
    // Beyond it only the group's own note (half a trusted network is none).
    for (std::size_t i = 1; i < config.problems.size(); ++i) {
      EXPECT_EQ(config.problems[i].group, s.group);
      EXPECT_EQ(config.problems[i].key, "");
    }
    EXPECT_EQ(config.origin(s.group, s.key), nullptr);
  }
}

// The host keeps its brackets and the port stays text. In "[2001:db8::1]:10443" the address has
// colons of its own, so a split at the first one would cut it after "[2001". Without any colon the
// whole text is the host and the port becomes "443".
TEST(SplitGatewayShared, SplitsAtTheLastColon) {
  EXPECT_EQ(split_gateway("vpn.example.org:2382"),
            (std::pair<std::string, std::string>{"vpn.example.org", "2382"}));
  EXPECT_EQ(split_gateway("vpn.example.org"),
            (std::pair<std::string, std::string>{"vpn.example.org", "443"}));
  EXPECT_EQ(split_gateway("[2001:db8::1]:10443"),
            (std::pair<std::string, std::string>{"[2001:db8::1]", "10443"}));
}

}  // namespace
}  // namespace corvex::config
