#include <cstdint>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error_detail.hpp"
#include "platform/elevation/client.hpp"

// The reading of a result file, apart so the fuzz target needs nothing else.
namespace varo::elevation::client {

namespace {

// The reader refuses a member given twice, as the helper's reader does.
Status no_repeats(const std::string& text) {
  Status verdict;
  std::vector<std::unordered_set<std::string>> open;  // the keys of each object being read
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) open.emplace_back();
    else if (ev == E::object_end && !open.empty()) open.pop_back();
    else if (ev == E::key && !open.empty() && verdict && !open.back().insert(parsed.get<std::string>()).second)
      verdict = fail(fmt::format("重复的成员 {}", parsed.get<std::string>()));
    return true;
  };
  [[maybe_unused]] auto read = nlohmann::json::parse(text, cb, false);
  return verdict;
}

// A non-negative integer that fits `max`; a float, a negative or a larger number is refused (and
// never converted, which would be undefined for values outside the target type).
std::uint64_t whole_number(const nlohmann::json& v, const char* name, std::uint64_t max) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
    throw std::runtime_error(fmt::format("{} 不是合法的非负整数", name));
  return v.get<std::uint64_t>();
}

}  // namespace

Result<ElevatedResultEnvelope> parse_result(std::string_view text) {
  const std::string body(text);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return fail(text::with_detail("结果文件格式错误：不是有效的结果 JSON", e.what()));
  }
  if (auto dup = no_repeats(body); !dup) return fail(fmt::format("结果文件格式错误：{}", dup.error()));
  try {
    ElevatedResultEnvelope env;
    if (!j.is_object()) throw std::runtime_error("不是 JSON 对象");
    env.protocolVersion =
        static_cast<std::uint32_t>(whole_number(j.at("protocolVersion"), "protocolVersion", UINT32_MAX));
    env.requestId = j.at("requestId").get<std::string>();
    env.nonce = j.at("nonce").get<std::string>();
    env.elapsedMs = whole_number(j.at("elapsedMs"), "elapsedMs", UINT64_MAX);
    if (!j.at("results").is_array()) throw std::runtime_error("results 不是数组");
    for (const auto& r : j.at("results")) {
      ElevatedActionResult a;
      a.action = r.at("action").get<std::string>();
      a.ok = r.at("ok").get<bool>();
      a.before = r.at("before").get<std::string>();
      a.after = r.at("after").get<std::string>();
      if (r.contains("error") && !r["error"].is_null()) a.error = r["error"].get<std::string>();
      env.results.push_back(std::move(a));
    }
    return env;
  } catch (const std::exception& e) {
    return fail(text::with_detail("结果文件格式错误：字段缺失或类型不符", e.what()));
  }
}

}  // namespace varo::elevation::client
