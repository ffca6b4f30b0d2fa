#include "replay/export.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/local_time.hpp"
#include "core/process.hpp"
#include "core/sigpipe.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/encode/ffmpeg_args.hpp"
#include "media/encode/ffmpeg_text.hpp"
#include "media/encode/mp4_boxes.hpp"
#include "media/recording_settings.hpp"
#include "replay/ts_join.hpp"

namespace varo::replay::exports {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media::encode::ffmpeg_file::next_line;

namespace {

void log(std::string_view level, const std::string& text) { applog::log(level, "replay", text); }

// A segment lists a second of pictures, to within a picture or two: N seconds of them are held
// once they come this close.
constexpr double kSegmentSlack = 0.1;

std::mutex g_limit_mu;
std::optional<std::chrono::seconds> g_limit;
std::function<void()> g_before_copy;

// ffmpeg run for a check: standard input and output on nothing, standard error read to its end.
Result<process::Output> run_check(const fs::path& ffmpeg, std::vector<std::string> args, std::chrono::seconds limit) {
  process::Spec spec{.program = ffmpeg, .args = std::move(args), .pipe_stdin = false, .pipe_stdout = false};
  return process::run(spec, limit);
}

void append(std::optional<std::string>& warning, std::string text) {
  warning = warning ? fmt::format("{}；{}", *warning, text) : std::move(text);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

#ifdef VARO_TEST_BUILD
void before_copy() {
  std::function<void()> hook;
  {
    std::lock_guard lk(g_limit_mu);
    hook = g_before_copy;
  }
  if (hook) hook();
}
#endif

}  // namespace

ReplayProbe probe(const fs::path& ffmpeg, const fs::path& file) {
  auto out = run_check(ffmpeg, {"-hide_banner", "-i", file.string()}, 15s);
  if (!out) return {};
  return parse_probe(text::lossy_utf8(out->err), out->timed_out);
}

std::optional<StreamDurations> describe_movie(const fs::path& file) {
  const auto movie = media::encode::mp4::movie_of_file(file);
  if (!movie || !movie->found) return std::nullopt;
  StreamDurations d;
  d.probe.duration = movie->seconds;
  auto some = [](double v) { return v > 0 ? std::optional<double>(v) : std::nullopt; };
  for (const auto& t : movie->tracks) {
    if (t.handler == "vide") {
      if (++d.probe.video_streams > 1) continue;
      d.probe.fps = some(t.mean_rate);
      d.probe.tbr = some(t.common_rate);
      d.video_seconds = some(t.media_seconds);
    } else if (t.handler == "soun") {
      ++d.probe.audio_streams;
      d.audio_seconds.push_back(some(t.media_seconds));
    }
  }
  return d;
}

std::optional<double> measure(const fs::path& ffmpeg, const fs::path& file, const std::string& stream) {
  auto out = run_check(
      ffmpeg, {"-hide_banner", "-nostdin", "-i", file.string(), "-map", stream, "-c", "copy", "-f", "null", "-"}, 30s);
  if (!out || out->timed_out) return std::nullopt;
  return parse_measure(text::lossy_utf8(out->err));
}

std::vector<std::optional<double>> measure_audio_streams(const fs::path& ffmpeg, const fs::path& file,
                                                         std::uint64_t count) {
  std::vector<std::optional<double>> out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(measure(ffmpeg, file, fmt::format("0:a:{}", i)));
  return out;
}

std::chrono::seconds time_limit_for(std::uint64_t bytes) {
  {
    std::lock_guard lk(g_limit_mu);
    if (g_limit) return *g_limit;
  }
  return std::chrono::seconds(180 + std::min<std::uint64_t>(bytes / 5'242'880, 7020));
}

std::chrono::seconds time_limit(const fs::path& list_path) {
  const fs::path dir = list_path.parent_path();
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path() : dir, ec);
  std::uint64_t bytes = 0;
  if (!dir.empty() && !ec)
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_size);
    }
  return time_limit_for(bytes);
}

std::vector<std::string> export_args(const fs::path& output, const std::vector<ExportAudioTrack>& tracks, bool hevc) {
  // The joined stream comes on standard input: it is never written to disk and read back.
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-f", "mpegts", "-i",
                             "pipe:0",       "-map",      "0",     "-c", "copy"};
  for (const auto& t : tracks) {
    a.push_back(fmt::format("-metadata:s:a:{}", t.index));
    a.push_back(fmt::format("handler_name={}", t.name));
    a.push_back(fmt::format("-metadata:s:a:{}", t.index));
    a.push_back(fmt::format("title={}", t.name));
  }
  if (hevc) a.insert(a.end(), {"-tag:v", "hvc1"});
  a.insert(a.end(), {"-movflags", "+faststart+use_metadata_tags", "-y", output.string()});
  return a;
}

Checked check_export(const ReplayProbe& p, double expected_seconds, FrameRates rates, std::optional<double> v,
                     const std::vector<std::optional<double>>& audio) {
  Checked c;
  if (p.duration && std::fabs(*p.duration - expected_seconds) > 0.6)
    append(c.warning,
           fmt::format("导出时长 {:.2f} 秒与设定 {:.0f} 秒不符（可能缓冲不足）", *p.duration, expected_seconds));
  if (p.audio_streams == 0) append(c.warning, "导出产物没有音频流");
  if (v) {
    for (std::size_t i = 0; i < audio.size(); ++i) {
      if (!audio[i]) continue;
      const double diff = *audio[i] - *v;
      if (std::fabs(diff) > 0.2)
        append(
            c.warning,
            fmt::format(
                "音画时长分叉（音轨 {}）：视频 {:.2f} 秒 / 音频 {:.2f} 秒，差 {:+.2f} 秒（{}；请结合丢帧、音频投递与启动偏移排查）",
                i + 1, *v, *audio[i], diff, diff > 0 ? "音频比视频长" : "音频比视频短"));
    }
  }
  const double low = std::min(rates.low, rates.high), high = std::max(rates.low, rates.high);
  auto off = [&](double rate) { return rate < low ? low - rate : rate > high ? rate - high : 0.0; };
  if (p.fps && p.tbr) c.frame_rate = off(*p.fps) <= off(*p.tbr) ? p.fps : p.tbr;
  else c.frame_rate = p.fps ? p.fps : p.tbr;
  if (c.frame_rate) {
    const double tolerance = std::max(0.02 * high, 0.5);
    if (off(*c.frame_rate) > tolerance)
      append(c.warning,
             low == high ? fmt::format("导出帧率 {:.2f} 与设定 {:.0f} 不符", *c.frame_rate, high)
                         : fmt::format("导出帧率 {:.2f} 不在降帧前后的 {:.0f}–{:.0f} 之间", *c.frame_rate, low, high));
  }
  return c;
}

namespace {

constexpr std::string_view kWriteIntoExport = "写入导出进程失败";

// The ffprobe of the same build: beside a named ffmpeg, or in PATH beside a bare one.
std::optional<fs::path> ffprobe_beside(const fs::path& ffmpeg) {
  if (!ffmpeg.has_parent_path()) return process::find_in_path("ffprobe");
  const fs::path probe = ffmpeg.parent_path() / "ffprobe";
  if (::access(probe.c_str(), X_OK) == 0) return probe;
  return std::nullopt;
}

// The file's description and each stream's duration: from its movie header (ffmpeg has just
// written it, and reading it needs no process start, which took a third of a save), else one
// ffprobe pass where there is one, else ffmpeg's own description and a measuring pass per stream,
// side by side.
StreamDurations describe(const fs::path& ffmpeg, const fs::path& output, std::size_t tracks) {
  if (auto d = describe_movie(output)) return std::move(*d);
  if (const auto ffprobe = ffprobe_beside(ffmpeg)) {
    process::Spec spec{.program = *ffprobe,
                       .args = {"-v", "error", "-show_entries",
                                "stream=codec_type,avg_frame_rate,r_frame_rate,duration:format=duration", "-of",
                                "compact", output.string()},
                       .pipe_stdin = false};
    auto out = process::run(spec, 30s);
    if (out && out->exit_code == 0) return parse_ffprobe(text::lossy_utf8(out->out), out->timed_out);
    if (out && out->timed_out) return StreamDurations{.probe = {.timed_out = true}};
  }
  StreamDurations d;
  d.audio_seconds.resize(tracks);
  {
    std::vector<threads::Thread> running;
    auto beside = [&](std::string name, std::function<void()> pass) {
      if (auto t = threads::spawn(std::move(name), pass)) running.push_back(std::move(*t));
      else pass();
    };
    beside("varo-replay-probe", [&] { d.probe = probe(ffmpeg, output); });
    beside("varo-replay-measure", [&] { d.video_seconds = measure(ffmpeg, output, "0:v"); });
    for (std::size_t i = 0; i < tracks; ++i)
      beside("varo-replay-measure", [&, i] { d.audio_seconds[i] = measure(ffmpeg, output, fmt::format("0:a:{}", i)); });
    for (auto& t : running) t.join();
  }
  // The file's own count of audio streams decides which are measured.
  d.audio_seconds.resize(std::min<std::size_t>(d.audio_seconds.size(), d.probe.audio_streams));
  for (std::size_t i = d.audio_seconds.size(); i < d.probe.audio_streams; ++i)
    d.audio_seconds.push_back(measure(ffmpeg, output, fmt::format("0:a:{}", i)));
  return d;
}

struct FedRun {
  int exit_code = -1;
  bool timed_out = false;
  std::string err;
};

// Runs the copying ffmpeg while `feed` writes its input. Its standard error is read beside the
// feed (a full pipe would stop it), and the limit ends it even while it is being fed: the feed's
// next write then fails instead of waiting for good.
Result<FedRun> run_fed(const fs::path& ffmpeg, std::vector<std::string> args, std::chrono::seconds limit,
                       const std::function<void(int)>& feed) {
  process::Spec spec{.program = ffmpeg, .args = std::move(args), .pipe_stdin = true, .pipe_stdout = false};
  auto child = process::spawn(spec);
  if (!child) return fail(child.error());
  FedRun r;
  std::atomic<bool> timed_out{false};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int pid = child->pid();
  const int err_fd = child->stderr_fd();
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        // The child is not reaped before this thread is joined, so its group id is still its own.
        ::kill(-pid, SIGKILL);
        return;
      }
      pollfd p{err_fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      const long got = io::read_up_to(err_fd, buf, sizeof buf);
      if (got <= 0) return;
      if (r.err.size() < 65536) r.err.append(buf, static_cast<std::size_t>(got));
    }
  };
  auto reader = threads::spawn("varo-replay-export", drain);
  if (!reader) return fail("无法启动导出进程的输出读取线程");
  // A 64 KiB pipe takes ffmpeg's reads and the feed's writes in turns, a switch each way every
  // 64 KiB; as large a pipe as the system grants lets either run on. Where it grants none, the
  // feed still works, only slower.
  ignore_failure(::fcntl(child->stdin_fd(), F_SETPIPE_SZ, 1 << 20) >= 0, "replay",
                 "the feed works with the default pipe, only slower");
  {
    SigpipeGuard guard;
    guard.raised();  // a write into an ended ffmpeg fails; its signal is taken off either way
    feed(child->stdin_fd());
    child->close_stdin();
  }
  reader->join();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (timed_out || !child->wait_for(std::max(left, 2000ms))) {
    r.timed_out = true;
    child->kill();
  }
  r.exit_code = child->try_wait().value_or(-1);
  return r;
}

}  // namespace

Result<ReplayExportReport> export_fed(const fs::path& ffmpeg, const std::function<Fed(int)>& feed,
                                      std::uint64_t input_bytes, const fs::path& output,
                                      const std::vector<ExportAudioTrack>& tracks, bool hevc, FrameRates expected_fps) {
  std::error_code ec;
  if (!output.parent_path().empty()) fs::create_directories(output.parent_path(), ec);
  if (ec) return fail(fmt::format("创建保存目录失败：{}", text::error_code_text(ec)));
  const auto limit = time_limit_for(input_bytes);
  std::optional<Fed> fed;
  auto run = run_fed(ffmpeg, export_args(output, tracks, hevc), limit, [&](int fd) { fed = feed(fd); });
  if (!run) return fail(fmt::format("启动导出进程失败：{}", run.error()));
  if (run->timed_out) {
    remove_quietly(output);
    return fail(fmt::format("导出超时（{} 秒无结果，已终止），未生成可用文件", limit.count()));
  }
  // What went wrong on the feeding side comes first: ffmpeg only saw its input end.
  if (run->exit_code != 0) {
    remove_quietly(output);
    // A feed that stopped on its own says why; one whose writes failed met an ffmpeg that had ended.
    if (fed && !fed->seconds && !fed->writing) return fail(fed->seconds.error());
    return fail(media::encode::ffmpeg_file::failure_text(fmt::format("导出失败（退出码 {}）", run->exit_code),
                                                         text::lossy_utf8(run->err)));
  }
  if (!fed || !fed->seconds) {
    remove_quietly(output);
    return fail(fed ? fed->seconds.error() : std::string("导出失败：没有写入任何画面"));
  }
  const double expected_seconds = *fed->seconds;
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) return fail("导出进程成功退出但没有生成文件");
  if (st.st_size < 10'000) return fail(fmt::format("导出产物异常（仅 {} 字节）", st.st_size));
  const StreamDurations d = describe(ffmpeg, output, tracks.size());
  if (d.probe.video_streams == 0 && !d.probe.timed_out) {
    remove_quietly(output);
    return fail("导出产物里没有任何视频流（编码格式与分片载体不兼容），已删除该文件");
  }
  const Checked c = check_export(d.probe, expected_seconds, expected_fps, d.video_seconds, d.audio_seconds);
  ReplayExportReport r;
  r.duration = d.probe.duration;
  r.frame_rate = c.frame_rate;
  r.video_seconds = d.video_seconds;
  r.audio_seconds = d.audio_seconds.empty() ? std::nullopt : d.audio_seconds.front();
  r.output_path = text::lossy_utf8(output.string());
  r.warning = c.warning;
  r.audio_streams = d.probe.audio_streams;
  return r;
}

Result<ReplayExportReport> export_replay(const fs::path& ffmpeg, const fs::path& joined, const fs::path& output,
                                         const std::vector<ExportAudioTrack>& tracks, bool hevc,
                                         double expected_seconds, double expected_fps) {
  auto feed = [&](int fd) -> Fed {
    io::UniqueFd in = io::open_regular(joined.c_str());
    if (in.get() < 0) return {fail("读取导出快照失败：" + text::errno_text_with_detail(errno))};
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      const long n = io::read_up_to(in.get(), buf.data(), buf.size());
      if (n < 0) return {fail("读取导出快照失败：" + text::errno_text_with_detail(errno))};
      if (n == 0) return {expected_seconds};
      if (int e = io::write_all(fd, buf.data(), static_cast<std::size_t>(n)); e != 0)
        return {fail(fmt::format("{}：{}", kWriteIntoExport, text::errno_text_with_detail(e))), true};
    }
  };
  std::error_code ec;
  const auto bytes = fs::file_size(joined, ec);
  return export_fed(ffmpeg, feed, ec ? 0 : bytes, output, tracks, hevc, expected_fps);
}

std::optional<std::string> next_segment_name(const std::string& name, const fs::path& dir) {
  // The writer's names: "seg_" and four or more digits, counting up to the ring's size and then
  // from 0 again.
  const auto number = segment_number(name);
  if (!number) return std::nullopt;
  const std::string next = segment_name(*number + 1);
  std::error_code ec;
  if (fs::is_regular_file(dir / next, ec)) return next;
  if (fs::is_regular_file(dir / "seg_0000.ts", ec)) return std::string("seg_0000.ts");
  return std::nullopt;
}

namespace {

// One segment's bytes as they are now (a file the writer may be rewriting meanwhile), read into
// `bytes` (its room is kept from one segment to the next). False when there is nothing to read.
bool read_segment(const fs::path& path, std::vector<std::uint8_t>& bytes) {
  io::UniqueFd fd = io::open_regular(path.c_str());
  if (fd.get() < 0) return false;
  struct stat st {};
  const std::size_t size = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One byte more than the size, so that the read that finds the end needs no larger buffer.
  bytes.resize(size + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    const long n = io::read_up_to(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return false;
    got += static_cast<std::size_t>(n);
    if (got < bytes.size()) break;
  }
  bytes.resize(got);
  return got > 0;
}

double seconds_between(std::uint64_t from, std::uint64_t to) {
  return to > from ? static_cast<double>(to - from) / 90'000.0 : 0.0;
}

// Keeps a buffer whose pages a pipe may still hold for the rest of the run: never freed, so never
// written again while the reader could still take them.
void keep_for_good(std::vector<std::uint8_t> buffer) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::vector<std::uint8_t>>();
  std::lock_guard lk(mu);
  kept->push_back(std::move(buffer));
}

// Writes the joined segments on a thread of its own while the next is read and checked. Done in
// turns by one thread, the copying ffmpeg waited for every read, and each read for ffmpeg to take
// the last write: a quarter of a save's time. The thread lives for the whole join and holds the
// next segment while it writes one: the pipe holds a fraction of a segment, so a writer that had
// to be started, or woken by the join, at each segment's end left ffmpeg waiting on an empty pipe
// whenever a busy machine was slow to run it.
//
// Into a pipe, each segment's memory is handed over rather than copied in: ffmpeg spent an eighth
// of its time more reading a pipe that was written than reading a file, waiting on the pipe's lock
// while the writer copied and freeing the pages it had read. A buffer handed over is filled again
// only once ffmpeg has read it all, and none is let go before the pipe is empty.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() {
    ignore_failure(wait() == 0, "replay",
                   "the export waits and reads it first, or has failed already; this only ends the thread");
  }
  // Queues `bytes` behind the write under way (waiting while another is queued already); `bytes`
  // gets back an emptied buffer of an earlier write, to be filled again. The errno of a failed
  // write, once one has failed.
  [[nodiscard]] int put(std::vector<std::uint8_t>& bytes) {
    std::unique_lock lk(mu_);
    if (!started_) {
      started_ = true;
      if (auto t = threads::spawn("varo-replay-write", [this] { run(); })) thread_ = std::move(*t);
    }
    if (!thread_) {
      lk.unlock();
      if (int e = copy_now(bytes); e != 0) return e;
      bytes.clear();
      return 0;
    }
    changed_.wait(lk, [&] { return error_ != 0 || queued_.size() < kQueued; });
    if (error_ != 0) return error_;
    queued_.push_back(std::move(bytes));
    reclaim();
    bytes = spare_.empty() ? std::vector<std::uint8_t>() : std::move(spare_.back());
    if (!spare_.empty()) spare_.pop_back();
    bytes.clear();
    changed_.notify_all();
    return 0;
  }
  // The end of every write queued, and of the pipe's reading of them: the errno of the first that
  // failed, or 0.
  [[nodiscard]] int wait() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
      changed_.notify_all();
    }
    if (thread_) {
      thread_->join();
      thread_.reset();
    }
    std::lock_guard lk(mu_);
    drain();
    return error_;
  }

 private:
  // One written, one waiting: the writer goes on from one segment to the next without a wake-up.
  static constexpr std::size_t kQueued = 1;

  int copy_now(const std::vector<std::uint8_t>& bytes) const {
    SigpipeGuard guard;
    guard.raised();  // a write into an ended reader fails; its signal is taken off either way
    return io::write_all(fd_, bytes.data(), bytes.size());
  }

  // Hands `bytes` to the pipe, or copies them where the output is none (a file).
  int write_now(const std::vector<std::uint8_t>& bytes, bool& handed) {
    handed = false;
    if (!copying_) {
      SigpipeGuard guard;
      guard.raised();
      const int e = io::splice_all(fd_, bytes.data(), bytes.size());
      if (e != EBADF && e != EINVAL) {
        handed = e == 0;
        return e;
      }
      copying_ = true;
    }
    return copy_now(bytes);
  }

  // Buffers handed over whose bytes ffmpeg has all read become spares.
  void reclaim() {
    if (in_pipe_.empty()) return;
    const auto unread = io::unread_bytes(fd_);
    if (!unread) return;
    const std::uint64_t taken = handed_ - std::min<std::uint64_t>(*unread, handed_);
    while (!in_pipe_.empty() && in_pipe_.front().second <= taken) {
      spare_.push_back(std::move(in_pipe_.front().first));
      in_pipe_.pop_front();
    }
  }

  // Waits until ffmpeg has read what was handed over, or has gone (its pipe then reads POLLERR),
  // so that the buffers can be let go.
  void drain() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!in_pipe_.empty()) {
      reclaim();
      if (in_pipe_.empty()) return;
      pollfd p{fd_, 0, 0};
      if (::poll(&p, 1, 1) > 0 && (p.revents & (POLLERR | POLLNVAL))) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        // A reader that takes nothing for a minute is ended by the export's own time limit; its
        // pipe may still hold these pages, and memory given back could be written meanwhile.
        for (auto& b : in_pipe_) keep_for_good(std::move(b.first));
        log("warn", "导出进程一分钟未读取管道，写入缓冲不再回收");
        break;
      }
    }
    in_pipe_.clear();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      changed_.wait(lk, [&] { return done_ || !queued_.empty(); });
      if (queued_.empty()) return;
      std::vector<std::uint8_t> writing = std::move(queued_.front());
      queued_.pop_front();
      changed_.notify_all();
      const bool failed = error_ != 0;
      lk.unlock();
      bool handed = false;
      const int e = failed ? 0 : write_now(writing, handed);
      lk.lock();
      if (e != 0 && error_ == 0) error_ = e;
      if (handed) {
        handed_ += writing.size();
        in_pipe_.emplace_back(std::move(writing), handed_);
      } else {
        spare_.push_back(std::move(writing));
      }
      changed_.notify_all();
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> queued_;
  std::vector<std::vector<std::uint8_t>> spare_;
  // Buffers in the pipe, each with the count of bytes handed over up to its end.
  std::deque<std::pair<std::vector<std::uint8_t>, std::uint64_t>> in_pipe_;
  std::uint64_t handed_ = 0;
  bool copying_ = false;  // only the writer thread reads and sets it
  std::optional<threads::Thread> thread_;
  bool started_ = false;
  bool done_ = false;
  int error_ = 0;
};

std::size_t whole_packets(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() / ts::kPacketSize * ts::kPacketSize;
}

// A save holds N seconds: with more than half a second in the open segment, the oldest closed
// one makes way for it; not for a stale file under the open segment's name, which is left out.
void make_way_for_open(std::vector<ReplaySegment>& closed, std::size_t& newest_at, const ts::PictureTimes& open_times,
                       const ts::PictureTimes& newest_times, std::uint32_t n) {
  double held = 0;
  for (const auto& seg : closed) held += seg.end - seg.start;
  const auto& t = open_times;
  if (t.first && t.last && newest_times.last && *t.first > *newest_times.last && newest_at > 1 &&
      held >= static_cast<double>(n) - kSegmentSlack && seconds_between(*t.first, *t.last) >= 0.5) {
    closed.erase(closed.begin());
    --newest_at;
  }
}

// A join while it runs: the stream written so far, its counters and time line, and the file taken
// last. A file taken is written once the next one is known: where that is another writer's (a step
// down), the sound this one holds beyond its last picture goes first, so that picture and sound
// stay together from the join on.
struct Joining {
  Joining(int out_fd, std::string_view write_failure, std::uint32_t fps)
      : rate_ticks(90'000 / std::max<std::uint32_t>(fps, 1)), writer(out_fd), write_failure(write_failure) {}

  JoinedSegments j;
  ts::ContinuityJoin cc;
  ts::TimelineJoin timeline;
  const std::uint64_t rate_ticks;
  std::optional<std::uint64_t> last_pts;
  std::vector<std::uint8_t> waiting;
  WriteBehind writer;
  std::string_view write_failure;

  // A picture's length: as the files joined so far tell it, else (a file of one picture and none
  // before it) the save's frame rate.
  std::uint64_t picture_ticks() const { return timeline.picture_step().value_or(rate_ticks); }
  std::unexpected<std::string> write_failed(int e) const {
    return fail(fmt::format("{}：{}", write_failure, text::errno_text_with_detail(e)));
  }
  Result<bool> flush(std::span<const std::uint8_t> next) {
    if (waiting.empty()) return false;
    if (!next.empty() && ts::another_writer_follows(waiting, next))
      ts::trim_sound_after_pictures(waiting, picture_ticks());
    // Both read the same packets; the counters are renumbered over the packets the time line kept.
    timeline.append(waiting);
    cc.append(waiting);
    const std::size_t size = waiting.size();
    if (int e = writer.put(waiting); e != 0) return write_failed(e);
    j.bytes += size;
    return true;
  }
  Result<bool> add(std::vector<std::uint8_t>& bytes, std::size_t whole, const ts::PictureTimes& times) {
    bytes.resize(whole);
    if (!times.first || (last_pts && *times.first <= *last_pts) || !ts::transport_packets(bytes)) return false;
    // The save begins where its picture does.
    if (!j.first_pts) ts::trim_sound_before_pictures(bytes);
    (void)VARO_TRY(flush(bytes));
    waiting.swap(bytes);
    if (!j.first_pts) j.first_pts = times.first;
    last_pts = times.last;
    return true;
  }
  // Where one track lags the other, its pictures end with the one that ends first, and the other's
  // sound after them goes too.
  std::size_t ending(std::vector<std::uint8_t>& part, std::size_t size, ts::PictureTimes& times,
                     std::span<const std::uint8_t> before) const {
    part.resize(size);
    if (!before.empty() && ts::another_writer_follows(before, part)) before = {};
    if (ts::trim_pictures_after_sound(part, before, picture_ticks())) {
      times = ts::picture_times(part);
      ts::trim_sound_after_pictures(part, picture_ticks());
    }
    return part.size();
  }
};

}  // namespace

Result<JoinedSegments> join_segments(const fs::path& dir, std::vector<ReplaySegment> closed,
                                     const std::optional<std::string>& partial, std::uint32_t fps, std::uint32_t n,
                                     const fs::path& out) {
  io::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("写入导出快照失败：" + text::errno_text_with_detail(errno));
  return join_segments(dir, std::move(closed), partial, fps, n, fd.get(), "写入导出快照失败");
}

Result<JoinedSegments> join_segments(const fs::path& dir, std::vector<ReplaySegment> closed,
                                     const std::optional<std::string>& partial, std::uint32_t fps, std::uint32_t n,
                                     int out_fd, std::string_view write_failure) {
  // The segment being written first: what it holds now is the moment of the press.
  std::vector<std::uint8_t> open_part;
  ts::PictureTimes open_times;
  if (partial && read_segment(dir / *partial, open_part)) {
    open_part.resize(ts::whole_units_end(open_part));
    open_times = ts::picture_times(open_part);
  }
#ifdef VARO_TEST_BUILD
  before_copy();
#endif
  // The newest closed segment that can be read bounds the rest: a file the ring has begun to
  // overwrite holds newer pictures than it, and a stale file under the partial name holds older
  // ones. It is read first and written last; the others pass one at a time through a few buffers
  // (one waits for the next, one is queued, one is being written and one is still in the pipe),
  // so a save of N seconds holds five seconds of them in memory, not N.
  std::vector<std::uint8_t> newest;
  std::size_t newest_at = closed.size();
  while (newest_at > 0 && !read_segment(dir / closed[newest_at - 1].name, newest)) --newest_at;
  const ts::PictureTimes newest_times = newest_at > 0 ? ts::picture_times(newest) : ts::PictureTimes{};
  const std::optional<std::uint64_t> newest_first = newest_times.first;
  make_way_for_open(closed, newest_at, open_times, newest_times, n);

  Joining r(out_fd, write_failure, fps);
  JoinedSegments& j = r.j;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < newest_at; ++i) {
    if (!read_segment(dir / closed[i].name, bytes)) continue;
    const auto times = ts::picture_times(bytes);
    if (newest_first && times.first && *times.first > *newest_first) continue;
    if (VARO_TRY(r.add(bytes, whole_packets(bytes), times))) ++j.closed;
  }
  // The save ends where its sound does, in the file that ends it: the open segment when it runs on
  // from the newest closed one, else that one.
  const bool open_follows =
      !open_part.empty() && open_times.first && (!newest_times.last || *open_times.first > *newest_times.last);
  ts::PictureTimes newest_kept = newest_times;
  // A track with no sound in the last part yet ends where it ends in the part before.
  std::size_t newest_size = newest_at > 0 && !open_follows
                                ? r.ending(newest, whole_packets(newest), newest_kept, r.waiting)
                                : whole_packets(newest);
  if (open_follows) {
    r.ending(open_part, open_part.size(), open_times,
             newest_at > 0 ? std::span<const std::uint8_t>(newest.data(), whole_packets(newest))
                           : std::span<const std::uint8_t>());
    // An open segment just begun with its key picture keeps none of its pictures when they lie
    // after the sound's end. The sound it holds still belongs to the newest closed one's last
    // pictures (the writer puts it down behind them): it goes with that file, to their end.
    if (!open_times.first && newest_at > 0) {
      newest.resize(newest_size);
      newest.insert(newest.end(), open_part.begin(), open_part.end());
      ts::trim_sound_after_pictures(newest, r.picture_ticks());
      newest_size = newest.size();
      open_part.clear();
    }
  }
  if (newest_at > 0 && VARO_TRY(r.add(newest, newest_size, newest_kept))) ++j.closed;
  if (!open_part.empty() && VARO_TRY(r.add(open_part, open_part.size(), open_times))) j.partial = true;
  (void)VARO_TRY(r.flush({}));
  if (int e = r.writer.wait(); e != 0) return r.write_failed(e);
  if (j.first_pts && r.last_pts)
    j.seconds = seconds_between(*j.first_pts, *r.last_pts) + 1.0 / std::max<std::uint32_t>(fps, 1);
  return j;
}

namespace {

// The newest segments that come nearest to N seconds: a step down leaves two short ones at its
// join (the old writer's last, cut where it stood, and the new one's first), so N of them would
// hold less. Their count and their seconds.
std::pair<std::size_t, double> segments_to_take(const ReplaySegmentList& listed, std::uint32_t n) {
  std::size_t take = 0;
  double seconds = 0;
  while (take < listed.segments.size()) {
    const ReplaySegment& seg = listed.segments[listed.segments.size() - 1 - take];
    if (seconds + (seg.end - seg.start) / 2 >= static_cast<double>(n)) break;
    seconds += seg.end - seg.start;
    ++take;
  }
  return {take, seconds};
}

// A new file in the save folder, named by the template, else by the default one.
Result<fs::path> output_path(const SnapshotContext& ctx) {
  const std::string save_dir_text = ctx.save_dir ? std::string(text::trim_unicode(*ctx.save_dir)) : std::string();
  const fs::path out_dir = save_dir_text.empty() ? media::settings::default_save_dir() : fs::path(save_dir_text);
  const auto now = local_time_parts();
  media::settings::FileNameContext fc{"VT回放",  "",      ctx.fps,  ctx.width,  ctx.height, now.year,
                                      now.month, now.day, now.hour, now.minute, now.second};
  fc.codec = ctx.codec == media::encode::VideoCodec::Hevc  ? "H265"
             : ctx.codec == media::encode::VideoCodec::Av1 ? "AV1"
                                                           : "H264";
  auto name = media::settings::render_file_name(ctx.file_template, fc, out_dir);
  if (!name) {
    log("warn", fmt::format("文件名模板不可用（{}），本次改用默认命名", name.error()));
    name = media::settings::render_file_name(media::kDefaultTemplate, fc, out_dir);
    if (!name) return fail(fmt::format("默认文件名也不可用：{}", name.error()));
  }
  return unique_output_path(out_dir, *name);
}

std::uint64_t bytes_on_disk(const fs::path& dir, const std::vector<ReplaySegment>& segments) {
  std::uint64_t bytes = 0;
  for (const auto& seg : segments) {
    std::error_code ec;
    const auto size = fs::file_size(dir / seg.name, ec);
    if (!ec) bytes += size;
  }
  return bytes;
}

bool spans_step(const std::vector<ReplaySegment>& closed, const CarriedSegments& carried) {
  return std::any_of(closed.begin(), closed.end(), [&](const ReplaySegment& seg) {
    return std::find(carried.entries.begin(), carried.entries.end(), seg) != carried.entries.end();
  });
}

// A save seconds shorter than the time recorded (up to N) plays sped up, and says so.
std::optional<std::string> short_save_warning(const SnapshotContext& ctx, double since, double joined_seconds) {
  const std::uint64_t elapsed =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(std::max(since, 0.0))), ctx.n);
  const auto kept = static_cast<std::uint64_t>(std::lround(joined_seconds));
  const std::uint64_t missing = elapsed > kept ? elapsed - kept : 0;
  // Held seconds end where the disk filled: the time since is not a slow encoder's.
  if (missing >= 3 && !ctx.held)
    return fmt::format(
        "只保存到 {} 秒（本次已录 {} 秒，少 {} 秒）：画面会被加速播放。原因是编码跟不上采集，请降低分辨率或帧率", kept,
        elapsed, missing);
  return std::nullopt;
}

}  // namespace

SaveReply snapshot_export(const SnapshotContext& ctx) {
  ReplayShared& sh = *ctx.shared;
  const ReplayPhase prior = session::status(sh).phase;
  sh.set_phase(ReplayPhase::exporting);
  auto finish = [&](SaveReply result) {
    if (sh.start_generation.load() == ctx.generation)
      sh.set_phase(prior != ReplayPhase::off ? ReplayPhase::ready : ReplayPhase::off);
    if (!result) {
      log("warn", fmt::format("导出失败：{}", result.error()));
      sh.set_error(result.error());
    }
    return result;
  };

  const ReplaySegmentList listed = ctx.held ? *ctx.held : session::read_segment_list(ctx.buffer_dir, ctx.carried);
  if (listed.segments.empty()) return finish(fail("缓冲里还没有可导出的画面（刚启动？请稍等几秒再试）"));
  const auto [take, seconds] = segments_to_take(listed, ctx.n);
  const std::vector<ReplaySegment> closed(listed.segments.end() - static_cast<std::ptrdiff_t>(take),
                                          listed.segments.end());
  const auto partial = next_segment_name(listed.segments.back().name, ctx.buffer_dir);
  log("info", fmt::format("导出开始：缓冲 {} 片 / 取 {} 片 ≈ {:.1f} 秒{}", listed.segments.size(), take, seconds,
                          partial ? "，另含正在写入的一片" : ""));

  auto named = output_path(ctx);
  if (!named) return finish(fail(named.error()));
  const fs::path output = *named;

  const std::uint64_t dropped = sh.dropped_frames.load();
  const float ratio = sh.dropped_ratio();
  const auto since = std::chrono::duration<double>(std::chrono::steady_clock::now() - ctx.loop_start).count();
  const std::uint64_t listed_bytes = bytes_on_disk(ctx.buffer_dir, closed);

  // The join goes straight into the copying ffmpeg.
  std::vector<ExportAudioTrack> tracks{{"游戏声音", 0}};
  if (!ctx.mic_off) tracks.push_back({"麦克风", 1});
  std::optional<JoinedSegments> joined;
  auto feed = [&](int fd) -> Fed {
    auto j = join_segments(ctx.buffer_dir, closed, partial, ctx.fps, ctx.n, fd, kWriteIntoExport);
    if (!j) return {fail(j.error()), j.error().starts_with(kWriteIntoExport)};
    if (j->bytes == 0) return {fail("导出失败：所有分片都在拷贝时失效（缓冲过短或正在回绕）")};
    joined = *j;
    return {j->seconds};
  };
  // A save that takes segments of the writers before a step down holds pictures at their rate too.
  const FrameRates rates{
      static_cast<double>(ctx.fps),
      static_cast<double>(spans_step(closed, ctx.carried) ? std::max(ctx.first_fps, ctx.fps) : ctx.fps)};
  auto outcome =
      export_fed(ctx.ffmpeg, feed, listed_bytes, output, tracks, ctx.codec == media::encode::VideoCodec::Hevc, rates);
  if (!outcome) return finish(fail(outcome.error()));

  const std::optional<std::string> short_save = short_save_warning(ctx, since, joined ? joined->seconds : 0.0);

  sh.record_export(outcome->output_path);
  std::optional<std::string> warnings = short_save;
  if (outcome->warning) append(warnings, *outcome->warning);
  auto [game_note, mic_note] = session::audio_warnings(sh.audio_notes);
  if (game_note) append(warnings, *game_note);
  if (!ctx.mic_off && mic_note) append(warnings, *mic_note);
  if (!warnings) {
    log("info",
        fmt::format(
            "导出完成：{}（实测 {:.2f} 秒 / {} 条音轨；视频 {:.2f} 秒 / 音频 {:.2f} 秒；会话累计丢帧 {} 帧约 {:.1f}%）",
            outcome->output_path, outcome->duration.value_or(-1), outcome->audio_streams,
            outcome->video_seconds.value_or(-1), outcome->audio_seconds.value_or(-1), dropped, ratio));
    sh.clear_error();
    return finish(outcome->output_path);
  }
  log("warn", fmt::format("导出完成（有警告）：{}；{}", outcome->output_path, *warnings));
  sh.set_error(*warnings);
  return finish(fmt::format("{}（注意：{}）", outcome->output_path, *warnings));
}

#ifdef VARO_TEST_BUILD
void testing::set_time_limit(std::optional<std::chrono::seconds> limit) {
  std::lock_guard lk(g_limit_mu);
  g_limit = limit;
}
void testing::set_before_copy(std::function<void()> hook) {
  std::lock_guard lk(g_limit_mu);
  g_before_copy = std::move(hook);
}
#endif

}  // namespace varo::replay::exports
