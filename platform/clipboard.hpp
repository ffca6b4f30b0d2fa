#pragma once
// Writing a text to the system clipboard, then reading it back to make sure it is exactly what
// was written (clipboard managers and other programs can change it under us).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varo::clipboard {

inline constexpr std::string_view kEmpty = "要复制的内容为空";
inline constexpr std::string_view kBusy = "系统剪贴板正被其他程序占用，请稍后再试";
inline constexpr std::string_view kWriteFailed = "写入剪贴板失败";
inline constexpr std::string_view kNoText = "剪贴板里没有可读的文本内容";
inline constexpr std::string_view kMismatch = "剪贴板写入后读回的内容不一致，可能被其他程序改写了";
inline constexpr std::string_view kNoDisplay = "本程序无法访问剪贴板：没有可用的图形显示";

// The clipboard as the write needs it. The toolkit's clipboard belongs to the UI thread, so every
// access is handed to that thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs `job` on the clipboard's thread and waits for it; false when that thread cannot be
  // reached (no display, no running UI loop), in which case `job` never runs.
  virtual bool run_on_owner(const std::function<void()>& job) = 0;
  // On the owner thread: takes the clipboard with this text; false when refused.
  virtual bool put_text(const std::string& utf8) = 0;
  // On the owner thread: the text on the clipboard now; none when there is no text.
  virtual std::optional<std::string> get_text() = 0;
};

// The GTK clipboard of the default display, reached through the default main context.
std::shared_ptr<Backend> gtk_backend();

// For a program without a window of its own (a command-line tool): sets the toolkit up on a
// thread of its own, whose loop then owns the clipboard. False when no display can be opened.
bool start_owner_loop();

// The backend the command uses (GTK unless a test installed another).
std::shared_ptr<Backend> backend();
void set_backend(std::shared_ptr<Backend> b);

// Blocking: writes and verifies.
Status write_text(Backend& b, const std::string& text);
Status write_text(const std::string& text);

}  // namespace varo::clipboard
