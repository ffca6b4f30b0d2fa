#include "core/shutdown.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/threads.hpp"

namespace varo {

std::atomic<bool> APP_EXITING{false};

void panic(std::string message, std::source_location where) { throw Panic{std::move(message), where}; }

namespace fatal {
namespace {

std::once_flag g_install;

std::string thread_label() {
  std::string name = threads::current_name();
  if (!name.empty()) return name;
  return threads::is_main_thread() ? "main" : "<unnamed>";
}

// Describes the exception in flight: text payloads are shown, anything else is "未知 payload".
void describe(std::exception_ptr e, std::optional<std::string>& payload, std::string& file, unsigned& line) {
  file = "<unknown>";
  line = 0;
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    payload = p.message;
    file = p.where.file_name();
    line = p.where.line();
  } catch (const std::exception& ex) {
    payload = std::string(ex.what());
  } catch (const char* s) {
    payload = std::string(s);
  } catch (const std::string& s) {
    payload = s;
  } catch (...) {
  }
}

[[noreturn]] void on_terminate() {
  std::optional<std::string> payload;
  std::string file;
  unsigned line = 0;
  describe(std::current_exception(), payload, file, line);
  report(payload ? &*payload : nullptr, file, line);
  // The whole process ends here; exit code 101 is how callers tell a fatal internal error.
  std::fflush(stdout);
  ::_exit(kExitCode);
}

}  // namespace

std::string format_line(const std::string* payload, std::string_view file, unsigned line,
                        std::string_view thread_name) {
  return fmt::format("任务 panic：{}（{}:{}，线程：{}）", payload ? *payload : std::string("未知 payload"), file, line,
                     thread_name);
}

void report(const std::string* payload, std::string_view file, unsigned line) {
  std::string thread = thread_label();
  applog::write_line_now("error", format_line(payload, file, line, thread));
  // What the default handler would have said, for whoever watches standard error.
  std::fprintf(stderr, "thread '%s' panicked at %.*s:%u:\n%s\n", thread.c_str(), static_cast<int>(file.size()),
               file.data(), line, payload ? payload->c_str() : "Box<dyn Any>");
}

void report_exception(std::exception_ptr e) {
  std::optional<std::string> payload;
  std::string file;
  unsigned line = 0;
  describe(e, payload, file, line);
  report(payload ? &*payload : nullptr, file, line);
}

void install_hook() {
  std::call_once(g_install, [] { std::set_terminate(on_terminate); });
}

bool run_guarded(const std::function<void()>& body) {
  std::optional<std::string> payload;
  std::string file;
  unsigned line = 0;
  try {
    body();
    return true;
  } catch (...) {
    describe(std::current_exception(), payload, file, line);
  }
  report(payload ? &*payload : nullptr, file, line);
  if (threads::is_main_thread()) {
    std::fflush(stdout);
    ::_exit(kExitCode);
  }
  return false;
}

}  // namespace fatal
}  // namespace varo
