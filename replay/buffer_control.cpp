#include "replay/buffer_control.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "media/claims.hpp"
#include "media/encode/encoders.hpp"
#include "media/encode/ffmpeg.hpp"
#include "media/encode/file_ops.hpp"
#include "media/recording_settings.hpp"
#include "media/sources.hpp"
#include "platform/hotkey_text.hpp"
#include "replay/session.hpp"
#include "replay/settings.hpp"

namespace varo::replay {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace commands {

namespace {

void log(std::string_view level, const std::string& text) { applog::log(level, "replay", text); }

std::atomic<std::int64_t> g_stop_wait_ns{15'000'000'000};
std::atomic<std::int64_t> g_save_wait_ns{30'000'000'000};

struct StartMark {
  ReplayState& state;
  ~StartMark() { state.starting.store(false); }
};

// The nearest folder of `p` that exists (free space of a folder not made yet).
fs::path existing_ancestor(fs::path p) {
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return p;
}

}  // namespace

std::shared_ptr<ReplayState> state_of(::varo::commands::AppHandle& app) {
  auto s = app.states().get<ReplayState>("ReplayState");
  if (!s) {
    s = std::make_shared<ReplayState>();
    app.states().manage("ReplayState", s);
  }
  return s;
}

std::optional<std::string> free_space_refusal(std::uint32_t seconds, std::uint32_t bitrate_mbps,
                                              std::optional<std::uint64_t> free_bytes) {
  const double want = 2.0 * std::clamp<double>(seconds, 15, 1800) * bitrate_mbps * 1'000'000.0 / 8.0;
  const std::uint64_t bytes = std::max<std::uint64_t>(
      want >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(want), 536'870'912);
  if (!free_bytes || *free_bytes >= bytes) return std::nullopt;
  return fmt::format(
      "系统盘（临时目录）剩余空间不足：缓存 {} 秒约需 {:.1f} GB（含导出快照），当前剩 {:.1f} GB。请缩短回放时长、降低码率，或先清理磁盘。",
      seconds, static_cast<double>(bytes) / 1e9, static_cast<double>(*free_bytes) / 1e9);
}

runtime::Task<Result<ReplayStatus>> start(std::shared_ptr<ReplayState> state,
                                          std::optional<media::RecorderSource> override_source) {
  ReplayShared& sh = *state->shared;
  if (state->starting.exchange(true)) co_return session::status(sh);
  StartMark mark{*state};
  // 1-3: a running buffer is left alone; a stale handle goes.
  auto running = state->session.with([&](std::optional<ReplaySessionHandle>& slot) {
    if (!slot) return false;
    if (is_running(session::status(sh).phase)) return true;
    slot.reset();
    return false;
  });
  if (!running) co_return fail("回放状态锁失败");
  if (*running) co_return session::status(sh);

  ReplaySettings settings = load_settings();
  if (!settings.source) co_return fail("还没有选择回放源（窗口或显示器）");
  if (override_source) {
    settings.source = override_source;
  } else {
    auto resolved = co_await media::resolve_source(settings.source);
    if (!resolved) co_return fail(resolved.error());
    if (!*resolved) co_return fail("还没有选择回放源（窗口或显示器）");
    if (auto* d = std::get_if<media::DisplaySource>(&**resolved)) settings.source = *d;
    else settings.source = std::get<media::WindowSource>(**resolved);
  }
  if (auto* d = std::get_if<media::DisplaySource>(&*settings.source)) {
    const auto shared = media::claims::shared_display();
    if (auto* s = std::get_if<media::claims::SharedDisplay>(&shared); s && s->index == d->index)
      co_return fail(
          "该显示器正在被屏幕共享占用（同一块屏的整屏采集每进程只能一路），请先停止共享，或改录其他屏幕/窗口");
  }
  if (!hotkey::parse(settings.hotkeySave))
    co_return fail(
        fmt::format("保存热键「{}」无法解析（需修饰键+字母/数字/F1-F24），请修正后再开启", settings.hotkeySave));
  const fs::path ffmpeg = VARO_CO_TRY(media::encode::ffmpeg::locate_ffmpeg());
  const media::encode::VideoCodec codec =
      settings.codec == media::encode::VideoCodec::Av1 ? media::encode::VideoCodec::H264 : settings.codec;
  const auto probed = VARO_CO_TRY(media::encode::probe_ffmpeg_encoders(ffmpeg));
  const auto candidates = media::encode::encoder_candidates(codec, probed, settings.allowSoftwareCodec);
  if (candidates.empty()) co_return fail(media::encode::explain_no_encoder(codec, settings.allowSoftwareCodec, probed));
  auto chosen = media::encode::choose_encoder(ffmpeg, candidates);
  if (!chosen) {
    const std::string text = fmt::format("回放编码格式 {} 没有可用的编码器（已逐个试过：{}）",
                                         media::encode::codec_label(codec), chosen.error());
    // The page folds the trials away; the log keeps every line of them for a report.
    log("warn", fmt::format("回放未能开启：{}", text));
    co_return fail(text);
  }
  session::clean_stale_buffer_dirs();
  if (auto temp = session::temp_folder())
    if (auto refusal = free_space_refusal(settings.seconds, settings.bitrateMbps,
                                          media::encode::disk_free_bytes(existing_ancestor(*temp))))
      co_return fail(*refusal);
  const std::string file_template = media::settings::file_name_template();
  auto handle = session::start(settings, ffmpeg, *chosen, state->shared, file_template);
  if (!handle) co_return fail(handle.error());
  if (!state->session.set(std::move(*handle))) co_return fail("回放状态锁失败");
  co_return session::status(sh);
}

void stop_session(ReplayState& state) {
  ReplayShared& sh = *state.shared;
  auto taken = state.session.with([](std::optional<ReplaySessionHandle>& slot) {
    auto h = std::move(slot);
    slot.reset();
    return h;
  });
  if (!taken || !*taken) {
    sh.set_phase(ReplayPhase::off);
    sh.clear_error();
    return;
  }
  auto [ack_tx, ack_rx] = async::make_channel<std::monostate>();
  bool confirmed = false;
  if ((*taken)->commands.send(ReplayCommand::stop(ack_tx))) {
    ack_tx.reset();
    confirmed = ack_rx.wait_for(std::chrono::nanoseconds(g_stop_wait_ns.load())).has_value();
  }
  if (confirmed) {
    sh.set_phase(ReplayPhase::off);
    sh.clear_error();
  } else {
    log("warn", "停止请求已发出但 15 秒内未确认退出（导出可能仍在进行），会话转入后台收尾");
  }
}

Result<std::string> save_now(ReplayState& state) {
  auto [tx, rx] = async::make_channel<SaveReply>();
  auto sent = state.session.with([&](std::optional<ReplaySessionHandle>& slot) -> Status {
    if (!slot) return fail("回放还没开启");
    if (!slot->commands.send(ReplayCommand::save(tx))) return fail("回放会话已结束");
    return {};
  });
  tx.reset();
  if (!sent) return fail("回放状态锁失败");
  if (!*sent) return fail(sent->error());
  auto reply = rx.wait_for(std::chrono::nanoseconds(g_save_wait_ns.load()));
  if (!reply) return fail("导出超时（文件可能仍在生成，请稍后查看保存目录）");
  return std::move(*reply);
}

std::pair<fs::path, bool> resolved_dir(ReplayState& state) {
  const ReplayStatus st = session::status(*state.shared);
  if (is_running(st.phase) && st.output_dir && !text::trim_unicode(*st.output_dir).empty())
    return {fs::path(*st.output_dir), true};
  const auto s = load_settings();
  if (s.saveDir && !text::trim_unicode(*s.saveDir).empty())
    return {fs::path(std::string(text::trim_unicode(*s.saveDir))), false};
  return {media::settings::default_save_dir(), false};
}

std::vector<std::string> list_recent(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = text::lossy_utf8(it->path().filename().string());
    if (!name.ends_with(".mp4") ||
        (name.find("VT回放") == std::string::npos && name.find("Varo回放") == std::string::npos))
      continue;
    std::error_code e;
    const auto t = it->last_write_time(e);
    if (e) continue;
    found.emplace_back(t, text::lossy_utf8(it->path().string()));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < found.size() && i < 10; ++i) out.push_back(found[i].second);
  return out;
}

void autostart(::varo::commands::AppHandle& app) {
  std::this_thread::sleep_for(2s);
  auto state = state_of(app);
  auto r = runtime::block_on(start(state, std::nullopt));
  if (!r) log("warn", fmt::format("autoStart 启动回放失败（已跳过）：{}", r.error()));
}

StartupSettings load_startup_settings() {
  const auto s = load_settings();
  StartupSettings out{s.autoStart, std::nullopt};
  if (s.source)
    out.source = std::string(std::visit(
        [](const auto& v) -> std::string_view {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, media::DisplaySource>) return "display";
          else if constexpr (std::is_same_v<T, media::WindowSource>) return "window";
          else return "process";
        },
        *s.source));
  return out;
}

#ifdef VARO_TEST_BUILD
void testing::set_waits(std::chrono::nanoseconds stop_ack, std::chrono::nanoseconds save_reply) {
  g_stop_wait_ns.store(stop_ack.count());
  g_save_wait_ns.store(save_reply.count());
}
#endif

}  // namespace commands

}  // namespace varo::replay
