/*
 * Carries the result of an update check from one process to another as a single line of JSON.
 * encode_check_result produces the line; check_in_program starts the other program, reads one line
 * from its output, waits for it, and passes the line to decode_check_result only after a normal
 * exit with status 0. A failed start, wait, exit or read comes back as CheckFailed with its own
 * text.
 */
#include "client/update/check_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "client/common/command_process.h"

namespace corvex {
namespace {

constexpr std::size_t kMaxAnswer = 64 * 1024;

}  // namespace

std::string encode_check_result(const UpdateCheckResult& result) {
  nlohmann::json json;
  if (std::holds_alternative<UpToDate>(result)) {
    json = {{"result", "up-to-date"}};
  } else if (const auto* available = std::get_if<UpdateAvailable>(&result)) {
    json = {{"result", "available"},
            {"version", available->info.version},
            {"package_url", available->info.package_url}};
  } else {
    json = {{"result", "failed"}, {"message", std::get<CheckFailed>(result).message}};
  }
  // The replace handler matters because dump() otherwise throws on a string that is not valid
  // UTF-8. Line feeds inside a message come out escaped, so the one added here is the only one.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

UpdateCheckResult decode_check_result(std::string_view line) {
  // With exceptions off, bad JSON gives a discarded value, on which at() throws below. Malformed
  // text, a missing field and a wrong type thus reach the same final return.
  const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
  try {
    const std::string result = json.at("result").get<std::string>();
    if (result == "up-to-date") return UpToDate{};
    if (result == "available") {
      return UpdateAvailable{
          {json.at("version").get<std::string>(), json.at("package_url").get<std::string>()}};
    }
    if (result == "failed") return CheckFailed{json.at("message").get<std::string>()};
  } catch (const nlohmann::json::exception&) {
    // below
  }
  return CheckFailed{"更新检查程序的回答无法识别"};
}

UpdateCheckResult check_in_program(const std::filesystem::path& program) {
  auto started = CommandProcess::start({program.string()}, CommandProcess::Output::kPipe);
  if (!started)
    return CheckFailed{"无法启动更新检查程序 " + program.string() + ": " + started.error()};
  const UniqueFd output = started->take_stdout();
  // It says nothing on standard error; should it ever, the write fails
  // rather than block it.
  (void)started->take_stderr();
  std::string answer;
  LineReader reader(output.get(), 4096, kMaxAnswer);
  const LineReader::Status read = reader.read_line(answer);
  const auto status = started->wait();
  if (!status) return CheckFailed{"更新检查程序无法等待: " + status.error()};
  // The exit is judged before the read, so a crashed program is reported as crashed, not as
  // silent.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return CheckFailed{WIFSIGNALED(*status)
                           ? "更新检查程序意外结束(信号 " + std::to_string(WTERMSIG(*status)) + ")"
                           : "更新检查程序意外结束(退出码 " + std::to_string(WEXITSTATUS(*status)) +
                                 ")"};
  }
  if (read != LineReader::Status::kLine) return CheckFailed{"更新检查程序没有回答"};
  return decode_check_result(answer);
}

}  // namespace corvex
