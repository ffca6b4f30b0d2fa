#include "share/components/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/url/parse.hpp>

#include "core/error_detail.hpp"
#include "core/http_status.hpp"
#include "core/io.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "net/curl_lib.hpp"

namespace varo::share::tunnel {

namespace fs = std::filesystem;

const std::array<std::string_view, 2> kPublicGithubProxies = {"https://gh-proxy.com/", "https://ghfast.top/"};

namespace {

std::string sys_text(int err) { return text::errno_text(err); }

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool usable_proxy(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return false;
  auto scheme = varo::text::ascii_lower(u->scheme());
  bool known = scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
               scheme == "socks5" || scheme == "socks5h";
  return known && !u->host().empty();
}

// ---- the cancel signal ----
std::atomic<std::uint64_t> g_cancel_counter{0};
std::atomic<std::size_t> g_subscribers{0};
std::mutex g_cancel_mu;  // a cancel and a new subscription never interleave

}  // namespace

// ---- channels ----

std::vector<std::string> split_mirror_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    piece = strip_trailing_slashes(varo::text::trim_unicode(piece));
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::string normalize_source_id(std::string_view id) {
  auto t = varo::text::trim_unicode(varo::text::is_valid_utf8(id) ? id : std::string_view{});
  for (std::string_view known : {"auto", "self", "github", "proxy", "gh-mirror"})
    if (varo::text::iequals_ascii(t, known)) return std::string(known);
  return "auto";
}

std::vector<std::string> self_hosted_bases(const ComponentSource& component) {
  if (const char* v = std::getenv(component.mirror_env.c_str()); v && varo::text::is_valid_utf8(v)) {
    auto list = split_mirror_list(v);
    if (!list.empty()) return list;
  }
  std::vector<std::string> out;
  for (const auto& b : component.default_bases)
    for (auto& piece : split_mirror_list(b)) out.push_back(std::move(piece));
  return out;
}

std::vector<DownloadCandidate> standard_candidates(const ComponentSource& component) {
  std::vector<DownloadCandidate> out;
  for (const auto& base : self_hosted_bases(component))
    out.push_back({fmt::format("自建镜像 {}", base), base + "/" + component.file_name, std::nullopt, "self"});
  out.push_back({"GitHub 直连", component.github_url, std::nullopt, "github"});
  out.push_back({"GitHub（本机代理）", component.github_url, std::string(kProxyMarker), "proxy"});
  for (auto prefix : kPublicGithubProxies)
    out.push_back({fmt::format("镜像 {}", strip_trailing_slashes(prefix)), std::string(prefix) + component.github_url,
                   std::nullopt, "gh-mirror"});
  return out;
}

std::vector<DownloadCandidate> normalize_download_source(std::vector<DownloadCandidate> candidates,
                                                         std::string_view source) {
  auto id = normalize_source_id(source);
  if (id == "auto") return candidates;
  std::vector<DownloadCandidate> chosen, rest;
  for (auto& c : candidates) (c.source == id ? chosen : rest).push_back(std::move(c));
  for (auto& c : rest) chosen.push_back(std::move(c));
  return chosen;
}

std::string summarize_channel_failures(const std::vector<std::string>& failures) {
  if (failures.empty()) return "网络不可达";
  if (failures.size() == 1) return failures.front();
  return fmt::format("共尝试 {} 条通道，全部失败 —— {}", failures.size(), fmt::join(failures, "；"));
}

AttemptProxy resolve_attempt_proxy(const DownloadCandidate& candidate,
                                   const std::vector<std::optional<std::string>>& proxy_candidates) {
  if (!candidate.proxy) return {};
  if (*candidate.proxy != kProxyMarker) return {false, candidate.proxy};
  for (const auto& p : proxy_candidates)
    if (p) return {false, p};
  return {true, std::nullopt};
}

// ---- cancel ----

CancelSubscription::CancelSubscription() {
  std::lock_guard lk(g_cancel_mu);
  seen_ = g_cancel_counter.load();
  ++g_subscribers;
}

CancelSubscription::~CancelSubscription() {
  std::lock_guard lk(g_cancel_mu);
  --g_subscribers;
}

bool CancelSubscription::fired() const { return g_cancel_counter.load() != seen_; }

void cancel_component_downloads() {
  std::lock_guard lk(g_cancel_mu);
  if (g_subscribers.load() > 0) ++g_cancel_counter;
}

std::size_t component_download_subscribers() { return g_subscribers.load(); }

// ---- client ----

DownloadClient::~DownloadClient() {
  if (easy_) net::curl::easy_cleanup(static_cast<CURL*>(easy_));
}
DownloadClient::DownloadClient(DownloadClient&& o) noexcept
    : easy_(std::exchange(o.easy_, nullptr)), proxy_(std::move(o.proxy_)) {}
DownloadClient& DownloadClient::operator=(DownloadClient&& o) noexcept {
  if (this != &o) {
    if (easy_) net::curl::easy_cleanup(static_cast<CURL*>(easy_));
    easy_ = std::exchange(o.easy_, nullptr);
    proxy_ = std::move(o.proxy_);
  }
  return *this;
}

std::optional<DownloadClient> build_download_client(std::optional<std::string> proxy) {
  if (!net::curl::load()) return std::nullopt;
  CURL* e = net::curl::easy_init();
  if (!e) return std::nullopt;
  DownloadClient c;
  c.easy_ = e;
  if (proxy && usable_proxy(*proxy)) c.proxy_ = std::move(proxy);
  return c;
}

// ---- working files ----

WorkingFile& WorkingFile::operator=(WorkingFile&& o) noexcept {
  if (this != &o) {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

WorkingFile::~WorkingFile() {
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
}

Status WorkingFile::commit(const fs::path& target) {
  std::error_code ec;
  fs::rename(path_, target, ec);
  if (ec) return fail(text::error_code_text(ec));
  path_.clear();
  return {};
}

namespace {
std::string working_prefix(const fs::path& destination) { return "." + destination.filename().string() + ".download-"; }

// A new file only this process can have made: random name, O_EXCL, owner-only.
Result<std::pair<fs::path, int>> create_working_file(const fs::path& destination) {
  std::string tmpl = (destination.parent_path() / (working_prefix(destination) + "XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(sys_text(errno));
  return std::make_pair(fs::path(tmpl), fd);
}
}  // namespace

void sweep_working_files(const fs::path& destination) {
  std::error_code ec;
  auto prefix = working_prefix(destination);
  for (fs::directory_iterator it(destination.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    std::error_code rm;
    if (name.starts_with(prefix) && it->is_regular_file(rm)) fs::remove(it->path(), rm);
  }
}

// ---- one attempt ----

std::string status_with_reason(unsigned code) {
  const auto phrase = text::http_reason_phrase(code);
  return phrase ? fmt::format("{} {}", code, *phrase) : "<unknown status code>";
}

namespace {

struct AttemptState {
  CURL* easy = nullptr;
  const fs::path* destination = nullptr;
  const CancelSubscription* cancel = nullptr;
  const Progress* progress = nullptr;
  std::string_view status_template;
  int fd = -1;
  fs::path file;
  bool started = false;  // the 2xx head was seen and the file exists
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;  // set by the callbacks (cancel, status, file trouble)

  ~AttemptState() {
    if (fd >= 0) ::close(fd);
  }

  long status() const {
    long code = 0;
    net::curl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // At the final answer's head: a 2xx status opens the working file.
  bool begin() {
    long code = status();
    if (code < 200 || code > 299) {
      error = fmt::format(fmt::runtime(status_template), status_with_reason(static_cast<unsigned>(code)));
      return false;
    }
    curl_off_t len = -1;
    net::curl::easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (len >= 0) total = static_cast<std::uint64_t>(len);
    auto created = create_working_file(*destination);
    if (!created) {
      error = fmt::format("创建文件失败：{}", created.error());
      return false;
    }
    file = created->first;
    fd = created->second;
    started = true;
    (*progress)(0, total);
    return true;
  }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<AttemptState*>(user);
  const size_t len = size * n;
  if (st->cancel->fired()) {
    st->error = std::string(kCancelMarker);
    return 0;
  }
  if (!st->started && !st->begin()) return 0;
  if (const int e = io::write_all(st->fd, data, len); e != 0) {
    st->error = fmt::format("写入失败：{}", sys_text(e));
    return 0;
  }
  st->received += len;
  (*st->progress)(st->received, st->total);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<AttemptState*>(user);
  if (st->cancel->fired()) {
    st->error = std::string(kCancelMarker);
    return 1;
  }
  return 0;
}

std::string transport_text(CURLcode code, const char* detail) {
  std::string kind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_PROXY: kind = "连接失败"; break;
    case CURLE_OPERATION_TIMEDOUT: kind = "请求超时"; break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: kind = "读取响应失败"; break;
    default: kind = "请求失败";
  }
  // libcurl's words go behind the Chinese kind, for 详情 and the log.
  return varo::text::with_detail(kind,
                                 varo::text::error_chain_text({net::curl::easy_strerror(code), detail ? detail : ""}));
}

}  // namespace

Result<Fetched> fetch_to_working_file(DownloadClient& client, const std::string& address, const fs::path& destination,
                                      const CancelSubscription& cancel, const Progress& progress,
                                      std::string_view status_template) {
  CURL* e = static_cast<CURL*>(client.easy_);
  net::curl::easy_reset(e);
  AttemptState st;
  st.easy = e;
  st.destination = &destination;
  st.cancel = &cancel;
  st.progress = &progress;
  st.status_template = status_template;
  char errbuf[CURL_ERROR_SIZE] = {};
  net::curl::easy_setopt(e, CURLOPT_URL, address.c_str());
  net::curl::easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  net::curl::easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  net::curl::easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 15L);
  net::curl::easy_setopt(e, CURLOPT_TIMEOUT, 600L);
  net::curl::easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  net::curl::easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  net::curl::easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  net::curl::easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  net::curl::easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  net::curl::easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Neither the environment's proxy variables nor any other automatic proxy: "" is no proxy.
  net::curl::easy_setopt(e, CURLOPT_PROXY, client.proxy() ? client.proxy()->c_str() : "");
  net::curl::easy_setopt(e, CURLOPT_NOPROXY, "");
  net::curl::easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  net::curl::easy_setopt(e, CURLOPT_WRITEDATA, &st);
  net::curl::easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  net::curl::easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  net::curl::easy_setopt(e, CURLOPT_XFERINFODATA, &st);
  curl_slist* connect_to = nullptr;
#ifdef VARO_TEST_BUILD
  if (!client.proxy() || client.proxy()->starts_with("socks")) {
    for (const auto& line : test_seams::connect_to_lines())
      connect_to = net::curl::slist_append(connect_to, line.c_str());
    if (connect_to) net::curl::easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  }
  auto ca = test_seams::ca_file();
  if (ca) {
    net::curl::easy_setopt(e, CURLOPT_CAINFO, ca->c_str());
    net::curl::easy_setopt(e, CURLOPT_PROXY_CAINFO, ca->c_str());
  }
#endif
  CURLcode code = net::curl::easy_perform(e);
  if (connect_to) net::curl::slist_free_all(connect_to);

  auto failed = [&](std::string text) -> Result<Fetched> {
    if (st.fd >= 0) ::close(std::exchange(st.fd, -1));
    std::error_code ec;
    if (!st.file.empty()) fs::remove(st.file, ec);
    return fail(std::move(text));
  };
  if (st.error) return failed(*st.error);
  if (code != CURLE_OK) return failed(transport_text(code, errbuf[0] ? errbuf : nullptr));
  // An empty body never reached the body callback: its head is judged now.
  if (!st.started && !st.begin()) return failed(*st.error);
  if (::close(std::exchange(st.fd, -1)) != 0) return failed(fmt::format("写入失败：{}", sys_text(errno)));
  Fetched out{WorkingFile(st.file), st.received};
  st.file.clear();
  return out;
}

}  // namespace varo::share::tunnel
