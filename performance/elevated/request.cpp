#include "performance/elevated/request.hpp"

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error_detail.hpp"
#include "core/json_strict.hpp"

namespace varo::performance::elevation::helper {

using ojson = nlohmann::ordered_json;

std::optional<ElevatedAction> action_from_id(std::string_view id) {
  for (std::size_t i = 0; i < kActionIds.size(); ++i)
    if (kActionIds[i] == id) return static_cast<ElevatedAction>(i);
  return std::nullopt;
}

std::string_view action_id(ElevatedAction action) { return kActionIds[static_cast<std::size_t>(action)]; }

bool is_restore(ElevatedAction a) {
  return a == ElevatedAction::MaintenanceRestore || a == ElevatedAction::UsbSelectiveSuspendRestore ||
         a == ElevatedAction::NicEeeRestore || a == ElevatedAction::RouteMetricRestore;
}

namespace {

Result<std::uint64_t> read_u64(const ojson& v, std::string_view where) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return fail(fmt::format("invalid value: expected u64{}", where));
}

// The fault names the member it lies in.
template <class T>
Result<T> named(std::string_view member, Result<T> r) {
  if (!r) return fail(fmt::format("{}: {}", member, r.error()));
  return r;
}

}  // namespace

Result<RequestFile> parse_request(std::string_view text) {
  auto doc = VARO_TRY(jsonutil::parse_strict(text));
  const ojson& o = doc.value;
  if (!o.is_object()) return fail(fmt::format("invalid type: expected struct RequestFile{}", doc.at("")));
  auto member = [&](const char* name) -> Result<const ojson*> {
    auto it = o.find(name);
    if (it == o.end()) return fail(fmt::format("missing field `{}`{}", name, doc.at("")));
    return &*it;
  };
  auto where = [&](const char* name) { return doc.at(std::string("/") + name); };
  RequestFile r;
  r.protocolVersion = VARO_TRY(
      named("protocolVersion", jsonutil::read_u32(*VARO_TRY(member("protocolVersion")), where("protocolVersion"))));
  r.requestId = VARO_TRY(named("requestId", jsonutil::read_string(*VARO_TRY(member("requestId")), where("requestId"))));
  r.nonce = VARO_TRY(named("nonce", jsonutil::read_string(*VARO_TRY(member("nonce")), where("nonce"))));
  r.callerPid = VARO_TRY(named("callerPid", jsonutil::read_u32(*VARO_TRY(member("callerPid")), where("callerPid"))));
  r.callerCreationTime = VARO_TRY(
      named("callerCreationTime", read_u64(*VARO_TRY(member("callerCreationTime")), where("callerCreationTime"))));
  r.createdAtUnixMs =
      VARO_TRY(named("createdAtUnixMs", read_u64(*VARO_TRY(member("createdAtUnixMs")), where("createdAtUnixMs"))));
  if (auto it = o.find("callerExecutable"); it != o.end()) {
    auto declared = VARO_TRY(named("callerExecutable", jsonutil::read_opt_string(*it, where("callerExecutable"))));
    r.callerExecutable = declared.value_or("");
  }
  const ojson& actions = *VARO_TRY(member("actions"));
  if (!actions.is_array()) return fail(fmt::format("actions: invalid type: expected a sequence{}", where("actions")));
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const std::string at = doc.at(fmt::format("/actions/{}", i));
    auto id = VARO_TRY(named("actions", jsonutil::read_string(actions[i], at)));
    if (!action_from_id(id)) return fail(fmt::format("actions: unknown variant `{}`{}", id, at));
    r.actions.push_back(std::move(id));
  }
  return r;
}

Status validate_request(const RequestFile& r, std::optional<std::uint64_t> now) {
  if (r.protocolVersion != 1) return fail("协议版本不受支持");
  if (r.requestId.size() < 8 || r.requestId.size() > 80) return fail("requestId 长度无效");
  for (unsigned char c : r.requestId)
    if (!std::isalnum(c) && c != '_' && c != '-') return fail("requestId 含有不允许的字符");
  if (r.nonce.size() < 32 || r.nonce.size() > 160) return fail("nonce 长度无效（需要至少 128-bit）");
  if (r.callerPid == 0 || r.callerCreationTime == 0) return fail("调用方身份无效");
  if (!now) return fail("系统时间异常：系统时间早于 1970-01-01");
  if (*now < r.createdAtUnixMs || *now - r.createdAtUnixMs > kMaxRequestAgeMs) return fail("请求已过期或时间无效");
  if (r.actions.empty() || r.actions.size() > 16) return fail("action 数量无效");
  std::unordered_set<std::string> seen;
  for (const auto& a : r.actions)
    if (!seen.insert(a).second) return fail(fmt::format("action 重复：{}", a));
  return {};
}

Status validate_request(const RequestFile& r) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return validate_request(r, ms >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(ms)) : std::nullopt);
}

Result<std::string> serialize_result(const ElevatedResultEnvelope& e) {
  try {
    ojson o;
    o["protocolVersion"] = e.protocolVersion;
    o["requestId"] = e.requestId;
    o["nonce"] = e.nonce;
    o["elapsedMs"] = e.elapsedMs;
    o["results"] = ojson::array();
    for (const auto& r : e.results) {
      ojson x;
      x["action"] = r.action;
      x["ok"] = r.ok;
      x["before"] = r.before;
      x["after"] = r.after;
      x["error"] = r.error ? ojson(*r.error) : ojson(nullptr);
      o["results"].push_back(std::move(x));
    }
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& ex) {
    return fail(text::with_detail("提权结果无法编码为 JSON", ex.what()));
  }
}

bool is_request_name(std::string_view name) { return name.starts_with("req-"); }

std::string request_id_from_name(std::string_view name) {
  if (name.size() >= 9 && name.starts_with("req-") && name.ends_with(".json"))
    return std::string(name.substr(4, name.size() - 9));
  return {};
}

}  // namespace varo::performance::elevation::helper
