#include "platform/nvdrv/x_session.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "core/error_detail.hpp"
#include "core/threads.hpp"

namespace varo::platform::nvdrv {

namespace {

struct Session {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  std::vector<std::function<void(x11::Connection&)>> hooks;
  // Owned by the session thread alone.
  std::shared_ptr<x11::Connection> conn;
  std::uint64_t generation = 0;
};

Session& session() {
  static auto* s = new Session;  // lives as long as the process; its thread never ends
  return *s;
}

void loop() {
  Session& s = session();
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return !s.jobs.empty(); });
      job = std::move(s.jobs.front());
      s.jobs.pop_front();
    }
    job();
  }
}

Result<x11::Connection*> connection() {
  Session& s = session();
  if (s.conn && !s.conn->broken()) return s.conn.get();
  s.conn.reset();
  auto c = x11::Connection::open();
  if (!c) return fail(c.error());
  s.conn = std::move(*c);
  ++s.generation;
  std::vector<std::function<void(x11::Connection&)>> hooks;
  {
    std::lock_guard lk(s.mu);
    hooks = s.hooks;
  }
  for (auto& h : hooks) h(*s.conn);
  return s.conn.get();
}

Status post(std::function<void()> job) {
  Session& s = session();
  std::lock_guard lk(s.mu);
  if (!s.started) {
    auto t = threads::spawn("display-x11", loop);
    if (!t) return fail("启动显示服务线程失败");
    t->detach();
    s.started = true;
  }
  s.jobs.push_back(std::move(job));
  s.cv.notify_one();
  return {};
}

}  // namespace

Status detail::run_on_session(std::function<Status(x11::Connection&)> job) {
  auto result = std::make_shared<std::promise<Status>>();
  auto fut = result->get_future();
  VARO_TRY(post([result, job = std::move(job)]() mutable {
    try {
      auto c = connection();
      if (!c) {
        result->set_value(fail("无法连接显示服务器：" + c.error()));
        return;
      }
      result->set_value(job(**c));
    } catch (const std::exception& e) {
      result->set_value(fail(text::with_detail("显示服务器任务失败", e.what())));
    }
  }));
  // A display server that stops answering must not hold a command for ever.
  if (fut.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return fail("显示服务器无响应");
  return fut.get();
}

std::uint64_t x_session_generation() { return session().generation; }

void on_x_session_open(std::function<void(x11::Connection&)> hook) {
  Session& s = session();
  std::lock_guard lk(s.mu);
  s.hooks.push_back(std::move(hook));
}

#ifdef VARO_TEST_BUILD
void close_x_session_for_tests() {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  if (!post([p] {
        session().conn.reset();
        p->set_value();
      }))
    return;
  f.wait_for(std::chrono::seconds(15));
}
#endif

}  // namespace varo::platform::nvdrv
