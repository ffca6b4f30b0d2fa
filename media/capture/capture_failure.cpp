// The user's message for a failed helper run, built from the last lines of its standard error.
#include <fmt/format.h>

#include "media/capture/capture_client.hpp"
#include "media/capture/poison_lock.hpp"
#include "media/capture/self_capture.hpp"
#include "media/encode/children.hpp"

namespace varo::media::capture {

namespace {

struct StageSentence {
  std::string_view stage;
  std::string_view sentence;
};

// Matched by the whole stage name. A stage without a row gets kDefaultSentence, and its name still
// reaches the user in the "stage=" part.
constexpr StageSentence kStageSentences[] = {
    {"mft-activate", "编码器激活失败（多为采集与编码不在同一显卡上），请换一个编码器或显卡"},
    {"argument-output", "画质档位超出组件允许范围"},
    {"argument-profile", "画质档位超出组件允许范围"},
    {"argument-output-source", "画质档位超出组件允许范围"},
    {"target-identity", "目标窗口打不开（受保护进程或全屏独占游戏常见），建议改用「显示器」采集"},
    {"argument-window-identity", "窗口身份信息不完整（PID/创建时间），请重新选择窗口"},
    // The stage keeps the helper protocol's name; what fails under it here is the X server connection.
    {"windows-runtime",
     "系统采集接口（X11）初始化失败：多为图形会话不可用（DISPLAY 未设置或 X 服务器拒绝连接）或权限受限"},
    {"capture-input-eof", "采集进程输入被提前关闭"},
    {"capture-control-peek", "采集进程 stdin 不是管道（内部编排错误）"},
    {"window-capture-failed", "窗口/屏幕采集失败（目标可能已关闭或无权限）"},
    {"codec-live-bitrate-readonly", "编码器不接受实时码率调整，请改用 AUTO 或 VP8"},
};

constexpr std::string_view kDefaultSentence = "采集组件报告失败";

}  // namespace

namespace {

// The "key=value" lines of a failure report; the older line wins where one key comes twice.
struct Report {
  std::optional<std::string> stage, detail, hresult;
};

// Copies the lines under the lock and parses the copy, so the thread collecting standard error is
// not held up. No lines, or a poisoned tail, gives no report; lines without a known key give a
// report with empty fields.
std::optional<Report> read_report(StderrTail& tail) {
  std::deque<std::string> lines;
  {
    std::lock_guard lock(tail.mutex);
    if (tail.poisoned) return std::nullopt;
    lines = tail.lines;
  }
  if (lines.empty()) return std::nullopt;
  Report r;
  for (const auto& line : lines) {
    auto eq = line.find('=');
    // Splits at the first "=", so "detail=a=b" yields the value "a=b". Lines without one are
    // ordinary log output and are passed over.
    if (eq == std::string::npos) continue;
    auto key = text::trim_unicode(std::string_view(line).substr(0, eq));
    auto value = std::string(text::trim_unicode(std::string_view(line).substr(eq + 1)));
    if (key == "stage" && !r.stage) r.stage = value;
    else if (key == "detail" && !r.detail) r.detail = value;
    else if (key == "hresult" && !r.hresult) r.hresult = value;
  }
  return r;
}

}  // namespace

// Builds the sentence for the stage, then appends the raw fields that were reported. The lines
// "stage=capture-input-eof" and "detail=x" give 采集进程输入被提前关闭 followed by "stage=capture-input-eof,
// detail=x". With no report there is no message, and the caller needs its own text.
std::optional<std::string> describe_helper_failure(StderrTail& tail) {
  const auto report = read_report(tail);
  if (!report) return std::nullopt;
  const auto& [stage, detail, hresult] = *report;

  // Output that names no stage still produces a message: the default sentence with
  // "stage=unknown".
  std::string stage_text = stage.value_or("unknown");
  std::string_view sentence = kDefaultSentence;
  if (stage)
    for (const auto& row : kStageSentences)
      if (row.stage == *stage) sentence = row.sentence;

  std::string message = fmt::format("{}（stage={}", sentence, stage_text);
  if (detail) message += fmt::format(", detail={}", *detail);
  if (hresult) {
    message += fmt::format(", hresult={}", *hresult);
    if (auto hint = self_capture::hresult_hint(*hresult)) message += fmt::format("：{}", *hint);
  }
  message += ")";
  return message;
}

bool reports_missing_device(StderrTail& tail) {
  const auto report = read_report(tail);
  // An absent stage compares unequal to the text, so it needs no test of its own, whereas hresult
  // is dereferenced and does. Hex digits match in either case.
  return report && report->stage == "process-audio-capture" && report->hresult &&
         text::iequals_ascii(*report->hresult, "0x80070490");
}

// Works on a copy of the list, so the lock is not held while processes are being killed. The
// tracked list keeps its entries, and a second call goes through the same ids again.
void kill_tracked_helpers(TrackedHelperPids& tracked) {
  std::vector<std::uint32_t> pids;
  {
    std::lock_guard lock(tracked.mutex);
    if (tracked.poisoned) return;
    pids = tracked.pids;
  }
  for (auto pid : pids) {
    if (pid == 0) continue;
    // The system may have given the id of an ended helper to another program, so the tree is
    // killed only while the id still runs the helper's image. The id is forgotten in either case.
    if (encode::children::is_running_as(pid, encode::children::kHelperImage)) encode::children::kill_process_tree(pid);
    encode::children::forget_child(pid);
  }
}

}  // namespace varo::media::capture
