#include "app/store_files.hpp"

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "platform/data_protection.hpp"

namespace varo::app {

namespace fs = std::filesystem;
namespace dp = platform::data_protection;
using json = StoreFiles::json;
using commands::Args;

namespace {

std::string text_or_empty(const Args& args, std::string_view key) { return args.opt_text(key).value_or(std::string()); }

bool wants_protection(const Args& args) {
  const json& options = args.value("options");
  return options.is_object() && options.contains("protected") && options["protected"] == true;
}

// A protected store's value as the page sees it.
Result<json> open_value(const json& stored) {
  if (!stored.is_string()) return fail(std::string(dp::kNotABlob));
  auto clear = VARO_TRY(dp::unprotect(stored.get_ref<const std::string&>()));
  auto value = json::parse(clear, nullptr, false);
  if (value.is_discarded()) return fail(std::string(dp::kDamaged));
  return value;
}

Result<json> seal_value(const json& value) { return json(VARO_TRY(dp::protect(value.dump()))); }

// What a store file holds. One that cannot be read or used fails the load with a sentence saying
// where it went: set aside whole (nothing of it is lost) rather than shown as empty and written
// over by the page's next change, which a page that reads it on (a list kept by the user) could
// not tell from a store that was empty. The next load opens the store empty.
Result<json> read_store(const fs::path& file) {
  auto r = jsonutil::read_file(file);
  if (r.outcome == jsonutil::ReadOutcome::Missing) return json::object();
  if (r.outcome == jsonutil::ReadOutcome::Parsed && r.value.is_object()) return std::move(r.value);
  std::optional<fs::path> moved = r.moved_to;
  if (!moved) moved = atomic_file::quarantine_corrupt(file);
  const std::string name = file.filename().string();
  const std::string why = r.outcome == jsonutil::ReadOutcome::Parsed ? std::string("内容不是键值对象") : r.error;
  applog::log("warn", "store",
              moved ? fmt::format("存储文件 {} 无法读取（{}），已移至 {}", name, why, moved->string())
                    : fmt::format("存储文件 {} 无法读取（{}），且无法移开", name, why));
  if (!moved)
    return fail(
        text::with_detail(fmt::format("本机文件 {} 已损坏或无法读取，也无法移开：请检查它的权限后重试", name), why));
  return fail(
      text::with_detail(fmt::format("本机文件 {} 已损坏或无法读取，已原样移至 {}（可从那里找回）；重试将从空白开始",
                                    name, moved->filename().string()),
                        why));
}

Status write(const fs::path& file, const json& data) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  return jsonutil::write_file(file, data);
}

}  // namespace

Result<fs::path> store_path(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return fail(fmt::format("存储文件名无效：{}", name));
  auto dir = paths::app_roaming_dir();
  if (!dir) return fail("找不到应用数据目录");
  return *dir / name;
}

Result<json> StoreFiles::open(const Args& args, bool create) {
  const std::string name = text_or_empty(args, "path");
  auto file = VARO_TRY(store_path(name));
  const bool is_protected = wants_protection(args);
  std::lock_guard lk(mu_);
  for (auto& [rid, s] : stores_)
    if (s->file == file) {
      // One file is either sealed throughout or plain throughout.
      if (create && s->is_protected != is_protected) return fail(fmt::format("存储文件已按另一种方式打开：{}", name));
      return json(rid);
    }
  if (!create) return json(nullptr);
  auto s = std::make_shared<Store>();
  s->file = file;
  s->is_protected = is_protected;
  s->data = VARO_TRY(read_store(file));
  auto rid = next_id_++;
  stores_[rid] = s;
  return json(rid);
}

Result<std::shared_ptr<StoreFiles::Store>> StoreFiles::by_rid(const Args& args) {
  const auto rid = args.opt_u64("rid");
  if (!rid) return fail("存储句柄无效");
  std::lock_guard lk(mu_);
  auto it = stores_.find(*rid);
  if (it == stores_.end()) return fail("存储句柄无效");
  return it->second;
}

Result<json> StoreFiles::call(std::string_view command, const Args& args) {
  if (command == "load") return open(args, true);
  if (command == "get_store") return open(args, false);
  auto store = VARO_TRY(by_rid(args));
  Store& s = *store;
  std::lock_guard lk(mu_);
  const std::string key = text_or_empty(args, "key");
  // A protected store is written at once after each change: a secret is never only in memory.
  auto changed = [&](json answer) -> Result<json> {
    if (s.is_protected) VARO_TRY(write(s.file, s.data));
    return answer;
  };
  auto shown = [&](const json& stored) -> Result<json> { return s.is_protected ? open_value(stored) : stored; };

  if (command == "set") {
    s.data[key] = s.is_protected ? VARO_TRY(seal_value(args.value("value"))) : args.value("value");
    return changed(nullptr);
  }
  if (command == "get") {
    if (!s.data.contains(key)) return json::array({nullptr, false});
    return json::array({VARO_TRY(shown(s.data[key])), true});
  }
  if (command == "has") return json(s.data.contains(key));
  if (command == "delete") {
    const bool erased = s.data.erase(key) > 0;
    return erased ? changed(true) : json(false);
  }
  if (command == "clear" || command == "reset") {
    s.data = json::object();
    return changed(nullptr);
  }
  if (command == "keys" || command == "values" || command == "entries") {
    json out = json::array();
    for (auto it = s.data.begin(); it != s.data.end(); ++it) {
      if (command == "keys") {
        out.push_back(it.key());
        continue;
      }
      json value = VARO_TRY(shown(it.value()));
      out.push_back(command == "values" ? value : json::array({it.key(), value}));
    }
    return out;
  }
  if (command == "length") return json(s.data.size());
  if (command == "reload") {
    s.data = VARO_TRY(read_store(s.file));
    return json(nullptr);
  }
  if (command == "save") {
    VARO_TRY(write(s.file, s.data));
    return json(nullptr);
  }
  return fail(fmt::format("功能尚未实现：plugin:store|{}", command));
}

}  // namespace varo::app
