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

#include "core/error_detail.hpp"
#include "core/http_status.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace varo::share::tunnel {

namespace fs = std::filesystem;

const std::array<std::string_view, 2> kPublicGithubProxies = {"https://gh-proxy.com/", "https://ghfast.top/"};

namespace {

std::string sys_text(int err) { return text::errno_text(err); }

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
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

namespace {
constexpr std::uint64_t kConnectLimitMs = 15'000;
constexpr std::uint64_t kWholeRequestSecs = 600;
}  // namespace

const std::optional<std::string>& DownloadClient::proxy() const { return client_->proxy(); }

std::optional<DownloadClient> build_download_client(std::optional<std::string> proxy) {
  auto client = net::build_client(std::move(proxy), kWholeRequestSecs, std::string(), false);
  if (!client) return std::nullopt;
  DownloadClient c;
  c.client_ = std::move(*client);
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

Status create_component_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(fmt::format("创建组件目录失败：{}：{}", paths::display(dir), text::error_code_text_with_detail(ec)));
  return {};
}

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
  const fs::path* destination = nullptr;
  const Progress* progress = nullptr;
  std::string_view status_template;
  int fd = -1;
  fs::path file;
  bool started = false;  // the 2xx head was seen and the file exists
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;  // set by the sink (status, file trouble)

  ~AttemptState() {
    if (fd >= 0) ::close(fd);
  }

  // At the final answer's head: a 2xx status opens the working file.
  bool begin(std::uint16_t status, std::optional<std::uint64_t> length) {
    if (status < 200 || status > 299) {
      error = fmt::format(fmt::runtime(status_template), status_with_reason(status));
      return false;
    }
    total = length;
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

  bool take(std::uint16_t status, std::optional<std::uint64_t> length, std::string_view block) {
    if (!started && !begin(status, length)) return false;
    if (const int e = io::write_all(fd, block.data(), block.size()); e != 0) {
      error = fmt::format("写入失败：{}", sys_text(e));
      return false;
    }
    received += block.size();
    (*progress)(received, total);
    return true;
  }
};

std::optional<std::uint64_t> stated_length(const net::Pairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    char* end = nullptr;
    auto len = std::strtoull(value.c_str(), &end, 10);
    if (!value.empty() && end && *end == '\0') return len;
  }
  return std::nullopt;
}

}  // namespace

Result<Fetched> fetch_to_working_file(DownloadClient& client, const std::string& address, const fs::path& destination,
                                      const CancelSubscription& cancel, const Progress& progress,
                                      std::string_view status_template) {
  AttemptState st;
  st.destination = &destination;
  st.progress = &progress;
  st.status_template = status_template;
  net::HttpRequest request;
  request.url = address;
  request.connect_timeout_ms = kConnectLimitMs;
  // The file exactly as the server keeps it: no encoding asked for, no agent string of the client's.
  request.exact_headers = true;
  request.bytes = true;
  request.on_body = [&st](std::uint16_t status, std::optional<std::uint64_t> length, std::string_view block) {
    return st.take(status, length, block);
  };
  request.cancelled = [&cancel] { return cancel.fired(); };
  // Downloads run as blocking steps; the transfer itself waits on net/'s driver thread.
  auto sent = runtime::block_on(client.client_->send(request));

  auto failed = [&](std::string text) -> Result<Fetched> {
    if (st.fd >= 0) ::close(std::exchange(st.fd, -1));
    std::error_code ec;
    if (!st.file.empty()) fs::remove(st.file, ec);
    return fail(std::move(text));
  };
  if (st.error) return failed(*st.error);
  if (!sent) {
    if (sent.error().client && sent.error().client->kind == net::ErrorKind::Aborted)
      return failed(std::string(kCancelMarker));
    return failed(sent.error().text());
  }
  // An empty body never reached the sink: its head is judged now.
  if (!st.started && !st.begin(sent->status, stated_length(sent->headers))) return failed(*st.error);
  if (::close(std::exchange(st.fd, -1)) != 0) return failed(fmt::format("写入失败：{}", sys_text(errno)));
  Fetched out{WorkingFile(st.file), st.received};
  st.file.clear();
  return out;
}

}  // namespace varo::share::tunnel
