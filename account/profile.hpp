#pragma once
// The account state as the server confirms it, and the small steps the account commands share.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/api_client.hpp"
#include "account/session_store.hpp"
#include "core/runtime.hpp"

namespace varo::account {

AccountState signed_out_state();
// The local state of the session stored now, decided under session_change_lock.
AccountState local_state_now();
// "/me" with this token: the verified state, or the failure.
runtime::Task<ApiResult<AccountState>> fetch_me(std::string token);
// The verified state of the session stored now; "尚未登录。" without one.
runtime::Task<ApiResult<AccountState>> state_after_login();

// Clears the stored session only while it still holds `token`: true cleared, false kept, or the
// clear's error text.
Result<bool> clear_session_if_token(std::string_view token);

// The bodies of the account commands.
runtime::Task<Result<AccountState>> account_state();
runtime::Task<Result<AccountState>> set_avatar(std::string avatar);
runtime::Task<Result<AccountState>> login(std::string email, std::string password);
// The two code requests answer what the service said of the code it issued (code_delivery_of).
runtime::Task<Result<nlohmann::ordered_json>> request_code(std::string email);
runtime::Task<Status> register_account(std::string email, std::string code, std::string password);
runtime::Task<Result<nlohmann::ordered_json>> password_reset_request(std::string email);
runtime::Task<Status> password_reset(std::string email, std::string code, std::string password);
runtime::Task<Status> logout();
std::string stored_email();

inline constexpr std::size_t kMaxAvatarBytes = 65536;

// What a code request's reply says of the code, for the page's sentence: {"delivery": "console"}
// when the service sends no mail and prints the code where it was started (the local account
// service), {"validMinutes": n} when it names how long the code holds ("code_valid_seconds").
// Null when it says neither, as the maker's service does: the page then speaks of the mail and
// of the period it knows.
nlohmann::ordered_json code_delivery_of(const nlohmann::ordered_json& reply);

}  // namespace varo::account
