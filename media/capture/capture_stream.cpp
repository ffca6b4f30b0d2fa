// Streaming runs of the capture helper: the checked record reader, the stderr tail, control
// records and the stop sequence.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/capture/capture_client.hpp"
#include "media/capture/capture_internal.hpp"
#include "media/capture/poison_lock.hpp"
#include "media/encode/children.hpp"
#include "media/encode/pipes.hpp"

namespace varo::media::capture {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// Carries a long helper run from spawn to stop. spawn_helper starts the child and two detached
// threads: one reads fixed-size headers and payloads, checks them and pushes records into a
// channel, the other keeps the last lines of standard error. A single consumer takes records by
// coroutine, by polling or by a ready callback. The threads share the channel, counters, tail and
// end flag with the HelperStream, so they may outlive it. stop_helper asks the helper to quit,
// waits for a bounded time and then ends it; the destructor and move assignment call it too.
constexpr const char* kModule = "varo_vodorez_lib::share::capture";
}

// ---- Channel ------------------------------------------------------------------------------------

class RecordChannel {
 public:
  // A waiting receive: resumes its coroutine on the coroutine's own executor.
  using Waiter = std::function<void()>;

  // False when the receiver is gone (the record is dropped).
  bool push(CaptureRecord&& record) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      // This false is how the reader thread learns that its consumer has gone; reader_loop then
      // ends without counting a failure.
      if (receiver_gone_) return false;
      queue_.push_back(std::move(record));
      // The waiter is taken out under the lock and called after it. Taking it makes it run once
      // only, which matters because it moves its handler away, and calling it unlocked keeps
      // executor work out of the critical section.
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter();
    return true;
  }

  void close() {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      // The queue is left alone, so records pushed before the close are still delivered before the
      // consumer sees the end.
      closed_ = true;
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter();
  }

  void drop_receiver() {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      // Queued records are freed at once, since nobody will take them. A pending receive is woken
      // as well and then finds the channel ended.
      queue_.clear();
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter();
  }

  TryRecv try_take() {
    std::lock_guard lock(mutex_);
    TryRecv r;
    // The queue is looked at before the end flags; the other order would lose records still queued
    // when the stream closes.
    if (!queue_.empty()) {
      r.status = RecvStatus::Record;
      r.record = std::move(queue_.front());
      queue_.pop_front();
    } else {
      r.status = closed_ || receiver_gone_ ? RecvStatus::Ended : RecvStatus::Empty;
    }
    return r;
  }

  // Completes `handler` (on its own executor) once a record is queued or the stream has ended.
  template <class Handler>
  void when_ready(Handler handler) {
    // std::function needs a copyable target while a completion handler may be move-only, so the
    // handler lives behind a shared pointer. It is moved out when posted, so `resume` may run only
    // once.
    auto shared = std::make_shared<Handler>(std::move(handler));
    Waiter resume = [shared] {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, std::move(*shared));
    };
    {
      std::lock_guard lock(mutex_);
      // Test and registration happen under one lock. If they were separate, a push between them
      // would find no waiter and the consumer could sleep with a record in the queue.
      if (queue_.empty() && !closed_ && !receiver_gone_) {
        waiter_ = std::move(resume);
        return;
      }
    }
    // Something is already there, so the handler is posted right away, outside the lock. Posting
    // also keeps it from running inside this call.
    resume();
  }

 private:
  std::mutex mutex_;
  std::deque<CaptureRecord> queue_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  Waiter waiter_;  // one consumer, so at most one waiting receive
};

std::shared_ptr<RecordChannel> make_record_channel() { return std::make_shared<RecordChannel>(); }

RecordReceiver& RecordReceiver::operator=(RecordReceiver&& o) noexcept {
  if (this != &o) {
    // The old channel is told first, so its reader thread stops at its next push instead of
    // queueing records for nobody.
    if (channel_) channel_->drop_receiver();
    channel_ = std::move(o.channel_);
  }
  return *this;
}

RecordReceiver::~RecordReceiver() {
  if (channel_) channel_->drop_receiver();
}

runtime::Task<std::optional<CaptureRecord>> recv_packet(RecordReceiver& receiver) {
  auto channel = receiver.channel();
  if (!channel) co_return std::nullopt;
  // A wake-up only says that it is worth looking again, so the loop takes from the queue anew
  // after each wait and suspends only when it is empty and still open.
  for (;;) {
    TryRecv r = channel->try_take();
    if (r.status == RecvStatus::Record) co_return std::move(r.record);
    if (r.status == RecvStatus::Ended) co_return std::nullopt;
    // A named initiation: GCC 12 mishandles a capturing lambda built inside a co_await expression.
    auto initiate = [channel](auto handler) { channel->when_ready(std::move(handler)); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
  }
}

TryRecv try_recv_record(RecordReceiver& receiver) {
  // A receiver without a channel reports the end, not "empty", so a polling caller does not wait
  // for records that cannot come.
  if (!receiver.channel()) return {RecvStatus::Ended, {}};
  return receiver.channel()->try_take();
}

// Each call arranges one callback, so a consumer must register again after draining the queue. It
// shares the single waiter slot with recv_packet, so the two must not wait at the same time.
void on_record_ready(RecordReceiver& receiver, std::function<void()> ready) {
  auto channel = receiver.channel();
  if (!channel) {
    // Still posted rather than called directly, so the caller sees the same behaviour with and
    // without a channel; the callback then finds the stream ended.
    asio::post(runtime::executor(), std::move(ready));
    return;
  }
  channel->when_ready(asio::bind_executor(runtime::executor(), std::move(ready)));
}

// ---- Header and payload checks -----------------------------------------------------------------

namespace {

// Kinds 2 and 4 share the key frame, layer and geometry rules below and the same counters.
bool is_video(std::uint8_t kind) { return kind == 2 || kind == 4; }

}  // namespace

std::array<std::uint8_t, kHeaderSize> encode_header(const RecordHeader& h) { return lumo::record::EncodeHeader(h); }

// The checks run from general to specific: mark, version, kind, then the fields whose rules depend
// on the kind. A refusal ends the stream, because after a bad header the start of the next record
// is unknown.
Result<RecordHeader> check_header(std::span<const std::uint8_t, kHeaderSize> b) {
  if (!lumo::record::HasMagic(b.data()))
    return fail(fmt::format("帧头魔数错误：{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]));
  const RecordHeader h = lumo::record::DecodeHeader(b.data());

  if (h.version != 2) return fail(fmt::format("帧头版本不支持：{}", h.version));
  if (h.kind < 1 || h.kind > 7) return fail(fmt::format("记录类型越界：{}", h.kind));
  const std::size_t limit = lumo::record::PayloadLimit(h.kind);
  // Must pass before the payload buffer is allocated, since reader_loop sizes that buffer directly
  // from this length.
  if (h.length > limit) return fail(fmt::format("负载超过上限：类型 {} 长度 {} 上限 {}", h.kind, h.length, limit));
  // Kind 5 must have no payload and the others must have one: kind 5 with length 0 passes, while
  // kind 5 with length 8 and kind 1 with length 0 are refused.
  if ((h.kind == 5) != (h.length == 0))
    return fail(fmt::format("负载有无与类型不符：类型 {} 长度 {}", h.kind, h.length));
  if (h.timestamp > kMaxTime || h.duration > kMaxTime) return fail("帧头字段越界：timestamp");
  // These four kinds carry a time and need a duration above zero; kinds 3, 6 and 7 must have both
  // fields at zero.
  bool timed = h.kind == 1 || h.kind == 2 || h.kind == 4 || h.kind == 5;
  if (timed && h.duration == 0) return fail("帧头字段越界：duration");
  if (!timed && (h.timestamp != 0 || h.duration != 0)) return fail("帧头字段越界：non-timed timestamp");
  if (is_video(h.kind)) {
    if (h.flag > 1 || h.layer > 5) return fail("帧头字段越界：video keyframe/layer");
    // Both sides must be even and in range: 1920x1080 passes, 1921x1080 fails as odd, and
    // 1080x1920 fails because its height is above 1440.
    if (h.width < 2 || h.width > 2560 || h.height < 2 || h.height > 1440 || h.width % 2 || h.height % 2)
      return fail(fmt::format("帧头字段越界：video geometry（{}x{}）", h.width, h.height));
  } else {
    if (h.flag != 0 || h.width != 0 || h.height != 0) return fail("帧头字段越界：non-video geometry");
    // Outside video only kind 6 may name a layer, from 0 to 5.
    if (h.kind == 6 && h.layer > 5) return fail("帧头字段越界：unavailable layer");
    if (h.kind != 6 && h.layer != 0) return fail("帧头字段越界：non-video layer");
  }
  return h;
}

Status check_payload(const RecordHeader& h, std::span<const std::uint8_t> payload) {
  std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  // Checked here so that later code can treat the payload of kind 6 as text. Kind 7 is narrower:
  // printable ASCII only, so a line break is refused too.
  if (h.kind == 6 && !varo::text::is_valid_utf8(bytes)) return fail("错误文本不是有效的 UTF-8");
  if (h.kind == 7)
    for (auto c : payload)
      if (c < 0x20 || c > 0x7E) return fail("控制文本含有非可打印 ASCII 字节");
  return {};
}

// ---- Reader thread ----------------------------------------------------------------------------

std::optional<std::uint64_t> AudioLateness::observe(std::uint64_t t, std::chrono::steady_clock::time_point now) {
  using clock = std::chrono::steady_clock;
  // The first record, or a timestamp that goes back, starts a new reference and yields no
  // lateness, as there is nothing to compare with.
  if (!anchor_at_ || t < anchor_ts_) {
    anchor_at_ = now;
    anchor_ts_ = t;
    return std::nullopt;
  }
  // Expected arrival = anchor + media time elapsed; saturates instead of overflowing.
  const std::uint64_t ticks = t - anchor_ts_;
  // Media time counts in units of 100 ns. Dividing the remaining clock range by 100 before
  // comparing avoids an overflow in the multiplication below; a step too large for the clock
  // leaves `expected` at its maximum.
  const auto room = clock::time_point::max() - *anchor_at_;
  const std::uint64_t room_ns =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(room).count());
  clock::time_point expected = clock::time_point::max();
  if (ticks <= room_ns / 100)
    expected = *anchor_at_ + std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(ticks * 100));
  // An early record becomes the new reference, so lateness is measured against the best timing
  // seen so far. With the anchor at T, a record 200000 ticks later is due at T + 20 ms: at T + 18
  // ms it moves the anchor, at T + 25 ms it returns 5000 microseconds.
  if (now < expected) {
    anchor_at_ = now;
    anchor_ts_ = t;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - expected).count());
}

namespace {

enum class Fill { Full, Eof, Error };

struct FillResult {
  Fill state = Fill::Full;
  std::size_t got = 0;
  int error = 0;
};

// A pipe may hand out a record in pieces, so it reads until `n` bytes are there. Zero bytes
// succeed without a read, which covers kind 5. On an early end `got` tells how many bytes had
// arrived.
FillResult read_exact(int fd, std::uint8_t* out, std::size_t n) {
  FillResult r;
  while (r.got < n) {
    ssize_t k = ::read(fd, out + r.got, n - r.got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      r.state = Fill::Error;
      // Saved at once, because a later library call may change errno before the message is built.
      r.error = errno;
      return r;
    }
    if (k == 0) {
      r.state = Fill::Eof;
      return r;
    }
    r.got += static_cast<std::size_t>(k);
  }
  return r;
}

void count_record(StreamStats& s, const CaptureRecord& r) {
  switch (r.kind) {
    case 1:
      s.audio_records.fetch_add(1);
      s.audio_bytes.fetch_add(r.payload.size());
      break;
    case 2:
    case 4:
      s.video_records.fetch_add(1);
      s.video_bytes.fetch_add(r.payload.size());
      if (r.key_frame) s.video_key_frames.fetch_add(1);
      break;
    case 3: s.status_records.fetch_add(1); break;
    case 6: s.error_records.fetch_add(1); break;
    // Kinds 5 and 7 are passed on but have no counter.
    default: break;
  }
}

void raise_max(std::atomic<std::uint64_t>& slot, std::uint64_t value) {
  std::uint64_t cur = slot.load();
  // A failed exchange reloads `cur`, so the loop ends when the value is stored or another thread
  // has stored one at least as large.
  while (value > cur && !slot.compare_exchange_weak(cur, value)) {
  }
}

// One pass per record; an error text when the stream failed, none when it ended cleanly.
std::optional<std::string> reader_loop(int fd, RecordChannel& channel, StreamStats& stats) {
  AudioLateness lateness;
  for (;;) {
    std::array<std::uint8_t, kHeaderSize> raw;
    auto hr = read_exact(fd, raw.data(), raw.size());
    if (hr.state == Fill::Error) return fmt::format("读取帧头失败：{}", text::errno_text(hr.error));
    if (hr.state == Fill::Eof) {
      // An end exactly between two records is a normal finish; an end after 1 or more header bytes
      // means a record was cut off.
      if (hr.got == 0) return std::nullopt;
      return fmt::format("帧头未读完流已结束（{} / 32 字节）", hr.got);
    }
    auto header = check_header(raw);
    if (!header) return header.error();

    CaptureRecord rec;
    rec.payload.resize(header->length);
    auto pr = read_exact(fd, rec.payload.data(), rec.payload.size());
    if (pr.state == Fill::Error) return fmt::format("读取负载失败：{}", text::errno_text(pr.error));
    if (pr.state == Fill::Eof) return fmt::format("负载未读完流已结束（{} / {} 字节）", pr.got, header->length);
    if (auto ok = check_payload(*header, rec.payload); !ok) return ok.error();

    rec.timestamp = header->timestamp;
    rec.duration = header->duration;
    rec.width = header->width;
    rec.height = header->height;
    rec.key_frame = header->flag == 1;
    rec.kind = header->kind;
    rec.layer = header->layer;
    rec.read_at = std::chrono::steady_clock::now();

    // A timestamp of zero is kept out of the lateness measure; observing it would reset the
    // anchor.
    if (rec.kind == 1 && rec.timestamp != 0) {
      if (auto late = lateness.observe(rec.timestamp, std::chrono::steady_clock::now())) {
        raise_max(stats.max_audio_late_us, *late);
        // The value is in microseconds, so a record counts as late when it is more than 30 ms
        // behind; exactly 30000 does not count.
        if (*late >= 30'001) stats.late_audio_records.fetch_add(1);
      }
    }
    // Must come before the push, which moves the payload away and with it the size being counted.
    count_record(stats, rec);
    if (!channel.push(std::move(rec))) return std::nullopt;  // the consumer is gone
  }
}

}  // namespace

void read_record_stream(int fd, const std::shared_ptr<RecordChannel>& channel, StreamStats& stats,
                        std::atomic<bool>& finished) {
  std::optional<std::string> failure;
  try {
    failure = reader_loop(fd, *channel, stats);
  } catch (const std::exception& e) {  // allocation of an oversized payload and the like
    // Without this catch an exception would leave the thread before the channel is closed, and a
    // waiting consumer would not be woken.
    failure = e.what();
  }
  if (failure) {
    stats.stream_failures.fetch_add(1);
    VARO_LOG("info", kModule, "{}", text::with_detail("采集记录流中断", *failure));
  }
  // Set before the channel is closed, so a consumer that sees the end of the stream also finds
  // this flag true.
  finished.store(true);
  channel->close();
  ::close(fd);
}

void collect_stderr_tail(int fd, StderrTail& tail) {
  // Line by line as the helper writes: only the current line (cut at kMaxLineBytes, the rest of a
  // longer one read and dropped) and the last kMaxLines lines are ever held.
  std::string line;
  bool cut = false;
  auto finish_line = [&] {
    // Lines ending in CR LF are stored like those ending in LF alone.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string shown = varo::text::lossy_utf8(line);
    if (cut) shown += "…（行过长，已截断）";
    std::lock_guard lock(tail.mutex);
    if (!tail.poisoned) {
      PoisonOnFailure poison(tail.poisoned);
      // The oldest line goes before the new one is added, so the list stays within kMaxLines.
      if (tail.lines.size() >= StderrTail::kMaxLines) tail.lines.pop_front();
      VARO_LOG("info", kModule, "[侧车] {}", shown);
      tail.lines.emplace_back(text::trim_unicode(shown));
    }
    line.clear();
    cut = false;
  };
  char buf[8192];
  bool read_anything = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EPIPE) {
      ::close(fd);
      // A read error ends the tail without adding the unfinished line. The flag is still set, so
      // whoever watches it learns that no more lines will come.
      tail.ended.store(true);
      return;
    }
    if (n <= 0) break;
    read_anything = true;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // A line may arrive over several reads, so the room depends on what is already held. Once it
      // is zero nothing more is appended, but the search for the line break goes on.
      const std::size_t room = StderrTail::kMaxLineBytes - std::min(StderrTail::kMaxLineBytes, line.size());
      if (piece.size() > room) cut = true;
      line.append(piece.substr(0, std::min(piece.size(), room)));
      if (nl == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  // Output that ends without a line break still leaves its last line in the tail.
  if (read_anything && (!line.empty() || cut)) finish_line();
  ::close(fd);
  tail.ended.store(true);
}

// ---- Control records -------------------------------------------------------------------------

Result<std::string> control_text(const ControlCommand& c) {
  using T = ControlCommand::Type;
  // Each command becomes one short line of text, for example "K 2", "A 2 1" or "B 0 2500000".
  // Out-of-range values are refused here, before anything is written to the helper.
  switch (c.type) {
    case T::Quit: return std::string("Q");
    case T::KeyFrame:
      // Only this command accepts layer -1; the switch and bitrate commands start at 0.
      if (c.layer > 5 || c.layer < -1) return fail(fmt::format("控制命令不合法：关键帧层号越界：{}", c.layer));
      return fmt::format("K {}", c.layer);
    case T::Switch:
      if (c.layer > 5 || c.layer < 0) return fail(fmt::format("控制命令不合法：输出层越界：{}", c.layer));
      return fmt::format("A {} {}", c.layer, c.on ? 1 : 0);
    case T::Bitrate:
      if (c.layer > 5 || c.layer < 0) return fail(fmt::format("控制命令不合法：输出层越界：{}", c.layer));
      if (c.bitrate < 1000) return fail(fmt::format("控制命令不合法：码率过低：{}", c.bitrate));
      return fmt::format("B {} {}", c.layer, c.bitrate);
  }
  return fail("控制命令不合法");
}

namespace {

Status send_control_until(int stdin_fd, const ControlCommand& command,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The command is checked before the descriptor, so an invalid one is reported as such even when
  // the helper has no input left.
  auto text = VARO_TRY(control_text(command));
  const std::vector<std::uint8_t> block = lumo::record::EncodeControlRecord(text);
  if (stdin_fd < 0) return fail("采集进程 stdin 不可用");
  if (auto w = encode::write_all_to_pipe(stdin_fd, block, deadline); !w)
    return fail(fmt::format("发送采集控制命令失败：{}", w.error()));
  return {};
}

}  // namespace

Status send_control(int stdin_fd, const ControlCommand& command) {
  return send_control_until(stdin_fd, command, std::nullopt);
}

// ---- Runs -------------------------------------------------------------------------------------

HelperStream::HelperStream(HelperStream&& o) noexcept
    : child_(std::move(o.child_)),
      pid_(std::exchange(o.pid_, 0)),
      exe_(std::move(o.exe_)),
      records_(std::move(o.records_)),
      tail_(std::move(o.tail_)),
      stats_(std::move(o.stats_)),
      finished_(std::move(o.finished_)),
      stopped_(std::exchange(o.stopped_, true)),
      quit_exit_(std::exchange(o.quit_exit_, std::nullopt)) {}

HelperStream& HelperStream::operator=(HelperStream&& o) noexcept {
  if (this != &o) {
    // The stream being replaced is stopped first, which may block for the grace period. Without
    // the self-assignment test above, this would stop the very helper being kept.
    stop_helper(*this);
    child_ = std::move(o.child_);
    pid_ = std::exchange(o.pid_, 0);
    exe_ = std::move(o.exe_);
    records_ = std::move(o.records_);
    tail_ = std::move(o.tail_);
    stats_ = std::move(o.stats_);
    finished_ = std::move(o.finished_);
    // Marks the source as stopped, so its destructor does not end the helper that now belongs to
    // this object.
    stopped_ = std::exchange(o.stopped_, true);
    quit_exit_ = std::exchange(o.quit_exit_, std::nullopt);
  }
  return *this;
}

HelperStream::~HelperStream() { stop_helper(*this); }

Result<HelperStream> spawn_helper(const fs::path& exe, const std::vector<std::string>& args) {
  // The helper runs in its own folder; a relative path is resolved before that change of folder.
  std::error_code ec;
  // If the path cannot be made absolute, the one given is used unchanged.
  fs::path program = fs::absolute(exe, ec);
  if (ec) program = exe;
  process::Spec spec = helper_spec(program, args);
  spec.cwd = program.has_parent_path() ? program.parent_path() : fs::path(".");
  auto child = process::spawn(spec);
  if (!child) return fail(fmt::format("启动采集组件失败：{}", start_error_reason(child.error())));
  // From here on a failure drops `child`, which kills the started helper.
  auto [out_fd, err_fd] = VARO_TRY(take_output_pipes(*child, "无法读取采集视频流"));

  HelperStream s;
  s.exe_ = exe;
  s.pid_ = static_cast<std::uint32_t>(child->pid());
  auto channel = make_record_channel();
  s.records_ = RecordReceiver(channel);
  s.tail_ = std::make_shared<StderrTail>();
  s.stats_ = std::make_shared<StreamStats>();
  // Channel, tail, counters and this flag are shared objects because the detached threads go on
  // using them until their pipes end, possibly after the stream object is destroyed.
  s.finished_ = std::make_shared<std::atomic<bool>>(false);

  // A run whose records nobody reads, or whose error pipe nobody drains, would look like a helper
  // that ended at once or stalls on a full pipe: both threads are required.
  auto reader = threads::spawn("share-frame-reader", [fd = out_fd, channel, stats = s.stats_, done = s.finished_] {
    read_record_stream(fd, channel, *stats, *done);
  });
  if (!reader) {
    ::close(out_fd);
    ::close(err_fd);
    // `s` already has a pid but not yet the child, so its destructor would otherwise run the stop
    // sequence on an empty child.
    s.stopped_ = true;
    return fail("无法启动采集记录读取线程");
  }
  reader->detach();
  auto tailer =
      threads::spawn("share-probe-stderr-tail", [fd = err_fd, tail = s.tail_] { collect_stderr_tail(fd, *tail); });
  if (!tailer) {
    ::close(err_fd);
    s.stopped_ = true;
    // The reader thread is already running and owns its pipe, so only the error pipe is closed
    // here; ending the helper lets that thread reach the end of its stream.
    child->kill();
    return fail("无法启动采集日志读取线程");
  }
  tailer->detach();

  // Handed over only after both threads run. From here the stream's own stop is what ends the
  // helper, and the pid noted below is removed there.
  s.child_ = std::move(*child);
  encode::children::remember_child(s.pid_, encode::children::kHelperImage);
  return s;
}

void stop_helper(HelperStream& s) {
  // Makes a repeated stop harmless, for example an explicit one followed by the destructor, and
  // skips a stream that has no helper.
  if (s.stopped_ || s.pid_ == 0) return;
  s.stopped_ = true;
  // One deadline covers both writing the quit command and waiting for the exit, so a slow write
  // shortens the wait.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  // Bounded like the grace period: a helper that stopped reading its input must not hold the stop.
  ignore_failure(send_control_until(s.child_.stdin_fd(), ControlCommand::quit(), deadline), "share::capture",
                 "a helper that does not take the quit is ended at the grace period below");
  for (;;) {
    if (auto code = s.child_.try_wait()) {
      // Filled only when the helper ended within the grace period; an empty value afterwards means
      // it had to be ended by force.
      s.quit_exit_ = code;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(30ms);
  }
  // Reached on both paths, after a normal exit as well as after the deadline.
  s.child_.kill();
  encode::children::forget_child(s.pid_);
}

}  // namespace varo::media::capture
