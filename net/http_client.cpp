#include "net/http_client.hpp"

#include <iconv.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

#include "core/error_detail.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "net/address_policy.hpp"
#include "net/curl_lib.hpp"

namespace varo::net {

namespace asio = boost::asio;

// A cookie store shared by every transfer of one client.
struct CookieJar {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  CookieJar() {
    share = curl::share_init();
    curl::share_setopt(share, CURLSHOPT_LOCKFUNC, &CookieJar::lock);
    curl::share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock);
    curl::share_setopt(share, CURLSHOPT_USERDATA, this);
    curl::share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~CookieJar() { curl::share_cleanup(share); }
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CookieJar*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<CookieJar*>(user)->locks[data].unlock(); }
};

namespace {

using text::ascii_lower;
using text::trim_ascii;

// ---- one transfer ---------------------------------------------------------------------------

struct Outcome {
  CURLcode code = CURLE_OK;
  bool aborted = false;
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;
  std::string post_body;
  std::size_t max_body = 0;
  bool bytes_mode = false;
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk;
  const std::function<bool(std::uint16_t, std::optional<std::uint64_t>, std::string_view)>* sink = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  bool cancelled_by_caller = false;
  bool own_redirects = false;  // public-only: the caller follows each redirect itself
  // Public-only clients: the host of this hop, and whether the address check applies to the
  // socket (not when it goes to a proxy, which resolves the name itself).
  bool check_address = false;
  std::string host;
  bool refused_address = false;
  std::shared_ptr<CookieJar> cookies;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Response state, touched only on the driver thread.
  long status = 0;
  bool final_headers = false;  // the headers of a final (non-1xx) response are complete
  std::string content_type;
  std::string content_encoding;
  std::optional<std::uint64_t> content_length;
  Pairs headers;
  std::string body;
  std::optional<BodyTooLarge> too_large;

  std::atomic<bool> completed{false};
  std::function<void(Outcome)> on_done;

  ~Transfer() {
    if (easy) curl::easy_cleanup(easy);
    if (header_list) curl::slist_free_all(header_list);
    if (connect_to) curl::slist_free_all(connect_to);
  }

  void finish(Outcome o) {
    if (completed.exchange(true)) return;
    if (on_done) on_done(o);
    on_done = nullptr;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (redirect, 100-continue): forget what the previous one said.
    t->final_headers = false;
    t->content_type.clear();
    t->content_encoding.clear();
    t->content_length.reset();
    t->headers.clear();
    auto sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return size * n;
  }
  auto body = trim_ascii(line);
  if (body.empty()) {
    if (t->status >= 200) t->final_headers = true;
    return size * n;
  }
  auto colon = body.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto name = ascii_lower(trim_ascii(body.substr(0, colon)));
  auto value = trim_ascii(body.substr(colon + 1));
  t->headers.emplace_back(name, value);
  if (name == "content-type") {
    t->content_type = std::string(value);
  } else if (name == "content-encoding") {
    t->content_encoding = ascii_lower(value);
  } else if (name == "content-length") {
    char* end = nullptr;
    std::string v(value);
    auto len = std::strtoull(v.c_str(), &end, 10);
    if (end && *end == '\0' && !v.empty()) t->content_length = len;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->cancelled && (*t->cancelled)()) {
    t->cancelled_by_caller = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->sink) {
    // A redirect this client follows itself is no answer of the caller's: libcurl drops the body
    // of those it follows, and so does this.
    if (t->own_redirects && t->status >= 300 && t->status < 400) return len;
    if (!(*t->sink)(static_cast<std::uint16_t>(t->status), t->content_length, std::string_view(data, len)))
      return CURL_WRITEFUNC_ERROR;
    if (t->on_chunk) t->on_chunk(len, t->content_length);
    return len;
  }
  if (t->body.empty()) {
    // A stated length is only the body's length when the client does not decode it.
    const bool encoded = !t->content_encoding.empty() && t->content_encoding != "identity";
    if (!encoded && t->content_length && *t->content_length > t->max_body) {
      t->too_large = BodyTooLarge{*t->content_length, t->max_body};
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->bytes_mode) {
    if (t->body.size() + len > t->max_body) {
      t->too_large = BodyTooLarge{t->body.size() + len, t->max_body};
      return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, len);
    if (t->on_chunk) t->on_chunk(len, t->content_length);
    return len;
  }
  // Charset decoding can grow a body at most threefold; past that bound it is over the limit
  // whatever its charset, and reading on would only fill memory.
  const std::uint64_t limit = t->max_body;
  const std::uint64_t hard_cap = limit > (UINT64_MAX - 16) / 4 ? UINT64_MAX : limit * 4 + 16;
  if (t->body.size() + len > hard_cap) {
    t->too_large = BodyTooLarge{t->body.size() + len, t->max_body};
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!(*t->cancelled)()) return 0;
  t->cancelled_by_caller = true;
  return 1;
}

curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->check_address && !is_public_address(&address->addr)) {
    bool allowed = false;
#ifdef VARO_TEST_BUILD
    // A mapped name stands for an outside host that the fake world plays on loopback.
    allowed = test_seams::host_mapped(t->host);
#endif
    if (!allowed) {
      t->refused_address = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// ---- the driver -------------------------------------------------------------------------------

class Driver {
 public:
  static Driver& get() {
    static Driver* d = new Driver();  // lives for the whole run; the thread never joins
    return *d;
  }

  void add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lk(mu_);
      adds_.push_back(std::move(t));
    }
    curl::multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lk(mu_);
      cancels_.push_back(std::move(t));
    }
    curl::multi_wakeup(multi_);
  }

 private:
  Driver() {
    // Only a built client sends, and building one loaded the library.
    (void)VARO_MUST(curl::load());
    multi_ = curl::multi_init();
    auto th = threads::spawn("varo-net-http", [this] { loop(); });
    if (th) {
      th->detach();
    } else {
      std::thread([this] { loop(); }).detach();
    }
  }

  void loop() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> adds, cancels;
      {
        std::lock_guard lk(mu_);
        adds.swap(adds_);
        cancels.swap(cancels_);
      }
      for (auto& t : cancels) {
        auto it = active_.find(t->easy);
        if (it != active_.end()) {
          // Removing an unfinished transfer closes its connection instead of pooling it.
          curl::multi_remove_handle(multi_, t->easy);
          active_.erase(it);
        }
        t->finish(Outcome{CURLE_ABORTED_BY_CALLBACK, true});
      }
      for (auto& t : adds) {
        if (t->completed) continue;  // cancelled before it started
        if (curl::multi_add_handle(multi_, t->easy) != CURLM_OK) {
          t->finish(Outcome{CURLE_FAILED_INIT, false});
          continue;
        }
        active_.emplace(t->easy, t);
      }
      int running = 0;
      curl::multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl::multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        CURLcode code = msg->data.result;
        curl::multi_remove_handle(multi_, msg->easy_handle);
        if (it != active_.end()) {
          auto t = it->second;
          active_.erase(it);
          t->finish(Outcome{code, false});
        }
      }
      curl::multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::deque<std::shared_ptr<Transfer>> adds_, cancels_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

// ---- test-build host mapping and CA -----------------------------------------------------------

std::atomic<bool> g_fail_builds{false};

bool proxy_supported(const std::string& address) {
  CURLU* u = curl::url();
  bool ok = false;
  if (curl::url_set(u, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl::url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl::url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string s = ascii_lower(scheme);
      ok = (s == "http" || s == "https" || s == "socks5" || s == "socks5h") && host && *host;
    }
    curl::free(scheme);
    curl::free(host);
  }
  curl::url_cleanup(u);
  return ok;
}

ErrorKind classify(CURLcode code, bool after_headers) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_PROXY:
      if (!after_headers) return ErrorKind::Connect;
      break;
    default: break;
  }
  return after_headers ? ErrorKind::Body : ErrorKind::Request;
}

const char* kind_text(ErrorKind k) {
  switch (k) {
    case ErrorKind::Connect: return "连接失败";
    case ErrorKind::Timeout: return "请求超时";
    case ErrorKind::Body: return "读取响应体失败";
    case ErrorKind::Aborted: return "请求已取消";
    case ErrorKind::Request: break;
  }
  return "发送请求失败";
}

// What went wrong and what to do, in the player's words; libcurl's own text goes behind it.
const char* transfer_sentence(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return "找不到服务器的地址，请检查网络连接或 DNS 设置后重试";
    case CURLE_COULDNT_RESOLVE_PROXY: return "找不到代理服务器的地址，请检查代理设置";
    case CURLE_COULDNT_CONNECT: return "无法连接到服务器，请检查网络连接或代理设置后重试";
    case CURLE_OPERATION_TIMEDOUT: return "服务器长时间没有应答，请稍后重试";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return "无法建立安全连接，请检查系统时间与网络代理";
    case CURLE_PROXY: return "代理服务器拒绝了连接，请检查代理设置";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return "连接中途断开，请稍后重试";
    default: return "网络请求没有完成，请稍后重试";
  }
}

// Whether the connection was set up (TCP, a proxy's tunnel and, for https, the TLS handshake).
bool connection_made(CURL* e, const std::string& url) {
  curl_off_t connect = 0, app = 0;
  curl::easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect);
  curl::easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &app);
  return url.starts_with("https:") ? app > 0 : connect > 0;
}

bool form_keep(unsigned char c) { return std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

void form_encode(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (form_keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

}  // namespace

// ---- text -------------------------------------------------------------------------------------

std::string charset_of(std::string_view content_type) {
  auto lowered = ascii_lower(content_type);
  auto pos = lowered.find("charset=");
  if (pos == std::string::npos) return {};
  std::string v = trim_ascii(std::string_view(lowered).substr(pos + 8, lowered.find(';', pos) - pos - 8));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
  return v;
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  std::string cs = ascii_lower(trim_ascii(charset));
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") return text::lossy_utf8(bytes);
  // GBK and GB2312 pages are decoded with their superset, as browsers do.
  if (cs == "gbk" || cs == "gb2312" || cs == "x-gbk" || cs == "cp936") cs = "GB18030";
  iconv_t cd = iconv_open("UTF-8", cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::lossy_utf8(bytes);
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 16);
  std::string in(bytes);
  char* src = in.data();
  size_t src_left = in.size();
  char buf[4096];
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // Invalid or truncated sequence: one replacement character, then go on after the byte.
      out += "\xEF\xBF\xBD";
      ++src;
      --src_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::string url_with_query(std::string_view url, const Pairs& query) {
  if (query.empty()) return std::string(url);
  auto hash = url.find('#');
  std::string base(url.substr(0, hash));
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : url.substr(hash);
  auto q = base.find('?');
  if (q == std::string::npos) {
    base.push_back('?');
  } else if (q + 1 < base.size() && base.back() != '&') {
    base.push_back('&');
  }
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!first) base.push_back('&');
    first = false;
    form_encode(base, name);
    base.push_back('=');
    form_encode(base, value);
  }
  base.append(fragment);
  return base;
}

std::string SendError::text() const {
  if (too_large) return fmt::format("响应体过大（{} 字节，上限 {}），拒绝读取", too_large->length, too_large->limit);
  if (client) return client->text;
  return "未知错误";
}

// ---- clients ----------------------------------------------------------------------------------

Result<ClientPtr> build_client(std::optional<std::string> proxy, std::uint64_t timeout_secs, std::string user_agent,
                               bool compress, ClientOptions options) {
  if (auto lib = curl::load(); !lib) return fail(lib.error());
  if (g_fail_builds) return fail("客户端初始化失败：测试要求构建失败");
  ClientKey key{std::move(user_agent), proxy, timeout_secs, compress, options};
  std::optional<std::string> effective;
  // An address the client cannot use is dropped: the client then connects directly.
  if (proxy && proxy_supported(*proxy)) effective = *proxy;
  std::shared_ptr<CookieJar> jar;
  if (options.cookie_store) {
    jar = std::make_shared<CookieJar>();
    if (!jar->share) return fail("客户端初始化失败：无法创建 Cookie 存储");
  }
  return std::make_shared<const Client>(std::move(key), std::move(effective), std::move(jar));
}

Result<ClientPtr> build_client(std::optional<std::string> proxy, std::uint64_t timeout_secs, std::string user_agent,
                               bool compress) {
  return build_client(std::move(proxy), timeout_secs, std::move(user_agent), compress, ClientOptions{});
}

namespace {
std::mutex g_cache_mu;
std::map<ClientKey, ClientPtr>& cache() {
  static auto* m = new std::map<ClientKey, ClientPtr>();
  return *m;
}
}  // namespace

Result<ClientPtr> shared_client(std::optional<std::string> proxy, std::uint64_t timeout_secs, std::string user_agent,
                                bool compress, ClientOptions options) {
  if (options.cookie_store)
    return build_client(std::move(proxy), timeout_secs, std::move(user_agent), compress, options);
  ClientKey key{user_agent, proxy, timeout_secs, compress, options};
  {
    std::lock_guard lk(g_cache_mu);
    auto it = cache().find(key);
    if (it != cache().end()) return it->second;
  }
  auto built = build_client(std::move(proxy), timeout_secs, std::move(user_agent), compress, options);
  if (!built) return built;
  std::lock_guard lk(g_cache_mu);
  cache()[key] = *built;
  return built;
}

Result<ClientPtr> shared_client(std::optional<std::string> proxy, std::uint64_t timeout_secs, std::string user_agent,
                                bool compress) {
  return shared_client(std::move(proxy), timeout_secs, std::move(user_agent), compress, ClientOptions{});
}

namespace testing {
void fail_client_builds(bool fail) { g_fail_builds = fail; }
std::size_t shared_client_count() {
  std::lock_guard lk(g_cache_mu);
  return cache().size();
}
}  // namespace testing

namespace {

struct Hop {
  HttpResponse response;
  std::string redirect;  // the absolute target of a redirect this client follows itself
};

// The scheme and host of a URL, lower-cased; empty when it does not parse.
std::pair<std::string, std::string> scheme_and_host(const std::string& url) {
  CURLU* u = curl::url();
  std::pair<std::string, std::string> out;
  if (curl::url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl::url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) out.first = ascii_lower(scheme);
    if (curl::url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out.second = ascii_lower(host);
    curl::free(scheme);
    curl::free(host);
  }
  curl::url_cleanup(u);
  return out;
}

SendError refused(std::string_view why, const std::string& url) {
  return SendError{ClientError{ErrorKind::Request, fmt::format("{}（{}）", why, url)}, {}};
}

}  // namespace

// How the transfer reaches its host: limits, protocols, the address checks, cookies, TLS, proxy
// and pinned addresses.
static void set_connection(Transfer& t, const ClientKey& key_, const std::optional<std::string>& proxy_,
                           const std::shared_ptr<CookieJar>& cookies, const HttpRequest& request) {
  const ClientOptions& opts = key_.options;
  CURL* e = t.easy;
  curl::easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl::easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl::easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (!request.exact_headers) curl::easy_setopt(e, CURLOPT_USERAGENT, key_.user_agent.c_str());
  curl::easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::uint64_t>(key_.timeout_secs * 1000, 1)));
  if (request.connect_timeout_ms > 0)
    curl::easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_ms));
  const char* protocols = opts.https_only ? "https" : "http,https";
  curl::easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl::easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (opts.public_only) {
    // Each hop is checked before it is asked: the caller follows redirects.
    curl::easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    t.own_redirects = true;
    // Through a proxy the socket goes to the proxy, not to the host: only the name is checked.
    t.check_address = !proxy_;
    t.host = scheme_and_host(t.url).second;
    curl::easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl::easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  } else {
    curl::easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl::easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  if (request.fresh_connection) {
    curl::easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl::easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (cookies) {
    curl::easy_setopt(e, CURLOPT_SHARE, cookies->share);
    curl::easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the engine on, nothing read from disk
  }
  // gzip and brotli are always decoded; the compress flag only separates cached clients.
  if (!request.exact_headers) curl::easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, br");
  curl::easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl::easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Never the environment's proxy: "" means no proxy at all, and NO_PROXY is not consulted.
  curl::easy_setopt(e, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");
  curl::easy_setopt(e, CURLOPT_NOPROXY, "");
  // curl takes the first line that matches, so the pinned address goes ahead of any mapping.
  if (request.pin) t.connect_to = curl::slist_append(t.connect_to, request.pin->c_str());
#ifdef VARO_TEST_BUILD
  // An HTTP proxy resolves names itself; the mapping stands in for this machine's resolver only.
  if (!proxy_ || proxy_->starts_with("socks")) {
    for (const auto& line : test_seams::connect_to_lines())
      t.connect_to = curl::slist_append(t.connect_to, line.c_str());
  }
  if (auto ca = test_seams::ca_file()) {
    curl::easy_setopt(e, CURLOPT_CAINFO, ca->c_str());
    curl::easy_setopt(e, CURLOPT_PROXY_CAINFO, ca->c_str());
  }
#endif
  if (request.ca_file) curl::easy_setopt(e, CURLOPT_CAINFO, request.ca_file->c_str());
  if (t.connect_to) curl::easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to);
}

// What the transfer asks: its headers, its body and method, and where the answer goes.
static void set_request(Transfer& t, const HttpRequest& request, bool with_body) {
  CURL* e = t.easy;
  for (const auto& [name, value] : request.headers) {
    auto line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl::slist_append(t.header_list, line.c_str());
  }
  if (request.exact_headers) {
    // An empty header switches off the one the client would add by itself.
    for (const char* off : {"User-Agent:", "Accept:", "Expect:"})
      t.header_list = curl::slist_append(t.header_list, off);
  }
  if (with_body && request.raw_body) {
    t.post_body = *request.raw_body;
    if (!request.raw_body_type.empty())
      t.header_list = curl::slist_append(t.header_list, ("Content-Type: " + request.raw_body_type).c_str());
  } else if (with_body && request.json_body) {
    t.post_body = request.json_body->dump();
    t.header_list = curl::slist_append(t.header_list, "Content-Type: application/json");
  }
  const bool has_body = with_body && (request.raw_body || request.json_body);
  if (has_body) {
    curl::easy_setopt(e, CURLOPT_POST, 1L);
    curl::easy_setopt(e, CURLOPT_POSTFIELDS, t.post_body.c_str());
    curl::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.post_body.size()));
  }
  if (request.method == "HEAD") {
    curl::easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && has_body) {
    curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  } else if (request.method == "PUT" || (request.method == "POST" && !has_body)) {
    // PUT carries its body like a POST; a POST without one still says so.
    curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (t.header_list) curl::easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  curl::easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl::easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl::easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl::easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (t.cancelled) {
    curl::easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl::easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl::easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  }
}

// One exchange with one URL. `with_body` false sends a GET whatever the request holds (a 301, 302
// or 303 redirect after a POST).
static runtime::Task<std::expected<Hop, SendError>> transfer(const ClientKey& key_,
                                                             const std::optional<std::string>& proxy_,
                                                             const std::shared_ptr<CookieJar>& cookies, std::string url,
                                                             const HttpRequest& request, bool with_body) {
  auto t = std::make_shared<Transfer>();
  t->url = std::move(url);
  t->max_body = request.max_body_bytes;
  t->bytes_mode = request.bytes;
  t->on_chunk = request.on_chunk;
  if (request.on_body) t->sink = &request.on_body;
  if (request.cancelled) t->cancelled = &request.cancelled;
  t->cookies = cookies;
  const ClientOptions& opts = key_.options;
  t->easy = curl::easy_init();
  if (!t->easy) co_return std::unexpected(SendError{ClientError{ErrorKind::Request, "发送请求失败：无法创建请求"}, {}});
  CURL* e = t->easy;
  set_connection(*t, key_, proxy_, cookies, request);
  set_request(*t, request, with_body);

  // A named object, not a temporary: GCC 12 destroys capturing closures that are temporaries of a
  // co_await expression twice.
  auto start = [t](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    using H = decltype(handler);
    auto shared = std::make_shared<H>(std::move(handler));
    // The handler clears its own cancellation slot when it runs.
    t->on_done = [shared, ex](Outcome o) { asio::post(ex, [shared, o]() mutable { (*shared)(o); }); };
    if (slot.is_connected()) {
      std::weak_ptr<Transfer> weak = t;
      slot.assign([weak](asio::cancellation_type) {
        if (auto tr = weak.lock()) Driver::get().cancel(tr);
      });
    }
    Driver::get().add(t);
  };
  Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(std::move(start),
                                                                                                asio::use_awaitable);

  if (outcome.aborted || t->cancelled_by_caller)
    co_return std::unexpected(SendError{ClientError{ErrorKind::Aborted, "请求已取消"}, {}});
  if (t->refused_address) co_return std::unexpected(refused("拒绝连接非公网地址", t->url));
  if (t->too_large) co_return std::unexpected(SendError{{}, t->too_large});
  if (outcome.code != CURLE_OK) {
    auto kind = classify(outcome.code, t->final_headers);
    std::string detail = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl::easy_strerror(outcome.code));
    co_return std::unexpected(SendError{
        ClientError{kind,
                    text::with_detail(
                        fmt::format("{}（{}）：{}", kind_text(kind), t->url, transfer_sentence(outcome.code)), detail),
                    connection_made(e, t->url)},
        {}});
  }
  Hop hop;
  long code = 0;
  curl::easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  hop.response.status = static_cast<std::uint16_t>(code);
  hop.response.headers = std::move(t->headers);
  if (opts.public_only) {
    char* target = nullptr;
    if (curl::easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) hop.redirect = target;
  }
  if (request.on_body) {
    // The body went to the sink.
  } else if (request.bytes) {
    hop.response.body = std::move(t->body);
  } else {
    hop.response.body = decode_text(t->body, charset_of(t->content_type));
    if (hop.response.body.size() > request.max_body_bytes)
      co_return std::unexpected(SendError{{}, BodyTooLarge{hop.response.body.size(), request.max_body_bytes}});
  }
  co_return hop;
}

runtime::Task<std::expected<HttpResponse, SendError>> Client::send(const HttpRequest& request) const {
  std::string url = url_with_query(request.url, request.query);
  bool with_body = true;
  constexpr int kMaxRedirects = 10;
  for (int hops = 0;; ++hops) {
    if (key_.options.public_only || key_.options.https_only) {
      auto [scheme, host] = scheme_and_host(url);
      if (key_.options.https_only && scheme != "https") co_return std::unexpected(refused("只允许 https 地址", url));
      if (key_.options.public_only && !host_may_be_public(host)) {
        bool allowed = false;
#ifdef VARO_TEST_BUILD
        allowed = test_seams::host_mapped(host);
#endif
        if (!allowed) co_return std::unexpected(refused("拒绝连接非公网地址", url));
      }
    }
    auto hop = co_await transfer(key_, proxy_, cookies_, url, request, with_body);
    if (!hop) co_return std::unexpected(std::move(hop.error()));
    const auto status = hop->response.status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!key_.options.public_only || !redirect || hop->redirect.empty()) co_return std::move(hop->response);
    if (hops + 1 > kMaxRedirects)
      co_return std::unexpected(
          SendError{ClientError{ErrorKind::Request, fmt::format("发送请求失败（{}）：重定向次数过多", url)}, {}});
    if (status != 307 && status != 308) with_body = false;
    url = std::move(hop->redirect);
  }
}

}  // namespace varo::net
