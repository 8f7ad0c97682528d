// The command line's options: the commands it takes and all it refuses.
#include "client/app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex {
namespace {

// Compares all four parsed values for refused rows too: a flag that was read is still reported
// when the command is not accepted, so "--json" alone expects kInvalid with json set.
TEST(CommandLineOptions, ParseTheCommandsAndRefuseEverythingElse) {
  using Command = CommandLine::Command;
  struct Case {
    std::vector<std::string> arguments;
    Command command;
    bool json = false;
    std::string file;
    // Stands last because the rows initialise by position and most leave it out; a field inserted
    // before it would shift their values.
    bool wait = false;
  };
  // Pairs such as "--status" and "--json" appear in both orders because the result must not depend
  // on the order.
  const Case cases[] = {
      {{}, Command::kShow, false, ""},
      // Only no arguments at all start the tray.
      {{"--ignored", "argument"}, Command::kInvalid, false, ""},
      {{"-s"}, Command::kInvalid, false, ""},
      {{"status"}, Command::kInvalid, false, ""},
      {{"--status", "extra"}, Command::kInvalid, false, ""},
      {{"--version"}, Command::kVersion, false, ""},
      {{"--connect", "--wait"}, Command::kConnect, false, "", true},
      {{"--wait", "--connect"}, Command::kConnect, false, "", true},
      {{"--wait"}, Command::kInvalid, false, "", true},
      {{"--status", "--wait"}, Command::kInvalid, false, "", true},
      {{"--version", "--help"}, Command::kInvalid, false, ""},
      {{"--status"}, Command::kStatus, false, ""},
      {{"--status", "--json"}, Command::kStatus, true, ""},
      {{"--json", "--status"}, Command::kStatus, true, ""},
      {{"--connect"}, Command::kConnect, false, ""},
      {{"--disconnect"}, Command::kDisconnect, false, ""},
      {{"--diagnostics", "out.txt"}, Command::kDiagnostics, false, "out.txt"},
      {{"--diagnostics=/tmp/d.txt"}, Command::kDiagnostics, false, "/tmp/d.txt"},
      {{"--help"}, Command::kHelp, false, ""},
      {{"--diagnostics"}, Command::kInvalid, false, ""},
      {{"--connect", "--disconnect"}, Command::kInvalid, false, ""},
      {{"--json"}, Command::kInvalid, true, ""},
      {{"--connect", "--json"}, Command::kInvalid, true, ""},
  };
  for (const Case& c : cases) {
    const auto parsed = CommandLine::parse(c.arguments);
    std::string shown;
    // Joins the arguments for the failure message, as in "--status --json ". The row without
    // arguments shows up there as empty text.
    for (const auto& argument : c.arguments) shown += argument + " ";
    EXPECT_EQ(parsed.command, c.command) << shown;
    EXPECT_EQ(parsed.json, c.json) << shown;
    EXPECT_EQ(parsed.file, c.file) << shown;
    EXPECT_EQ(parsed.wait, c.wait) << shown;
    // Pins only that a refusal gives some reason, not its wording; the accepted rows check nothing
    // about `error`.
    if (c.command == Command::kInvalid) {
      EXPECT_FALSE(parsed.error.empty()) << shown;
    }
  }
}

}  // namespace
}  // namespace corvex
