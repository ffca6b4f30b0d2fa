#pragma once
// The download channels of the optional share components (the tunnel program and the encoder
// package): the channel choices, the standard candidate list and its order by the chosen source,
// mirror overrides, the client of one attempt, the shared cancel signal, one attempt's transfer into
// a private working file, and the summary of failed attempts.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace varo::net {
class Client;
}

namespace varo::share::tunnel {

// A cancelled download fails with exactly this text; callers find it inside error texts.
inline constexpr std::string_view kCancelMarker = "__varo_download_cancelled__";
// The proxy field that stands for the first proxy the application knows of.
inline constexpr std::string_view kProxyMarker = "__PROXY__";

struct DownloadCandidate {
  std::string label;
  std::string address;
  std::optional<std::string> proxy;  // none, kProxyMarker, or a proxy address
  std::string source;                // "self", "github", "proxy" or "gh-mirror"
  bool operator==(const DownloadCandidate&) const = default;
};

// What one component gives the channel machinery.
struct ComponentSource {
  std::string mirror_env;                  // the variable that overrides the self-hosted bases
  std::vector<std::string> default_bases;  // the maker's download folder(s), without trailing "/"
  std::string file_name;                   // fetched under each self-hosted base
  std::string github_url;                  // the full GitHub release address
};

// Public GitHub download proxies, in their fixed order; the GitHub address is appended unchanged.
extern const std::array<std::string_view, 2> kPublicGithubProxies;

std::vector<std::string> split_mirror_list(std::string_view text);
// "auto", "self", "github", "proxy" or "gh-mirror"; anything else (trimmed, any case) is "auto".
std::string normalize_source_id(std::string_view id);
std::vector<std::string> self_hosted_bases(const ComponentSource& component);
std::vector<DownloadCandidate> standard_candidates(const ComponentSource& component);
std::vector<DownloadCandidate> normalize_download_source(std::vector<DownloadCandidate> candidates,
                                                         std::string_view source);
std::string summarize_channel_failures(const std::vector<std::string>& failures);

// The proxy of one attempt: none for a direct connection; "skip" when the candidate stands for a
// proxy and the application knows of none.
struct AttemptProxy {
  bool skip = false;
  std::optional<std::string> address;
};
AttemptProxy resolve_attempt_proxy(const DownloadCandidate& candidate,
                                   const std::vector<std::optional<std::string>>& proxy_candidates);

// ---- the shared cancel signal ----

// One subscription of a running download: fired as soon as the process-wide counter moved after
// the subscription was taken.
class CancelSubscription {
 public:
  CancelSubscription();
  ~CancelSubscription();
  CancelSubscription(const CancelSubscription&) = delete;
  CancelSubscription& operator=(const CancelSubscription&) = delete;
  bool fired() const;

 private:
  std::uint64_t seen_ = 0;
};

// Ends every download subscribed now; with none subscribed it changes nothing, so a cancel never
// reaches a download that starts later.
void cancel_component_downloads();
std::size_t component_download_subscribers();

// ---- one attempt ----

// Received bytes, and the announced total when there is one. Cheap; called from the download thread.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// The HTTP client of one attempt, one of net/'s: no automatic proxy of any kind, 15 s to connect,
// 600 s for the whole request, redirects followed.
class DownloadClient {
 public:
  // The proxy the client really uses.
  const std::optional<std::string>& proxy() const;

 private:
  friend std::optional<DownloadClient> build_download_client(std::optional<std::string> proxy);
  friend Result<struct Fetched> fetch_to_working_file(DownloadClient&, const std::string&, const std::filesystem::path&,
                                                      const CancelSubscription&, const Progress&, std::string_view);
  DownloadClient() = default;
  std::shared_ptr<const net::Client> client_;
};

// None when the client cannot be made. A proxy address net/'s clients cannot use is left out (a
// direct client).
std::optional<DownloadClient> build_download_client(std::optional<std::string> proxy);

// A finished body in its private working file beside the destination; the file is removed with the
// object unless it was moved into place.
class WorkingFile {
 public:
  WorkingFile() = default;
  explicit WorkingFile(std::filesystem::path path) : path_(std::move(path)) {}
  WorkingFile(WorkingFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  WorkingFile& operator=(WorkingFile&& o) noexcept;
  ~WorkingFile();
  const std::filesystem::path& path() const { return path_; }
  // Renames the file to `target` (same folder, so the step is atomic).
  Status commit(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
};

struct Fetched {
  WorkingFile file;
  std::uint64_t received = 0;
};

// GET of `address` into a new private working file beside `destination` (created only when the
// answer is 2xx). Error texts: `status_template` filled with the status and its reason phrase;
// "创建文件失败：{}"; "写入失败：{}"; the transport error with its causes; exactly the cancel marker.
// A failed attempt leaves no file behind.
Result<Fetched> fetch_to_working_file(DownloadClient& client, const std::string& address,
                                      const std::filesystem::path& destination, const CancelSubscription& cancel,
                                      const Progress& progress, std::string_view status_template);

// "404 Not Found"; "<unknown status code>" for a code without a standard phrase.
std::string status_with_reason(unsigned code);

// The folder a component is installed into, made when missing. Error: "创建组件目录失败：{folder}：{why}",
// the system's own words behind 详情.
Status create_component_dir(const std::filesystem::path& dir);

// Removes working files that an interrupted run left beside `destination`.
void sweep_working_files(const std::filesystem::path& destination);

}  // namespace varo::share::tunnel
