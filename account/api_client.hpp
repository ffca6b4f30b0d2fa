#pragma once
// The one request operation of the account commands against the maker's account API: routes
// (direct first, then proxies), pinned reachable addresses, time limits, the retry rule, the reply
// checks and the user texts of every failure. The session token goes only into the Authorization
// header: never into a log line, a message or the address.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::account {

// The maker's server (https, port 443) and the API's base path on it.
inline constexpr std::string_view kApiHost = "varotoolkit.com";
inline constexpr std::uint16_t kApiPort = 443;
inline constexpr std::string_view kApiBasePath = "/api/account";
inline constexpr std::string_view kDefaultApiBase = "https://varotoolkit.com/api/account";

// Where the account API is. The setting VARO_ACCOUNT_BASE (an https address) may name another
// service, such as the local one `scripts/run` starts when the maker's cannot be reached; the CA
// file of VARO_ACCOUNT_CA_FILE is trusted for that service alone and only while it is on a
// loopback address, so a setting can never make the client trust a private CA for a remote host.
struct ServiceAddress {
  std::string base;  // "https://host[:port]/path", no trailing slash
  std::string host;  // lower case, an IPv6 address without brackets
  std::uint16_t port = kApiPort;
  std::optional<std::string> ca_file;
  // Why a setting was not taken (for one log line); empty when both were.
  std::string refused;
};
ServiceAddress service_address_from(const char* base, const char* ca_file);
// The address from the settings, read once.
const ServiceAddress& service_address();
inline constexpr std::string_view kClientVersion = "0.3.43";
inline constexpr std::size_t kMaxReplyBytes = 65536;
inline constexpr std::chrono::milliseconds kConnectLimit{2000};
inline constexpr std::chrono::milliseconds kTotalLimit{15000};
inline constexpr std::chrono::milliseconds kProbeLimit{800};
inline constexpr std::chrono::milliseconds kRetryPause{1000};
inline constexpr std::chrono::seconds kAddressCacheAge{60};

inline constexpr std::string_view kUnknownOutcome =
    "网络中断，本次请求结果未知，服务端可能已经处理。请勿立即重复提交：注册请先尝试登录；发码/改密请先检查邮件及登录状态。";
inline constexpr std::string_view kReplyRefused = "账号服务返回数据异常，已拒绝加载。";
inline constexpr std::string_view kNoService = "无法连接账号服务，请检查网络。";

struct ApiError {
  std::string message;
  std::optional<std::uint16_t> status;  // the HTTP status of an error reply
  std::uint16_t status_or_zero() const { return status.value_or(0); }
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

struct ApiRequest {
  std::string method = "GET";
  std::string path;  // under the API base, beginning with "/"
  std::optional<nlohmann::ordered_json> body;
  std::optional<std::string> token;
};

// The body of a successful "/me" reply.
struct MeBody {
  std::int64_t user_id = 0;
  std::string email;
  std::string membership_level;
  std::int64_t membership_expires_at = 0;
  std::string avatar;
};

// The body of a successful "/login" reply.
struct LoginBody {
  std::string token;
  std::int64_t user_id = 0;
  std::int64_t expires_at = 0;
};

// Reply decoders: one JSON value, white space after it only, no key twice.
Result<nlohmann::ordered_json> decode_value(std::string_view body);
Result<MeBody> decode_me(std::string_view body);
Result<LoginBody> decode_login(std::string_view body);

template <class T>
using Decoder = Result<T> (*)(std::string_view);

// The request engine: the body of a 2xx answer, or the failure.
runtime::Task<ApiResult<std::string>> api_exchange(ApiRequest request);

template <class T>
runtime::Task<ApiResult<T>> api_request(ApiRequest request, Decoder<T> decode) {
  auto body = co_await api_exchange(std::move(request));
  if (!body) co_return std::unexpected(std::move(body).error());
  auto value = decode(*body);
  if (!value) co_return std::unexpected(ApiError{"解析账号服务响应失败：" + value.error(), std::nullopt});
  co_return std::move(*value);
}

// The reachable addresses of host:port, in the order they answered; empty: let the system resolve.
runtime::Task<std::vector<boost::asio::ip::tcp::endpoint>> resolve_api_addresses(std::string host, std::uint16_t port);

// The user text of an error reply.
std::string error_text(std::uint16_t status, std::string_view code);
// The error code of an error reply's body; "unknown" when it has none.
std::string error_code_of(std::string_view body);

// The "X-Client-Os" value, computed once.
const std::string& client_os_label();
// The label from an os-release text.
std::string os_label_from(std::string_view os_release);

// An attempt address as messages show it.
std::string address_text(const std::optional<boost::asio::ip::tcp::endpoint>& address);

namespace testing {
// Forgets the cached addresses.
void reset_address_cache();
// How many times addresses were probed (one count per resolution that probed).
std::size_t probe_runs();
}  // namespace testing

}  // namespace varo::account
