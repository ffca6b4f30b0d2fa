#include "account/commands.hpp"

#include "account/profile.hpp"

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

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_sync("account_local_state", [](CallContext&, const Args&) -> Result<json> {
    return to_json(state_at(session_snapshot(), now_unix_secs()));
  });
  registry.bind_sync("account_stored_email", [](CallContext&, const Args&) -> Result<json> { return json(stored_email()); });
  registry.bind_async("account_state", [](CallContext, Args) { return state_answer(account_state()); });
  registry.bind_async("account_set_avatar", [](CallContext, Args args) { return state_answer(set_avatar(args.text("avatar"))); });
  registry.bind_async("account_login", [](CallContext, Args args) {
    return state_answer(login(args.text("email"), args.text("password")));
  });
  registry.bind_async("account_logout", [](CallContext, Args) { return null_answer(logout()); });
  registry.bind_async("account_request_code", [](CallContext, Args args) { return null_answer(request_code(args.text("email"))); });
  registry.bind_async("account_register", [](CallContext, Args args) {
    return null_answer(register_account(args.text("email"), args.text("code"), args.text("password")));
  });
  registry.bind_async("account_password_reset_request",
                      [](CallContext, Args args) { return null_answer(password_reset_request(args.text("email"))); });
  registry.bind_async("account_password_reset", [](CallContext, Args args) {
    return null_answer(password_reset(args.text("email"), args.text("code"), args.text("password")));
  });
}

}  // namespace varo::account
