#include "core/threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/shutdown.hpp"

namespace varo::threads {

namespace {
thread_local std::string t_name;
std::atomic<pid_t> g_main_tid{0};

// Full names by thread id, for readers on other threads (the resource watchdog).
std::mutex g_names_mu;
std::map<long, std::string>& names_by_tid() {
  static auto* m = new std::map<long, std::string>();
  return *m;
}
long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  set_current_name(s->name);
  fatal::run_guarded(s->body);
  std::lock_guard lk(g_names_mu);
  names_by_tid().erase(current_tid());
  return nullptr;
}
}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (joinable_) detach();
    handle_ = o.handle_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) detach();
}

void Thread::join() {
  if (!joinable_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  joinable_ = false;
}

void StopSignal::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

bool StopSignal::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return stopped_; });
}

std::optional<Thread> spawn(std::string name, std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  auto* s = new Start{std::move(name), std::move(body)};
  pthread_t th;
  int rc = pthread_create(&th, &attr, trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    return std::nullopt;
  }
  return Thread(static_cast<unsigned long>(th));
}

void set_current_name(const std::string& name) {
  t_name = name;
  {
    std::lock_guard lk(g_names_mu);
    names_by_tid()[current_tid()] = name;
  }
  // The OS keeps only 15 bytes; cut on a character boundary so tools show valid text.
  std::size_t cut = std::min<std::size_t>(15, name.size());
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::string os = name.substr(0, cut);
  pthread_setname_np(pthread_self(), os.c_str());
}

std::string current_name() { return t_name; }

std::optional<std::string> name_of(long tid) {
  std::lock_guard lk(g_names_mu);
  auto it = names_by_tid().find(tid);
  if (it == names_by_tid().end()) return std::nullopt;
  return it->second;
}

void mark_main_thread() { g_main_tid.store(static_cast<pid_t>(::syscall(SYS_gettid))); }

bool is_main_thread() {
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t main = g_main_tid.load();
  return main != 0 ? tid == main : tid == ::getpid();
}

}  // namespace varo::threads
