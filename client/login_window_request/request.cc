#include "client/login_window_request/request.h"

#include <nlohmann/json.hpp>

namespace corvex::login_window {

std::string encode(const Request& request) {
  const nlohmann::json json = {
      {"url", request.url},
      {"title", request.title},
      {"width", request.width},
      {"height", request.height},
  };
  // dump() escapes control characters, so a line feed in a value cannot end
  // the line early; invalid UTF-8 is replaced rather than thrown about.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<Request> decode(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return Error{"请求不是 JSON 对象"};
  Request request;
  try {
    request.url = json.at("url").get<std::string>();
    request.title = json.at("title").get<std::string>();
    request.width = json.at("width").get<int>();
    request.height = json.at("height").get<int>();
  } catch (const nlohmann::json::exception&) {
    return Error{"请求缺少 url、title、width 或 height"};
  }
  if (request.width <= 0 || request.height <= 0) return Error{"窗口大小无效"};
  return request;
}

}  // namespace corvex::login_window
