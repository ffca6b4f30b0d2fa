#include "account/profile.hpp"

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/secure.hpp"
#include "core/text.hpp"

namespace varo::account {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "varo_vodorez_lib::account";
constexpr std::string_view kEmailMissing = "请填写邮箱。";

void log(std::string_view level, std::string message) { applog::log(level, applog::short_target(kTarget), message); }

bool same_token(std::string_view a, std::string_view b) { return secure::constant_time_equals(a, b); }

// The e-mail as every account request sends it: trimmed of Unicode white space, case kept.
Result<std::string> checked_email(std::string_view email) {
  auto t = text::trim_unicode(email);
  if (t.empty()) return fail(std::string(kEmailMissing));
  return std::string(t);
}

runtime::Task<ApiResult<ojson>> post(std::string path, ojson body, std::optional<std::string> token = std::nullopt) {
  ApiRequest req;
  req.method = "POST";
  req.path = std::move(path);
  req.body = std::move(body);
  req.token = std::move(token);
  co_return co_await api_request<ojson>(std::move(req), decode_value);
}

}  // namespace

AccountState signed_out_state() { return AccountState{}; }

AccountState local_state_now() {
  std::lock_guard change(session_change_lock());
  return state_at(session_snapshot(), now_unix_secs());
}

runtime::Task<ApiResult<AccountState>> fetch_me(std::string token) {
  ApiRequest req;
  req.method = "GET";
  req.path = "/me";
  req.token = std::move(token);
  auto me = co_await api_request<MeBody>(std::move(req), decode_me);
  if (!me) co_return std::unexpected(std::move(me).error());
  AccountState st;
  st.signedIn = true;
  st.userId = me->user_id;
  st.email = std::move(me->email);
  st.membershipLevel = std::move(me->membership_level);
  st.membershipExpiresAt = me->membership_expires_at;
  st.avatar = std::move(me->avatar);
  st.sessionVerified = true;
  co_return st;
}

runtime::Task<ApiResult<AccountState>> state_after_login() {
  auto snap = session_snapshot();
  if (!snap) co_return std::unexpected(ApiError{"尚未登录。", std::nullopt});
  co_return co_await fetch_me(std::move(snap->token));
}

Result<bool> clear_session_if_token(std::string_view token) {
  std::lock_guard change(session_change_lock());
  auto snap = session_snapshot();
  if (!snap || !same_token(snap->token, token)) return false;
  VARO_TRY(clear_session());
  return true;
}

runtime::Task<Result<AccountState>> account_state() {
  auto snap = session_snapshot();
  if (!snap) {
    // A session this user cannot unseal is no session, but the user is told to sign in again.
    if (session_unsealable()) co_return fail(std::string(kSessionRejected));
    if (auto notice = take_damaged_notice()) co_return fail(std::move(*notice));
    co_return signed_out_state();
  }
  const std::string token = snap->token;
  auto me = co_await fetch_me(token);
  if (me) {
    std::lock_guard change(session_change_lock());
    auto now = session_snapshot();
    if (now && same_token(now->token, token)) co_return std::move(*me);
    co_return state_at(std::move(now), now_unix_secs());
  }
  const auto status = me.error().status;
  if (status && (*status == 401 || *status == 403)) {
    auto cleared = clear_session_if_token(token);
    if (!cleared) {
      log("error", fmt::format("服务端拒绝登录会话（HTTP {}），但清除本地凭证失败：{}", *status, cleared.error()));
      co_return signed_out_state();
    }
    if (*cleared) {
      log("warn", fmt::format("服务端拒绝登录会话（HTTP {}），已清除本地凭证", *status));
      co_return signed_out_state();
    }
    log("info", "旧会话的 401 已忽略，保留新登录的本地凭证");
    co_return local_state_now();
  }
  log("debug", fmt::format("登录态校验失败（未获 HTTP 响应，疑似断网，保留本地凭证）：{}", me.error().message));
  co_return fail(me.error().message);
}

runtime::Task<Result<AccountState>> set_avatar(std::string avatar) {
  auto snap = session_snapshot();
  if (!snap) co_return fail("尚未登录。");
  if (avatar.size() > kMaxAvatarBytes) co_return fail("头像文件过大，请换一张更小的图片。");
  log("debug", fmt::format("头像上传开始（{} 字符）", avatar.size()));
  ojson body = ojson::object();
  body["avatar"] = std::move(avatar);
  auto up = co_await post("/avatar", std::move(body), snap->token);
  if (!up) {
    log("warn", fmt::format("头像上传失败（HTTP {}）：{}", up.error().status_or_zero(), up.error().message));
    co_return fail(up.error().message);
  }
  auto st = co_await state_after_login();
  if (!st) {
    log("debug", fmt::format("头像上传成功但回读登录态失败：{}", st.error().message));
    co_return fail(st.error().message);
  }
  co_return std::move(*st);
}

runtime::Task<Result<AccountState>> login(std::string email_arg, std::string password) {
  auto email = checked_email(email_arg);
  if (!email) co_return fail(email.error());
  if (password.empty()) co_return fail("请填写密码。");
  ojson body = ojson::object();
  body["email"] = *email;
  body["password"] = std::move(password);
  ApiRequest req;
  req.method = "POST";
  req.path = "/login";
  req.body = std::move(body);
  auto reply = co_await api_request<LoginBody>(std::move(req), decode_login);
  if (!reply) {
    log("warn", fmt::format("账号登录失败（HTTP {}）：{}", reply.error().status_or_zero(), reply.error().message));
    co_return fail(reply.error().message);
  }
  if (auto stored = store_session(reply->token, reply->user_id, reply->expires_at, *email); !stored)
    co_return fail(stored.error());
  log("info", "账号登录成功");
  auto st = co_await state_after_login();
  if (st) co_return std::move(*st);
  log("debug", fmt::format("登录后拉取 /me 失败，使用本地占位状态：{}", st.error().message));
  AccountState placeholder;
  placeholder.signedIn = true;
  placeholder.userId = reply->user_id;
  placeholder.email = *email;
  co_return placeholder;
}

ojson code_delivery_of(const ojson& reply) {
  ojson out = nullptr;
  if (!reply.is_object()) return out;
  if (auto d = reply.find("delivery"); d != reply.end() && d->is_string() && d->get<std::string>() == "console")
    out["delivery"] = "console";
  // A day at most: anything longer, or not a whole positive number, is not a period to show.
  if (auto v = reply.find("code_valid_seconds"); v != reply.end() && v->is_number_integer()) {
    const auto secs = v->get<std::int64_t>();
    if (secs >= 60 && secs <= 86400) out["validMinutes"] = secs / 60;
  }
  return out;
}

runtime::Task<Result<ojson>> request_code(std::string email_arg) {
  auto email = checked_email(email_arg);
  if (!email) co_return fail(email.error());
  ojson body = ojson::object();
  body["email"] = *email;
  auto r = co_await post("/verify-code/request", std::move(body));
  if (!r) {
    log("warn", fmt::format("验证码发送失败（HTTP {}）：{}", r.error().status_or_zero(), r.error().message));
    co_return fail(r.error().message);
  }
  log("info", "验证码发送请求已受理");
  co_return code_delivery_of(*r);
}

namespace {
ojson code_body(std::string_view code, const std::string& email, std::string password) {
  ojson body = ojson::object();
  body["code"] = std::string(text::trim_unicode(code));
  body["email"] = email;
  body["password"] = std::move(password);
  return body;
}
}  // namespace

runtime::Task<Status> register_account(std::string email_arg, std::string code, std::string password) {
  auto email = checked_email(email_arg);
  if (!email) co_return fail(email.error());
  auto r = co_await post("/register", code_body(code, *email, std::move(password)));
  if (!r) {
    log("warn", fmt::format("账号注册失败（HTTP {}）：{}", r.error().status_or_zero(), r.error().message));
    co_return fail(r.error().message);
  }
  log("info", "账号注册成功");
  co_return Status{};
}

runtime::Task<Result<ojson>> password_reset_request(std::string email_arg) {
  auto email = checked_email(email_arg);
  if (!email) co_return fail(email.error());
  ojson body = ojson::object();
  body["email"] = *email;
  auto r = co_await post("/password/reset-request", std::move(body));
  if (!r) co_return fail(r.error().message);
  co_return code_delivery_of(*r);
}

runtime::Task<Status> password_reset(std::string email_arg, std::string code, std::string password) {
  auto email = checked_email(email_arg);
  if (!email) co_return fail(email.error());
  auto r = co_await post("/password/reset", code_body(code, *email, std::move(password)));
  if (!r) {
    log("warn", fmt::format("密码重置失败（HTTP {}）：{}", r.error().status_or_zero(), r.error().message));
    co_return fail(r.error().message);
  }
  std::optional<Status> cleared;
  {
    std::lock_guard change(session_change_lock());
    if (session_email_matches(*email)) cleared = clear_session();
  }
  if (!cleared) {
    log("info", "密码重置成功，当前已是其他会话，保留现有登录状态");
  } else if (*cleared) {
    log("info", "密码重置成功，已清除该账号的本地凭证");
  } else {
    log("warn", fmt::format("密码重置后清除本地凭证失败：{}", cleared->error()));
  }
  co_return Status{};
}

runtime::Task<Status> logout() {
  auto snap = session_snapshot();
  if (!snap) co_return Status{};
  const std::string token = snap->token;
  auto r = co_await post("/logout", ojson::object(), token);
  if (!r) log("debug", fmt::format("服务端会话撤销失败（由 30 天过期兜底）：{}", r.error().message));
  auto cleared = clear_session_if_token(token);
  if (!cleared) co_return fail(cleared.error());
  log("info", *cleared ? "账号已登出，本地凭证已清除" : "旧登出请求已结束，保留新登录的本地凭证");
  co_return Status{};
}

std::string stored_email() {
  auto snap = session_snapshot();
  return snap ? snap->email : std::string();
}

}  // namespace varo::account
