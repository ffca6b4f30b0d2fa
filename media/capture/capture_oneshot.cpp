// Finding the capture helper and its one-shot runs: listings, preview image, capability probe.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/paths.hpp"
#include "core/shutdown.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/capture/capture_client.hpp"
#include "media/capture/capture_internal.hpp"
#include "media/capture/capture_json.hpp"
#include "media/capture/poison_lock.hpp"

namespace varo::media::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Resolves which helper executable to use, runs it to its end with one argument list, and turns
// its standard output into typed results or one error text. Listings, preview and probe all go
// through run_helper_once, which counts the launch, spawns the child, drains both pipes on their
// own threads and waits for the exit under a time limit. The bytes then go to a JSON reader or to
// the bitmap check, and a refusal there fails the whole call. Launch counts and the last probe
// report are process-wide, each behind its own mutex.
constexpr const char* kModule = "varo_vodorez_lib::share::capture";
constexpr const char* kHelperFile = "lumo-capture";

// The error_code overload turns a lookup that fails, for example for lack of permission, into
// false instead of an exception, so a search can go on to its next candidate.
bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

// Flips to true at the first use of the installed helper, which keeps the fallback notice to one
// line per process however often the path is looked up.
std::atomic<bool> g_fallback_noticed{false};

std::mutex g_program_dir_mutex;
fs::path g_program_dir_override;

// An empty override means there is none. The path is returned by value, so the caller holds its
// own copy once the lock is released.
fs::path program_dir() {
  {
    std::lock_guard lock(g_program_dir_mutex);
    if (!g_program_dir_override.empty()) return g_program_dir_override;
  }
  return paths::executable_dir();
}

// Runs of one call closer together than this, four in a row, are a retry storm. Normal work
// repeats a call at its own pace (automatic match recording previews the game window every 2 s,
// so four previews span at least 6 s); a loop that retries without waiting runs far faster.
constexpr auto kStormSpan = 3s;

struct LaunchCount {
  std::uint32_t count = 0;
  std::chrono::steady_clock::time_point group_start;  // launch 4k + 1 of this call
};

// Counts are keyed by the joined arguments alone, so the same call made through two different
// executables shares one entry, while previews of two different windows are counted apart.
struct LaunchCounter {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, LaunchCount> counts;
};

LaunchCounter& launch_counter() {
  static LaunchCounter c;
  return c;
}

// The result serves as map key and as text for logs and errors; the child gets the argument vector
// itself, so a space inside an argument does not split it there.
std::string join_args(const std::vector<std::string>& args) {
  std::string key;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) key += ' ';
    key += args[i];
  }
  return key;
}

void account_launch(const fs::path& exe, const std::string& key, const std::vector<std::string>& args) {
  auto launch_line = [&] { VARO_LOG("info", kModule, "启动侧车：{} {}", exe.string(), key); };
  auto& c = launch_counter();
  std::lock_guard lock(c.mutex);
  // After the flag is set the counts are no longer touched: each launch is logged and the storm
  // check is skipped, but the launch itself still goes ahead.
  if (c.poisoned) {
    launch_line();
    return;
  }
  PoisonOnFailure poison(c.poisoned);
  LaunchCount& entry = c.counts[key];
  const std::uint32_t old = entry.count;
  const std::uint32_t now = old + 1;
  entry.count = now;
  const auto at = test_seams::steady_now();
  // Launches are judged in fixed groups, 1 to 4, 5 to 8 and so on. Launches at 0, 1, 2 and 2.9 s
  // report an error at the fourth, since 2.9 s is under the span; at 0, 2, 4 and 6 s the group
  // spans 6 s and nothing is reported.
  if (now % 4 == 1) entry.group_start = at;
  // The source listing is exempt from the storm error, though its launches are still counted. Only
  // the exact single argument matches, so the microphone listing is not exempt.
  bool is_list = args.size() == 1 && args[0] == "--list";
  if (!is_list && now % 4 == 0 && at - entry.group_start < kStormSpan)
    VARO_LOG("error", kModule, "启动侧车频次异常：同一调用已重复第 {} 次，可能存在重试风暴", now);
  // The start line appears for the first launch of a key only, which keeps a periodic preview from
  // filling the log.
  if (old == 0) launch_line();
}

// The flag tells "too much output, dropped" apart from "no output", since the bytes are empty in
// both cases.
struct Collected {
  std::string bytes;
  bool over_limit = false;
};

// Drains a pipe to its end in 8 KiB chunks, keeping at most `limit` bytes.
// `keep_head`: keep the first `limit` bytes and drop the rest (a diagnostic text); otherwise more
// than `limit` bytes drops everything (an image that must be whole).
void drain_limited(int fd, std::size_t limit, Collected& out, bool keep_head) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe. A read error other than an interruption ends the loop the same
    // way and keeps what was read so far.
    if (n <= 0) break;
    // Reading goes on after the limit is passed, because a helper blocked on a full pipe could not
    // exit and the run would end in a time-out instead of the size error.
    if (out.over_limit) continue;
    if (keep_head) {
      // The inner min keeps the subtraction from wrapping below zero. With a limit of 65536 and
      // 61440 bytes held, a read of 8192 appends 4096; later reads append 0.
      out.bytes.append(buf, std::min(static_cast<std::size_t>(n), limit - std::min(limit, out.bytes.size())));
      continue;
    }
    // Exactly `limit` bytes are accepted. With a limit of 10000 and 8192 held, another 8192 would
    // make 16384, so everything is released and the flag is set.
    if (out.bytes.size() + static_cast<std::size_t>(n) > limit) {
      out.over_limit = true;
      out.bytes.clear();
      out.bytes.shrink_to_fit();
      continue;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// A one-shot reader: its thread owns the pipe; the run joins it after the child exits, or leaves
// it behind after a time-out (it ends by itself once the pipe closes).
constexpr std::size_t kOneShotStderrBytes = 64 * 1024;

struct PipeReader {
  // Result and flag are shared with the thread, because a reader left behind after a time-out may
  // still write to them when this object is gone.
  std::shared_ptr<Collected> result = std::make_shared<Collected>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::optional<threads::Thread> thread;

  bool start(const char* name, int fd, std::size_t limit, bool keep_head = false) {
    auto r = result;
    auto d = done;
    thread = threads::spawn(name, [fd, limit, keep_head, r, d] {
      drain_limited(fd, limit, *r, keep_head);
      // Set only after the drain has ended, so a caller that sees true can join without a long
      // wait and then read the result.
      d->store(true);
    });
    return thread.has_value();
  }
  // Joined result; a reader that ended abnormally counts as having read nothing. The pipe closes
  // when the helper exits, unless something it started still holds it: that wait is bounded too,
  // and such a reader is left behind with nothing read.
  Collected finish(std::chrono::steady_clock::time_point deadline) {
    if (!thread) return {};
    while (!done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!done->load()) {
      // The thread must be detached before the empty result is returned: it may still be blocked
      // in read, and joining it would remove the time bound.
      thread->detach();
      return {};
    }
    thread->join();
    return std::move(*result);
  }
};

}  // namespace

// Only builds the path, without testing that the file exists. No value means the platform gave no
// local data folder.
std::optional<fs::path> installed_runtime_path() {
  auto local = paths::local_appdata();
  if (!local) return std::nullopt;
  return *local / paths::kIdentifier / "lumo" / "runtime" / "native" / kHelperFile;
}

Result<fs::path> helper_exe_path() {
  // A set variable is binding: if it names no regular file the call fails rather than falling back
  // to the search. A value that is not valid UTF-8 is treated as if the variable were not set.
  if (const char* value = std::getenv(kExeEnv); value && varo::text::is_valid_utf8(value)) {
    fs::path p(value);
    if (is_existing_file(p)) return p;
    return fail(fmt::format("{} 指向的文件不存在：{}", kExeEnv, value));
  }
  // Order is priority: the packaged folders, then the program's own folder, then the installed
  // copy. The first existing file wins.
  std::vector<fs::path> candidates;
  fs::path dir = program_dir();
  if (!dir.empty()) {
    candidates.push_back(dir / "resources/lumo-capture" / kHelperFile);
    candidates.push_back(dir / "lumo-capture" / kHelperFile);
    // Without an ".exe" suffix the helper beside the program has the name of the folder above, so
    // a program folder holds one or the other; the build tree has the helper right beside it.
    candidates.push_back(dir / kHelperFile);
  }
  std::optional<fs::path> installed = installed_runtime_path();
  if (installed && is_existing_file(*installed)) candidates.push_back(*installed);
  for (const auto& c : candidates) {
    if (!is_existing_file(c)) continue;
    // The exchange comes last in the condition, so the notice is used up only when the installed
    // copy is really the one chosen.
    if (installed && c == *installed && !g_fallback_noticed.exchange(true))
      VARO_LOG("info", kModule, "采集组件未在随包目录找到，回退到旧集成目录（可能是旧版本，麦克风功能可能不可用）：{}",
               c.string());
    return c;
  }
  return fail(fmt::format("找不到采集组件 lumo-capture（可用环境变量 {} 指定路径）", kExeEnv));
}

Result<std::string> run_helper_once(const fs::path& exe, const std::vector<std::string>& args,
                                    std::size_t stdout_limit) {
  const std::string key = join_args(args);
  // Counted before the spawn, so launches that fail to start also show up in the storm check.
  account_launch(exe, key, args);

  process::Spec spec = helper_spec(exe, args);
  spec.pipe_stdin = false;  // the null device
  auto child = process::spawn(spec);
  if (!child) return fail(fmt::format("启动 {} 失败：{}", exe.string(), start_error_reason(child.error())));
  auto [out_fd, err_fd] = VARO_TRY(take_output_pipes(*child, "无法读取采集组件输出"));

  PipeReader out_reader, err_reader;
  // Both readers start before the wait for the exit. A helper that writes more than a pipe holds
  // would otherwise block and never reach its exit.
  if (!out_reader.start("share-probe-stdout", out_fd, stdout_limit)) {
    ::close(out_fd);
    ::close(err_fd);
    child->kill();
    panic("share-probe-stdout 线程启动失败");
  }
  // Only the start of the error text is shown; a helper that floods its standard error must not
  // fill our memory.
  if (!err_reader.start("share-probe-stderr", err_fd, kOneShotStderrBytes, true)) {
    ::close(err_fd);
    child->kill();
    // The killed helper closes its end of the pipe, which lets the first reader finish; the two
    // seconds bound the wait if something else still holds it.
    out_reader.finish(std::chrono::steady_clock::now() + 2s);
    panic("share-probe-stderr 线程启动失败");
  }

  const auto started = std::chrono::steady_clock::now();
  std::optional<int> code;
  for (;;) {
    code = child->try_wait();
    if (code) break;
    // Tested after try_wait, so a helper that exits just at the limit still counts as finished.
    if (std::chrono::steady_clock::now() - started >= kOneShotLimit) {
      child->kill();
      // The readers end by themselves once the pipes close.
      out_reader.thread->detach();
      err_reader.thread->detach();
      return fail(fmt::format("采集组件超时未返回（{}）", key));
    }
    std::this_thread::sleep_for(20ms);
  }

  // One deadline covers both readers, so together they add about two seconds at most after the
  // exit, not two each.
  const auto drained_by = std::chrono::steady_clock::now() + 2s;
  Collected out = out_reader.finish(drained_by);
  Collected err = err_reader.finish(drained_by);
  // The size check comes before the exit code, so oversized output is refused even when the helper
  // reports success.
  if (out.over_limit) return fail(fmt::format("采集组件输出超过 {} 字节上限，已拒绝不完整图像", stdout_limit));
  if (*code == 0) return std::move(out.bytes);

  return fail(helper_failure_text(key, err.bytes, out.bytes));
}

// Standard error is preferred; standard output is used when the error text is blank. The detail is
// cut to 400 characters and may be empty.
std::string detail::helper_failure_text(std::string_view key, std::string_view err, std::string_view out) {
  std::string err_text = varo::text::lossy_utf8(err);
  std::string_view detail = text::first_chars(text::trim_unicode(err_text), 400);
  // Declared outside the branch because `detail` is a view into it and is still needed by the
  // format call below.
  std::string out_text;
  if (detail.empty()) {
    out_text = varo::text::lossy_utf8(out);
    detail = text::first_chars(out_text, 400);
  }
  return fmt::format("采集组件返回失败（{}）：{}", key, detail);
}

Result<std::vector<std::string>> detail::preview_args(const CaptureSource& source, std::uint32_t width,
                                                      std::uint32_t height) {
  // Checked before any process is started, so an unknown kind costs no launch.
  if (source.kind != "window" && source.kind != "display") return fail("未知的源类型");
  // The arguments are positional, so a blank creation time becomes "0" rather than vanishing. A
  // window "42" of pid 7 at 320x180 gives: --preview window 42 7 0 320 180.
  std::string creation = text::trim_unicode(source.creation_time).empty() ? "0" : source.creation_time;
  return std::vector<std::string>{"--preview", source.kind,           source.source_id,      std::to_string(source.pid),
                                  creation,    std::to_string(width), std::to_string(height)};
}

Result<std::string> detail::checked_bitmap(std::string bytes) {
  // A BMP file header is 14 bytes long and starts with "BM". The length test comes first, so the
  // two index reads stay within the string.
  if (bytes.size() < 14 || bytes[0] != 'B' || bytes[1] != 'M') return fail("采集组件返回的缩略图不是 BMP");
  return bytes;
}

// ---- Listings and preview ------------------------------------------------------------------

namespace {

namespace jr = json_read;

// Missing optional fields keep the defaults of CaptureSource. The last branch takes whatever known
// key is left, so a key added to the known list needs its own branch before it.
Status read_source(const jr::Value& v, CaptureSource& s) {
  return jr::read_struct(v, "CaptureSource", {"kind", "sourceId", "pid", "title", "creationTime"}, {"kind", "sourceId"},
                         [&](std::string_view key, const jr::Value& value) -> Status {
                           if (key == "kind") s.kind = VARO_TRY(jr::as_string(value));
                           else if (key == "sourceId") s.source_id = VARO_TRY(jr::as_string(value));
                           else if (key == "pid") s.pid = VARO_TRY(jr::as_u32(value));
                           else if (key == "title") s.title = VARO_TRY(jr::as_string(value));
                           else s.creation_time = VARO_TRY(jr::as_string(value));
                           return {};
                         });
}

Status read_microphone(const jr::Value& v, MicrophoneDevice& m) {
  return jr::read_struct(v, "MicrophoneDevice", {"id", "label"}, {"id", "label"},
                         [&](std::string_view key, const jr::Value& value) -> Status {
                           if (key == "id") m.id = VARO_TRY(jr::as_string(value));
                           else m.label = VARO_TRY(jr::as_string(value));
                           return {};
                         });
}

// The first entry that fails to read ends the loop, so one bad element refuses the whole list
// rather than giving a shorter one.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(std::string_view json, ReadOne read_one) {
  auto doc = VARO_TRY(jr::parse(json));
  return jr::read_vector<T>(doc, read_one);
}

}  // namespace

Result<std::vector<CaptureSource>> parse_sources(std::string_view json) {
  auto r = read_list<CaptureSource>(json, read_source);
  if (!r) return fail(fmt::format("解析 --list 结果失败：{}", r.error()));
  return r;
}

Result<std::vector<MicrophoneDevice>> parse_microphones(std::string_view json) {
  auto r = read_list<MicrophoneDevice>(json, read_microphone);
  if (!r) return fail(fmt::format("解析 --list-microphones 结果失败：{}", r.error()));
  return r;
}

Result<std::vector<CaptureSource>> list_sources(const fs::path& exe) {
  auto out = VARO_TRY(run_helper_once(exe, {"--list"}, kListLimit));
  return parse_sources(out);
}

Result<std::vector<MicrophoneDevice>> list_microphones(const fs::path& exe) {
  auto out = VARO_TRY(run_helper_once(exe, {"--list-microphones"}, kMicrophoneListLimit));
  return parse_microphones(out);
}

// The arguments are checked first, then the helper runs, then its output is checked; the first
// failure is returned as it stands.
Result<std::string> preview_bitmap(const fs::path& exe, const CaptureSource& source, std::uint32_t width,
                                   std::uint32_t height, std::size_t stdout_limit) {
  const auto args = VARO_TRY(preview_args(source, width, height));
  return checked_bitmap(VARO_TRY(run_helper_once(exe, args, stdout_limit)));
}

// ---- Capability probe and cache --------------------------------------------------------------

namespace {

Status read_encoder(const jr::Value& v, Encoder& e) {
  return jr::read_struct(v, "Encoder", {"index", "name", "identity"}, {"index", "name"},
                         [&](std::string_view key, const jr::Value& value) -> Status {
                           if (key == "index") e.index = VARO_TRY(jr::as_u32(value));
                           else if (key == "name") e.name = VARO_TRY(jr::as_string(value));
                           else e.identity = VARO_TRY(jr::as_string(value));
                           return {};
                         });
}

// Nested encoders are read by read_encoder, and an error inside one refuses the adapter and with
// it the whole report.
Status read_adapter(const jr::Value& v, Adapter& a) {
  return jr::read_struct(v, "Adapter", {"index", "name", "identity", "hardwareH264"}, {"index", "name"},
                         [&](std::string_view key, const jr::Value& value) -> Status {
                           if (key == "index") a.index = VARO_TRY(jr::as_u32(value));
                           else if (key == "name") a.name = VARO_TRY(jr::as_string(value));
                           else if (key == "identity") a.identity = VARO_TRY(jr::as_string(value));
                           else a.hardware_h264 = VARO_TRY(jr::read_vector<Encoder>(value, read_encoder));
                           return {};
                         });
}

struct ProbeCache {
  std::mutex mutex;
  bool poisoned = false;
  struct Entry {
    fs::path exe;
    std::chrono::steady_clock::time_point stored;
    std::shared_ptr<const Capabilities> caps;
  };
  // A single entry: probing another executable replaces the report of the previous one.
  std::optional<Entry> slot;
};

ProbeCache& probe_cache() {
  static ProbeCache c;
  return c;
}

// Splits on both slash kinds without touching the disk, so links and ".." are not resolved.
// "/a//b/./c/" gives "/", "a", "b", "c", while "./a" keeps its leading ".". The views point into
// `p`, which must outlive them.
std::vector<std::string_view> path_components(const std::string& p) {
  std::vector<std::string_view> out;
  std::string_view rest(p);
  std::size_t i = 0;
  bool absolute = !rest.empty() && (rest[0] == '/' || rest[0] == '\\');
  if (absolute) out.emplace_back("/");
  // The bound includes the end position, so an empty string or a trailing separator yields one
  // empty part, which is dropped, and the loop ends.
  while (i <= rest.size()) {
    auto next = rest.find_first_of("/\\", i);
    auto part = rest.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    // Empty parts and "." in the middle are not components of their own.
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  // Named strings are needed here because the component lists compared below only point into them.
  std::string sa = a.string(), sb = b.string();
  return path_components(sa) == path_components(sb);
}

Result<Capabilities> parse_capabilities(std::string_view json) {
  // The inner function gathers each early error return in one place, where the shared prefix is
  // put in front of it.
  auto read = [&]() -> Result<Capabilities> {
    auto doc = VARO_TRY(jr::parse(json));
    Capabilities c;
    VARO_TRY(jr::read_struct(doc, "Capabilities",
                             {"protocol", "platform", "platformBuild", "videoCapture", "systemAudio", "processAudio",
                              "softwareVP8", "adapters"},
                             {"protocol", "platform"}, [&](std::string_view key, const jr::Value& value) -> Status {
                               if (key == "protocol") c.protocol = VARO_TRY(jr::as_u32(value));
                               else if (key == "platform") c.platform = VARO_TRY(jr::as_string(value));
                               else if (key == "platformBuild") c.platform_build = VARO_TRY(jr::as_string(value));
                               else if (key == "videoCapture") c.video_capture = VARO_TRY(jr::as_bool(value));
                               else if (key == "systemAudio") c.system_audio = VARO_TRY(jr::as_bool(value));
                               else if (key == "processAudio") c.process_audio = VARO_TRY(jr::as_bool(value));
                               else if (key == "softwareVP8") c.software_vp8 = VARO_TRY(jr::as_bool(value));
                               else c.adapters = VARO_TRY(jr::read_vector<Adapter>(value, read_adapter));
                               return {};
                             }));
    return c;
  };
  auto r = read();
  if (!r) return fail(fmt::format("解析 --probe 结果失败：{}", r.error()));
  return r;
}

Result<std::shared_ptr<const Capabilities>> probe_capabilities(const fs::path& exe) {
  auto& cache = probe_cache();
  // Held through the whole helper run, so callers that arrive meanwhile wait and then reuse the
  // fresh report instead of starting a second probe.
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return fail("probe 缓存锁中毒");
  PoisonOnFailure poison(cache.poisoned);
  // A report is reused while it is under 60 s old and belongs to the same path. Callers share one
  // constant object, which stays valid for them after the slot is replaced.
  if (cache.slot && same_path(cache.slot->exe, exe) && std::chrono::steady_clock::now() - cache.slot->stored < 60s)
    return cache.slot->caps;
  auto out = VARO_TRY(run_helper_once(exe, {"--probe"}, kProbeLimit));
  auto caps = VARO_TRY(parse_capabilities(out));
  auto shared = std::make_shared<const Capabilities>(std::move(caps));
  // Reached only on success, so a failed probe is not remembered and the next call runs the helper
  // again. The age counts from the end of the run.
  cache.slot = ProbeCache::Entry{exe, std::chrono::steady_clock::now(), shared};
  return shared;
}

#ifdef VARO_TEST_BUILD
void testing::set_program_dir(fs::path dir) {
  std::lock_guard lock(g_program_dir_mutex);
  g_program_dir_override = std::move(dir);
}

void testing::age_probe_cache(std::chrono::steady_clock::duration age) {
  auto& cache = probe_cache();
  std::lock_guard lock(cache.mutex);
  // Moves the stored time back: ageing by 60 s or more makes the next probe run the helper, since
  // reuse needs an age below 60 s.
  if (cache.slot) cache.slot->stored -= age;
}
#endif

}  // namespace varo::media::capture
