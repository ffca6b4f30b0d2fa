#include "news/patch_zh.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "net/request_helpers.hpp"
#include "news/endpoints.hpp"

namespace varo::news::patch_zh {

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "patch-zh";
constexpr std::size_t kMaxMembers = 4000;
constexpr std::size_t kMaxChars = 4000;

std::mutex g_gate_lock;
std::optional<std::chrono::steady_clock::time_point> g_retry_after;

// Duplicate members are refused in the records, but inside "entries" and "bodies" the later one
// wins: the parser callback tracks the keys of each open object and whether it is one of those two
// maps.
struct DupCheck {
  struct Frame {
    std::set<std::string> keys;
    bool is_map = false;
    std::string last_key;
  };
  std::vector<Frame> frames;
  bool duplicate = false;
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        Frame f;
        f.is_map = depth == 1 && frames.size() == 1 &&
                   (frames.back().last_key == "entries" || frames.back().last_key == "bodies");
        frames.push_back(std::move(f));
        break;
      }
      case json::parse_event_t::object_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case json::parse_event_t::key:
        if (!frames.empty()) {
          auto& f = frames.back();
          auto k = parsed.get<std::string>();
          if (!f.is_map && !f.keys.insert(k).second) duplicate = true;
          f.last_key = std::move(k);
        }
        break;
      default: break;
    }
    return true;
  }
};

Result<std::string> string_member(const json& o, const char* key, const char* where) {
  auto it = o.find(key);
  if (it == o.end()) return fail(fmt::format("{}缺少字段 `{}`", where, key));
  if (!it->is_string()) return fail(fmt::format("{}字段 `{}` 类型错误：{}", where, key, jsonutil::describe_found(*it)));
  return it->get<std::string>();
}

bool blank(std::string_view s) { return text::trim_unicode(s).empty(); }

bool gid_shape(std::string_view gid) {
  if (gid.size() < 6 || gid.size() > 24) return false;
  for (char c : gid)
    if (c < '0' || c > '9') return false;
  return true;
}

std::chrono::steady_clock::time_point steady_now() { return test_seams::steady_now(); }

Status write_cache(const fs::path& dir, const json& payload) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建译文缓存目录失败：" + text::error_code_text(ec));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  if (ns.count() < 0) return fail("系统时钟早于 1970 年");
  const fs::path tmp = dir / fmt::format("patch-zh.json.{}.{}.tmp", ::getpid(), ns.count());
  const std::string bytes = payload.dump();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("写入译文缓存失败：" + text::errno_text(errno));
  auto drop = [&](std::string reason) {
    ::close(fd);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(std::move(reason));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return drop("写入译文缓存失败：" + text::errno_text(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return drop("落盘译文缓存失败：" + text::errno_text(errno));
  ::close(fd);
  fs::rename(tmp, dir / "patch-zh.json", ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail("提交译文缓存失败：" + text::error_code_text(ec));
  }
  return {};
}

std::optional<json> read_cache(const fs::path& dir) {
  auto text = jsonutil::read_text(dir / "patch-zh.json");
  if (!text) return std::nullopt;
  auto doc = parse_payload(*text);
  if (!doc || validate(*doc)) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

Result<json> parse_payload(std::string_view text) {
  DupCheck dup;
  json root;
  try {
    root = json::parse(text.begin(), text.end(), std::ref(dup));
  } catch (const json::exception& e) {
    return fail(text::with_detail("", e.what()));
  }
  if (dup.duplicate) return fail("同一对象中出现重复字段");
  if (!root.is_object()) return fail("根节点不是对象：" + jsonutil::describe_found(root));
  auto version = root.find("schemaVersion");
  if (version == root.end()) return fail("缺少字段 `schemaVersion`");
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFFFFFFull)
    return fail("字段 `schemaVersion` 不是 32 位无符号整数：" + jsonutil::describe_found(*version));
  json out{{"schemaVersion", version->get<std::uint64_t>()},
           {"generatedAt", ""},
           {"entries", json::object()},
           {"bodies", json::object()}};
  if (auto g = root.find("generatedAt"); g != root.end())
    out["generatedAt"] = VARO_TRY(string_member(root, "generatedAt", ""));
  if (auto e = root.find("entries"); e != root.end()) {
    if (!e->is_object()) return fail("字段 `entries` 不是对象：" + jsonutil::describe_found(*e));
    for (auto& [k, v] : e->items()) {
      if (!v.is_string()) return fail(fmt::format("entries 中 `{}` 不是字符串：{}", k, jsonutil::describe_found(v)));
      out["entries"][k] = v;
    }
  }
  if (auto b = root.find("bodies"); b != root.end()) {
    if (!b->is_object()) return fail("字段 `bodies` 不是对象：" + jsonutil::describe_found(*b));
    for (auto& [gid, body] : b->items()) {
      const std::string where = fmt::format("bodies 中 `{}` ", gid);
      if (!body.is_object()) return fail(where + "不是对象：" + jsonutil::describe_found(body));
      auto zh = body.find("zh");
      if (zh == body.end()) return fail(where + "缺少字段 `zh`");
      if (!zh->is_array()) return fail(where + "字段 `zh` 不是数组：" + jsonutil::describe_found(*zh));
      for (const auto& p : *zh)
        if (!p.is_string()) return fail(where + "段落不是字符串：" + jsonutil::describe_found(p));
      auto source = VARO_TRY(string_member(body, "source", where.c_str()));
      if (source != "ea-official" && source != "project") return fail(where + "未知的 source：" + source);
      out["bodies"][gid] = json{{"zh", *zh}, {"source", source}};
    }
  }
  return out;
}

std::optional<std::string> validate(const json& p) {
  auto version = p["schemaVersion"].get<std::uint64_t>();
  if (version != 1) return fmt::format("译文载荷协议不匹配（schemaVersion={}）", version);
  const json& entries = p["entries"];
  const json& bodies = p["bodies"];
  if (entries.empty() && bodies.empty()) return "译文载荷为空";
  if (entries.size() > kMaxMembers || bodies.size() > kMaxMembers) return "译文载荷条目数超过上限";
  for (const auto& [k, v] : entries.items()) {
    const auto& t = v.get_ref<const std::string&>();
    if (blank(k) || blank(t)) return "译文载荷存在空键或空译文";
    if (text::char_count(t) > kMaxChars) return "译文单条超过长度上限";
  }
  for (const auto& [gid, body] : bodies.items()) {
    if (!gid_shape(gid)) return "正文 gid 形态异常：" + gid;
    const json& zh = body["zh"];
    if (zh.empty() || zh.size() > 200) return "正文段落数异常：" + gid;
    for (const auto& para : zh) {
      const auto& t = para.get_ref<const std::string&>();
      if (blank(t) || text::char_count(t) > kMaxChars) return "正文段落存在空值或超长：" + gid;
    }
  }
  return std::nullopt;
}

runtime::Task<json> patch_zh() {
  auto dir = paths::app_roaming_dir();
  if (!dir) co_return nullptr;
  std::optional<json> cached = read_cache(*dir);
  {
    std::lock_guard lock(g_gate_lock);
    if (g_retry_after && steady_now() < *g_retry_after) co_return cached ? std::move(*cached) : json(nullptr);
  }
  const QueryPairs accept{{"Accept", "application/json"}};
  auto r = co_await fetch_via_routes_default(endpoints().feed + "/live/patch-zh.json", accept, kDesktopBrowserUserAgent,
                                             std::nullopt, kTimeoutSecs, kBodyLimit);
  std::string reason;
  json doc;
  if (!r) {
    reason = "译文端点不可达：" + r.error().message;
  } else if (r->status != 200) {
    reason = fmt::format("译文端点返回 {}", r->status);
  } else if (auto parsed = parse_payload(r->body); !parsed) {
    reason = "译文载荷不是合法 JSON：" + parsed.error();
  } else if (auto bad = validate(*parsed)) {
    reason = *bad;
  } else {
    doc = std::move(*parsed);
  }
  if (!reason.empty()) {
    {
      std::lock_guard lock(g_gate_lock);
      g_retry_after = steady_now() + kRetryPause;
    }
    applog::log("warn", kTarget, "远端译文不可用，回落本地缓存（10 分钟内不再重试）：" + reason);
    co_return cached ? std::move(*cached) : json(nullptr);
  }
  {
    std::lock_guard lock(g_gate_lock);
    g_retry_after.reset();
  }
  if (auto w = write_cache(*dir, doc); !w) applog::log("warn", kTarget, "译文缓存写入失败：" + w.error());
  co_return doc;
}

namespace testing {
void reset_gate() {
  std::lock_guard lock(g_gate_lock);
  g_retry_after.reset();
}
}  // namespace testing

}  // namespace varo::news::patch_zh
