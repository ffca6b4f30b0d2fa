#include "core/applog.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "core/applog_file.hpp"
#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"

namespace varo::applog {
namespace fs = std::filesystem;

namespace {

// A flush acknowledgement with rendezvous semantics: completing it only counts while the flusher
// still waits for it.
struct FlushAck {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = true;
  bool done = false;
};

struct LogMessage {
  std::variant<std::string, std::shared_ptr<FlushAck>> item;
};

enum class PushResult { Ok, Full, Closed };

class BoundedQueue {
 public:
  PushResult try_push(LogMessage&& m) {
    std::lock_guard lk(mu_);
    if (closed_) return PushResult::Closed;
    if (items_.size() >= kQueueCapacity) return PushResult::Full;
    items_.push_back(std::move(m));
    cv_.notify_one();
    return PushResult::Ok;
  }
  std::optional<LogMessage> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    LogMessage m = std::move(items_.front());
    items_.pop_front();
    return m;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LogMessage> items_;
  bool closed_ = false;
};

// The writer's lock knows its holder: the fatal hook can run on the very thread that holds it (a
// failure inside a write), and waiting for a lock one already holds is undefined (with glibc a
// needless half-second wait). Its bounded wait polls try_lock rather than using timed_mutex:
// pthread_mutex_timedlock is a lock ThreadSanitizer does not see, which made every fatal line's
// unlock look like the unlock of a mutex nobody held.
class WriterMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    mu_.unlock();
  }
  bool try_lock_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!mu_.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  // Only the holder itself can find its own id here, so a relaxed read is enough.
  bool held_here() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

struct LogFileWriter {
  explicit LogFileWriter(const char* n) : name(n) {}
  std::string name;
  std::uint64_t size = 0;
  std::atomic<std::uint64_t> dropped{0};
  WriterMutex mu;
  std::FILE* file = nullptr;
};

// The writers outlive static destruction: writer threads and late log calls may still use them
// while the process exits.
LogFileWriter& g_main_writer = *new LogFileWriter(kMainFile);
LogFileWriter& g_debug_writer = *new LogFileWriter(kDebugFile);
std::atomic<std::uint64_t> g_stdout_dropped{0};

struct QueueSlot {
  std::once_flag once;
  std::shared_ptr<BoundedQueue> queue;  // absent when the thread could not start
  std::atomic<bool> exists{false};
};
QueueSlot& g_file_slot = *new QueueSlot;
QueueSlot& g_debug_slot = *new QueueSlot;
QueueSlot& g_stdout_slot = *new QueueSlot;

std::atomic<bool> g_debug_enabled{false};
std::atomic<bool> g_file_paused{false};
std::mutex& g_pause_mu = *new std::mutex;
std::condition_variable& g_pause_cv = *new std::condition_variable;

std::uint8_t min_level() {
  static const std::uint8_t level = min_level_from_env();
  return level;
}

void ack(const std::shared_ptr<FlushAck>& a) {
  std::lock_guard lk(a->mu);
  if (a->waiting) {
    a->done = true;
    a->cv.notify_all();
  }
}

bool write_piece(std::FILE* f, std::string_view s) {
  if (std::fwrite(s.data(), 1, s.size(), f) != s.size()) return false;
  return std::fflush(f) == 0;
}

// Opens the log at `p` for appending without ever waiting on what stands there: a FIFO (which a
// plain open waits on until someone reads it), a folder, a link (to /dev/zero, or to itself) or a
// device is no log. With `set_aside`, such a thing is moved aside and a new log started, whose
// first line says so; without, the line is simply not written.
std::FILE* open_append(const fs::path& p, bool set_aside) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  std::string note;
  for (int attempt = 0; attempt < 2; ++attempt) {
    io::UniqueFd fd(::open(p.c_str(), kFlags, 0644));
    io::ReadError refused{0, true, true, false, 0};
    struct stat st {};
    if (fd.get() >= 0) {
      if (::fstat(fd.get(), &st) != 0) return nullptr;
      if (S_ISREG(st.st_mode)) {
        // Regular files never block; the flag only spared the open.
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        std::FILE* f = ::fdopen(fd.get(), "ab");
        if (!f) return nullptr;
        fd.release();  // the FILE owns it now
        if (!note.empty()) write_piece(f, note);
        return f;
      }
      refused.file_type = st.st_mode & S_IFMT;
    } else if (const int error = errno; ::lstat(p.c_str(), &st) == 0) {
      // ENXIO: a FIFO nobody reads; ELOOP: a link; EISDIR: a folder.
      refused.file_type = st.st_mode & S_IFMT;
      if (S_ISREG(refused.file_type)) {
        // A log this user may not write would stay unwritten for every later run: it goes aside
        // like the rest. Any other failure (a full or read-only disk) is no fault of the file.
        if (error != EACCES && error != EPERM) return nullptr;
        refused = io::ReadError{error, true, false, false, S_IFREG};
      }
    } else {
      return nullptr;
    }
    if (!set_aside || attempt > 0) return nullptr;
    const auto why = io::refusal(refused, 0).why;
    fs::path aside = p;
    aside += fmt::format(".corrupt-{}", atomic_file::now_unix_ms());
    if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      std::fprintf(stderr, "日志文件 %s 无法使用（%s），也无法移开：%s\n", p.c_str(), why.c_str(),
                   text::errno_text(error).c_str());
      return nullptr;
    }
    note = format_line("WARN", "applog",
                       fmt::format("日志文件 {} 无法使用（{}），已移至 {}；已新建日志", p.filename().string(), why,
                                   paths::display(aside)));
  }
  return nullptr;
}

// Opens the log `name` in `folder` for appending, rotating it first once it is past the limit.
std::optional<std::pair<std::FILE*, std::uint64_t>> open_log_at(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  fs::path p = folder / name;
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= kRotateLimit + 1)
    rotate_files(folder, name);
  std::FILE* f = open_append(p, true);
  if (!f) return std::nullopt;
  struct stat now {};
  const bool sized = ::fstat(::fileno(f), &now) == 0;
  return std::make_pair(f, sized ? static_cast<std::uint64_t>(now.st_size) : 0);
}

std::optional<std::pair<std::FILE*, std::uint64_t>> open_log_file(LogFileWriter& w) {
  auto dir = writer_logs_dir();
  if (!dir) return std::nullopt;
  return open_log_at(*dir, w.name);
}

// Entire body runs under the writer's lock (held by the caller).
void write_to_file_locked(LogFileWriter& w, std::string_view line) {
  if (!w.file) {
    auto opened = open_log_file(w);
    if (!opened) return;
    w.file = opened->first;
    w.size = opened->second;
  }
  std::uint64_t after = w.size + line.size();
  if (after < w.size) after = UINT64_MAX;
  if (after > kRotateLimit) {
    std::fclose(w.file);
    w.file = nullptr;
    if (auto dir = writer_logs_dir()) rotate_files(*dir, w.name);
    auto opened = open_log_file(w);
    if (!opened) return;
    w.file = opened->first;
    w.size = opened->second;
  }
  std::uint64_t lost = w.dropped.exchange(0);
  if (lost > 0) {
    std::string note =
        format_line("WARN", "applog", fmt::format("此前有 {} 条日志因通道拥塞被丢弃（这段时间的现场不完整）", lost));
    if (write_piece(w.file, note)) w.size += note.size();
  }
  if (write_piece(w.file, line)) w.size += line.size();
}

void write_to_file(LogFileWriter& w, std::string_view line) {
  std::lock_guard lk(w.mu);
  write_to_file_locked(w, line);
}

void file_writer_loop(std::shared_ptr<BoundedQueue> q, LogFileWriter* w, bool pausable) {
  while (auto m = q->pop()) {
    if (pausable) {
      std::unique_lock lk(g_pause_mu);
      g_pause_cv.wait(lk, [] { return !g_file_paused.load(); });
    }
    if (auto* line = std::get_if<std::string>(&m->item)) {
      write_to_file(*w, *line);
    } else {
      ack(std::get<std::shared_ptr<FlushAck>>(m->item));
    }
  }
}

void stdout_writer_loop(std::shared_ptr<BoundedQueue> q) {
  while (auto m = q->pop()) {
    if (auto* line = std::get_if<std::string>(&m->item)) {
      // A failing standard output (closed pipe) only loses these lines; the files go on.
      std::fwrite(line->data(), 1, line->size(), stdout);
      std::fflush(stdout);
    } else {
      ack(std::get<std::shared_ptr<FlushAck>>(m->item));
    }
  }
}

BoundedQueue* ensure_queue(Queue which) {
  QueueSlot& slot = which == Queue::File ? g_file_slot : which == Queue::Debug ? g_debug_slot : g_stdout_slot;
  std::call_once(slot.once, [&] {
    auto q = std::make_shared<BoundedQueue>();
    std::optional<threads::Thread> t;
    switch (which) {
      case Queue::File: t = threads::spawn("applog-file", [q] { file_writer_loop(q, &g_main_writer, true); }); break;
      case Queue::Debug:
        t = threads::spawn("applog-debug", [q] { file_writer_loop(q, &g_debug_writer, false); });
        break;
      case Queue::Stdout: t = threads::spawn("applog-stdout", [q] { stdout_writer_loop(q); }); break;
    }
    if (t) {
      t->detach();
      slot.queue = q;
      slot.exists.store(true);
    }
  });
  return slot.queue.get();
}

BoundedQueue* existing_queue(Queue which) {
  QueueSlot& slot = which == Queue::File ? g_file_slot : which == Queue::Debug ? g_debug_slot : g_stdout_slot;
  return slot.exists.load() ? slot.queue.get() : nullptr;
}

void enable_debug_log() {
  if (g_debug_enabled.exchange(true)) return;
  auto dir = writer_logs_dir();
  std::string path = dir ? paths::display(*dir / kDebugFile) : std::string(kDebugFile);
  if (auto* q = ensure_queue(Queue::File)) {
    std::string note = format_line(
        "INFO", "applog", fmt::format("详细诊断已开启（VARO_LOG_LEVEL），写入 {}（独立轮转，不挤占主日志历史）", path));
    // The log cannot report a failure into itself: a full queue drops the note.
    (void)q->try_push(LogMessage{std::move(note)});
  }
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void pad_to(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  for (std::size_t n = text::char_count(text); n < width; ++n) out += ' ';
}

}  // namespace

std::uint8_t parse_level(std::string_view name) {
  if (name == "debug" || name == "trace") return 0;
  if (name == "error" || name == "fatal" || name == "panic") return 3;
  if (name == "warn") return 2;
  return 1;
}

std::uint8_t min_level_from_env() {
  const char* v = std::getenv("VARO_LOG_LEVEL");
  if (!v) return 1;
  std::string_view s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace" || lower == "debug") return 0;
  if (lower == "warn") return 2;
  if (lower == "error") return 3;
  return 1;
}

std::string short_target(std::string_view path) {
  if (path == "varo_vodorez_lib") return "app";
  auto first = path.find("::");
  if (first == std::string_view::npos) return std::string(path);
  auto rest = path.substr(first + 2);
  auto next = rest.find("::");
  auto seg = rest.substr(0, next);
  if (seg.empty() || seg == "mod") return "app";
  return std::string(seg);
}

std::string format_line(std::string_view level, std::string_view target, std::string_view message) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  std::string out;
  out.reserve(48 + target.size() + message.size());
  out += fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  pad_to(out, upper(level), 5);
  out += ' ';
  pad_to(out, target, 12);
  out += ' ';
  out += message;
  out += '\n';
  return out;
}

void log(std::string_view level, std::string_view target, std::string_view message) {
  std::uint8_t n = parse_level(level);
  if (n < min_level()) return;
  std::string line = format_line(level, target, message);
  auto push = [&](Queue which, std::string copy, std::atomic<std::uint64_t>& counter) {
    BoundedQueue* q = ensure_queue(which);
    if (!q) return;
    if (q->try_push(LogMessage{std::move(copy)}) != PushResult::Ok) counter.fetch_add(1);
  };
  if (n >= 1) {
    push(Queue::File, line, g_main_writer.dropped);
  } else {
    enable_debug_log();
    push(Queue::Debug, line, g_debug_writer.dropped);
  }
  push(Queue::Stdout, std::move(line), g_stdout_dropped);
}

void flush_writer(Queue which, std::chrono::milliseconds timeout) {
  BoundedQueue* q = existing_queue(which);
  if (!q) return;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto a = std::make_shared<FlushAck>();
  for (;;) {
    auto r = q->try_push(LogMessage{a});
    if (r == PushResult::Ok) break;
    if (r == PushResult::Closed || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::unique_lock lk(a->mu);
  a->cv.wait_for(lk, timeout, [&] { return a->done; });
  a->waiting = false;
}

bool writer_exists(Queue which) { return existing_queue(which) != nullptr; }

void write_line_now(std::string_view level, std::string_view message) {
  std::uint8_t n = parse_level(level);
  if (n < min_level()) return;
  std::string line = format_line(level, "app", message);
  flush_writer(Queue::File, std::chrono::milliseconds(200));
  flush_writer(Queue::Debug, std::chrono::milliseconds(200));
  if (n == 0) enable_debug_log();
  LogFileWriter& w = n >= 1 ? g_main_writer : g_debug_writer;
  // A writer lock that stays busy (a writer stuck on a dead disk, or a crash inside it) must not
  // hang the fatal hook or the exit: after a bounded wait the line is appended on its own handle.
  // Held by this very thread, it is not waited for at all.
  if (!w.mu.held_here() && w.mu.try_lock_for(std::chrono::milliseconds(500))) {
    std::lock_guard lk(w.mu, std::adopt_lock);
    write_to_file_locked(w, line);
    return;
  }
  if (auto dir = writer_logs_dir()) {
    if (std::FILE* f = open_append(*dir / w.name, false)) {
      write_piece(f, line);
      std::fclose(f);
    }
  }
}

std::optional<fs::path> logs_dir() {
  auto base = paths::app_local_dir();
  if (!base) return std::nullopt;
  return *base / "logs";
}

std::optional<fs::path> writer_logs_dir() {
  // Never destroyed, like the writers: a detached writer opens its file with it, and may do so
  // while the static destructors run at exit.
  static const auto* dir = new std::optional<fs::path>(logs_dir());
  return *dir;
}

void set_main_file(std::string name) {
  std::lock_guard lk(g_main_writer.mu);
  if (!g_main_writer.file) g_main_writer.name = std::move(name);
}

void rotate_files(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  auto gen = [&](int i) { return folder / (name + "." + std::to_string(i)); };
  if (fs::is_regular_file(gen(3), ec)) fs::remove(gen(3), ec);
  if (fs::is_regular_file(gen(2), ec)) fs::rename(gen(2), gen(3), ec);
  if (fs::is_regular_file(gen(1), ec)) fs::rename(gen(1), gen(2), ec);
  fs::rename(folder / name, gen(1), ec);
}

std::uint64_t dropped(Queue which) {
  switch (which) {
    case Queue::File: return g_main_writer.dropped.load();
    case Queue::Debug: return g_debug_writer.dropped.load();
    case Queue::Stdout: return g_stdout_dropped.load();
  }
  return 0;
}

namespace testing {
std::FILE* open_log(const fs::path& folder, const std::string& name) {
  auto opened = open_log_at(folder, name);
  return opened ? opened->first : nullptr;
}
WriterLockHold::WriterLockHold() { g_main_writer.mu.lock(); }
WriterLockHold::~WriterLockHold() { g_main_writer.mu.unlock(); }
void pause_file_writer(bool paused) {
  {
    std::lock_guard lk(g_pause_mu);
    g_file_paused = paused;
  }
  g_pause_cv.notify_all();
}
}  // namespace testing

}  // namespace varo::applog
