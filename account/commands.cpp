#include "account/commands.hpp"

#include <map>

#include <fmt/format.h>

#include "account/cloud_sync.hpp"
#include "account/profile.hpp"
#include "account/settings_sync.hpp"

namespace varo::account {

namespace {

using commands::Args;
using commands::CallContext;
using commands::json;

runtime::Task<Result<json>> state_answer(runtime::Task<Result<AccountState>> task) {
  auto st = co_await std::move(task);
  if (!st) co_return fail(st.error());
  co_return to_json(*st);
}

runtime::Task<Result<json>> null_answer(runtime::Task<Status> task) {
  auto done = co_await std::move(task);
  if (!done) co_return fail(done.error());
  co_return json(nullptr);
}

// The "local" argument: a value that is not a string is refused rather than sent as something else.
Result<std::map<std::string, std::string>> local_map(const json& v) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return fail(commands::invalid_args("local", "settings_push", "expected an object of strings"));
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string())
      return fail(commands::invalid_args("local", "settings_push", fmt::format("`{}` is not a string", k)));
    out[k] = val.get<std::string>();
  }
  return out;
}

runtime::Task<Result<json>> push_answer(Result<std::map<std::string, std::string>> local, std::int64_t base,
                                        std::string email) {
  if (!local) co_return fail(local.error());
  auto r = co_await settings_sync::push(std::move(*local), base, std::move(email));
  if (!r) co_return fail(r.error());
  co_return settings_sync::to_json(*r);
}

runtime::Task<Result<json>> pull_answer(bool apply, std::string email) {
  auto r = co_await settings_sync::pull(apply, std::move(email));
  if (!r) co_return fail(r.error());
  co_return settings_sync::to_json(*r);
}

runtime::Task<Result<json>> cloud_push_answer(std::string hash, std::string player, std::string platform, json list) {
  std::vector<cloud_sync::CloudSnapshot> snapshots;
  if (!list.is_array())
    co_return fail(commands::invalid_args("snapshots", "cos_snapshots_push", "expected a sequence"));
  // Counted before reading, so a list over the limit is refused as such.
  if (list.size() <= cloud_sync::kMaxSnapshots) {
    for (const auto& item : list) {
      auto s = cloud_sync::read_snapshot(item);
      if (!s) co_return fail(commands::invalid_args("snapshots", "cos_snapshots_push", s.error()));
      snapshots.push_back(std::move(*s));
    }
  } else {
    snapshots.resize(list.size());
  }
  auto done = co_await cloud_sync::push(std::move(hash), std::move(player), std::move(platform), std::move(snapshots));
  if (!done) co_return fail(done.error());
  co_return json(nullptr);
}

runtime::Task<Result<json>> cloud_pull_answer(std::string hash, std::string player, std::string platform) {
  auto list = co_await cloud_sync::pull(std::move(hash), std::move(player), std::move(platform));
  if (!list) co_return fail(list.error());
  json out = json::array();
  for (const auto& s : *list) out.push_back(cloud_sync::to_json(s));
  co_return out;
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_sync("account_local_state", [](CallContext&, const Args&) -> Result<json> {
    return to_json(state_at(session_snapshot(), now_unix_secs()));
  });
  registry.bind_sync("account_stored_email",
                     [](CallContext&, const Args&) -> Result<json> { return json(stored_email()); });
  registry.bind_async("account_state", [](CallContext, Args) { return state_answer(account_state()); });
  registry.bind_async("account_set_avatar",
                      [](CallContext, Args args) { return state_answer(set_avatar(args.text("avatar"))); });
  registry.bind_async("account_login", [](CallContext, Args args) {
    return state_answer(login(args.text("email"), args.text("password")));
  });
  registry.bind_async("account_logout", [](CallContext, Args) { return null_answer(logout()); });
  registry.bind_async("account_request_code", [](CallContext, Args args) { return request_code(args.text("email")); });
  registry.bind_async("account_register", [](CallContext, Args args) {
    return null_answer(register_account(args.text("email"), args.text("code"), args.text("password")));
  });
  registry.bind_async("account_password_reset_request",
                      [](CallContext, Args args) { return password_reset_request(args.text("email")); });
  registry.bind_sync("settings_synced_files",
                     [](CallContext&, const Args&) -> Result<json> { return settings_sync::synced_file_names(); });
  registry.bind_sync("cloud_identity_hash", [](CallContext&, const Args& args) -> Result<json> {
    return json(cloud_sync::identity_hash(args.text("player"), args.text("platform")));
  });
  registry.bind_async("settings_push", [](CallContext, Args args) {
    return push_answer(local_map(args.value("local")), args.i64("baseRevision"), args.text("expectedEmail"));
  });
  registry.bind_async("settings_pull", [](CallContext, Args args) {
    return pull_answer(args.boolean("applyFiles"), args.text("expectedEmail"));
  });
  registry.bind_async("cos_snapshots_push", [](CallContext, Args args) {
    return cloud_push_answer(args.text("hash"), args.text("player"), args.text("platform"), args.value("snapshots"));
  });
  registry.bind_async("cos_snapshots_pull", [](CallContext, Args args) {
    return cloud_pull_answer(args.text("hash"), args.text("player"), args.text("platform"));
  });
  registry.bind_async("account_password_reset", [](CallContext, Args args) {
    return null_answer(password_reset(args.text("email"), args.text("code"), args.text("password")));
  });
}

}  // namespace varo::account
