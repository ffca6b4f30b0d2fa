#include "matches/capture.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/ignore.hpp"
#include "core/shutdown.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "matches/legend.hpp"
#include "matches/save.hpp"
#include "media/capture/still_helper.hpp"

namespace varo::matches::capture {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

bool creation_time_ok(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return false;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v)) return false;
  }
  return v != 0;
}

std::string saved_text(const MatchRecord& r) {
  return fmt::format("已保存一局：第 {} 名 · {}", r.placement ? std::to_string(*r.placement) : std::string("未读取"),
                     r.legend ? *r.legend : std::string("传奇未读取"));
}

// One capture thread's loop body and the state only it touches.
struct Loop {
  CaptureWorld& world;
  std::atomic<bool>& running;
  std::atomic<std::uint64_t>& generation;
  Guarded<MatchCaptureProgress>& progress;
  std::uint64_t own;
  InMatchState in_match;
  std::optional<PendingSummary> pending;
  std::optional<Clock::time_point> pass_started_at;
  bool summary_seen = false;

  bool current() const { return running.load() && generation.load() == own && !world.quitting(); }

  // What a pass found, written only while this thread is still the switch's own: a pass that is
  // under way when the switch goes off (a helper run takes a while) ends without writing over
  // "自动记录已关闭". The check is made under the progress lock, where switch_off advances the
  // generation, so the pass's text lands before the switch's or not at all.
  void report(bool game_found, std::string message) {
    ignore_failure(progress.with([&](MatchCaptureProgress& p) {
      if (generation.load() == own) p = MatchCaptureProgress{std::move(message), game_found};
    }),
                   "matches", "a poisoned progress only hides this pass's text");
  }

  void in_match_round(const std::string& bytes) {
    const auto now = world.now();
    if (in_match.last_read_at && now - *in_match.last_read_at < 2s) return;
    in_match.last_read_at = now;
    const bool legend_round = !in_match.settled_legend;
    std::optional<image::DecodedImage> img;
    if (legend_round) {
      try {
        auto d = world.decode(bytes);
        if (d) img = std::move(*d);
      } catch (...) {
        return;
      }
    } else if (auto d = world.decode(bytes)) {
      img = std::move(*d);
    }
    if (!img) return;
    world.observe(in_match.tracker, *img);
    if (!legend_round) return;
    std::optional<std::string> name;
    try {
      name = world.identify_legend(*img);
    } catch (...) {
      name.reset();
    }
    if (!name) in_match.previous_legend.reset();
    else if (in_match.previous_legend == name) {
      in_match.settled_legend = name;
      in_match.settled_at = world.now();
    } else {
      in_match.previous_legend = name;
    }
  }

  void summary(const recognize::MatchRecognitionResult& r, std::string& bytes) {
    summary_seen = true;
    if (!running.load() || generation.load() != own) return;
    if (pending && pending->fingerprint == r.fingerprint) return;
    const auto now = world.now();
    std::optional<std::string> legend;
    if (in_match.settled_at && now - *in_match.settled_at <= 2700s) legend = in_match.settled_legend;
    MatchTimeline taken = std::move(in_match.tracker.timeline);
    reset_in_match(in_match);
    // Live grabs of one summary screen differ byte by byte, so each makes a new pending summary;
    // the match's timeline and legend go with it instead of being lost with the one it replaces.
    if (pending) {
      MatchTimeline merged = std::move(pending->timeline);
      for (auto& e : taken.events) timeline::push_event(merged, std::move(e));
      for (auto& n : taken.notes)
        if (std::find(merged.notes.begin(), merged.notes.end(), n) == merged.notes.end())
          merged.notes.push_back(std::move(n));
      if (!merged.mode) merged.mode = taken.mode;
      taken = std::move(merged);
      if (!legend) legend = pending->legend;
    }
    pending = PendingSummary{r.fingerprint, std::move(bytes), std::move(taken), std::move(legend), now};
    report(true, "已识别总结页，等待画面结束后保存");
  }

  // One pass; returns false when the loop ends.
  bool pass() {
    if (!current()) return false;
    if (pass_started_at && world.now() - *pass_started_at < 2s) {
      world.sleep(150ms);
      return true;
    }
    pass_started_at = world.now();
    auto exe = world.helper_exe_path();
    if (!exe) {
      report(false, exe.error());
      world.sleep(5s);
      return true;
    }
    auto sources = world.list_sources(*exe);
    if (!sources) {
      report(false, sources.error());
      world.sleep(5s);
      return true;
    }
    const CaptureSource* game = find_game_window(*sources);
    if (!game) {
      save_pending(world, progress, pending);
      reset_in_match(in_match);
      report(false, std::string(kNoWindow));
      world.sleep(3s);
      return true;
    }
    report(true, "正在观察结算画面");
    auto bitmap = world.preview_bitmap(*exe, *game);
    if (!bitmap) {
      report(true, bitmap.error());
      return true;
    }
    std::optional<Result<recognize::MatchRecognitionResult>> outcome;
    try {
      outcome = world.recognize(*bitmap);
    } catch (...) {
      outcome.reset();
    }
    if (!outcome) {
      pending.reset();
      report(true, "识别模块已跳过一张异常画面");
      return true;
    }
    if (!*outcome) {
      if (summary_seen) {
        save_pending(world, progress, pending);
        summary_seen = false;
      } else {
        in_match_round(*bitmap);
      }
      return true;
    }
    summary(**outcome, *bitmap);
    return true;
  }

  // A failure inside a step that is not guarded on its own ends the thread here, never silently:
  // the pending match is kept, the switch shows that nothing runs, and the user is told.
  void ended_abnormally() {
    try {
      save_pending(world, progress, pending);
    } catch (...) {
      pending.reset();
    }
    if (generation.load() == own) running.store(false);
    report(false, std::string(kThreadEnded));
  }

  void body() {
    try {
      while (pass()) {
      }
    } catch (...) {
      end_capture();
      ended_abnormally();
      return;
    }
    end_capture();
    try {
      save_pending(world, progress, pending);
    } catch (...) {
      pending.reset();
    }
    if (generation.load() == own) running.store(false);
  }

  void end_capture() {
    if (!world.end) return;
    try {
      world.end();
    } catch (...) {
    }
  }
};

}  // namespace

json MatchStatus::to_json() const {
  json j;
  j["enabled"] = enabled;
  j["running"] = running;
  j["gameFound"] = game_found;
  j["message"] = message;
  j["recordCount"] = record_count;
  j["reviewCount"] = review_count;
  return j;
}

CaptureWorld real_world() {
  CaptureWorld w;
  w.helper_exe_path = [] { return media::capture::helper_exe_path(); };
  // A pass lists the sources and grabs the game window every 2 s: one helper answers both for as
  // long as the loop runs, instead of two processes started per pass.
  struct Helper {
    std::mutex mutex;
    std::shared_ptr<media::capture::StillHelper> helper;
    std::shared_ptr<media::capture::StillHelper> get(const std::filesystem::path& exe) {
      std::lock_guard lock(mutex);
      if (!helper || helper->exe() != exe) helper = std::make_shared<media::capture::StillHelper>(exe);
      return helper;
    }
    void end() {
      std::shared_ptr<media::capture::StillHelper> h;
      {
        std::lock_guard lock(mutex);
        h = std::move(helper);
      }
      if (h) h->stop();
    }
  };
  auto helper = std::make_shared<Helper>();
  w.list_sources = [helper](const std::filesystem::path& exe) { return helper->get(exe)->list_sources(); };
  w.preview_bitmap = [helper](const std::filesystem::path& exe, const CaptureSource& s) {
    return helper->get(exe)->preview_bitmap(s, 1920, 1080, media::capture::kRecognitionPreviewLimit);
  };
  w.end = [helper] { helper->end(); };
  // Most passes grab an in-match picture; reading it with OCR would cost a core for seconds. A
  // picture that cannot be a summary screen is told so from its pixels, with the recognizer's
  // own answer for it.
  w.recognize = [](std::string_view bytes) -> Result<recognize::MatchRecognitionResult> {
    image::DecodedImage img = VARO_TRY(image::decode_image(bytes));
    if (!recognize::may_be_summary(img)) return fail(std::string(recognize::kNotSummary));
    return recognize::recognize_image(bytes, img);
  };
  w.decode = [](std::string_view bytes) { return image::decode_image(bytes); };
  w.observe = [](timeline::TimelineTracker& t, const image::DecodedImage& img) { timeline::observe_frame(t, img); };
  w.identify_legend = [](const image::DecodedImage& img) -> std::optional<std::string> {
    auto m = legend::identify_legend(img);
    if (!m) return std::nullopt;
    return m->name;
  };
  w.save = [](const recognize::MatchRecognitionResult& r, std::string_view bytes, std::string_view source) {
    return store::save_recognized_match(r, bytes, source);
  };
  w.now = [] { return test_seams::steady_now(); };
  w.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  w.quitting = [] { return app_exiting(); };
  w.start_thread = [](std::function<void()> body) {
    auto t = threads::spawn("", std::move(body));
    if (!t) return false;
    t->detach();
    return true;
  };
  return w;
}

const CaptureSource* find_game_window(const std::vector<CaptureSource>& sources) {
  for (const auto& s : sources)
    if (s.kind == "window" && s.pid != 0 && creation_time_ok(s.creation_time) &&
        text::iequals_ascii(text::trim_unicode(s.title), "Varo Legends"))
      return &s;
  return nullptr;
}

Status switch_on(MatchCaptureState& state, const CaptureWorld& world) {
  state.enabled.store(true);
  set_message(*state.progress, "自动记录已开启，正在等待启动采集");
  bool expected = false;
  if (!state.running->compare_exchange_strong(expected, true)) return {};
  const std::uint64_t g = state.generation->fetch_add(1) + 1;
  auto running = state.running;
  auto generation = state.generation;
  auto progress = state.progress;
  bool started =
      world.start_thread([world, running, generation, progress, g] { run(world, running, generation, progress, g); });
  if (!started) {
    if (state.generation->load() == g) state.running->store(false);
    set_status(*state.progress, false, std::string(kThreadRefused));
    return fail(std::string(kThreadRefused));
  }
  return {};
}

void switch_off(MatchCaptureState& state) {
  state.enabled.store(false);
  // The text and the generation change under one lock: see Loop::report.
  const bool locked = state.progress->with([&](MatchCaptureProgress& p) {
    p.message = "自动记录已关闭";
    state.generation->fetch_add(1);
  });
  if (!locked) state.generation->fetch_add(1);
  state.running->store(false);
}

Result<MatchStatus> status(const MatchCaptureState& state) {
  MatchStore s = VARO_TRY(store::load());
  auto progress = state.progress->get();
  if (!progress) return fail("自动记录状态不可用");
  MatchStatus st;
  st.enabled = state.enabled.load();
  st.running = state.running->load();
  st.game_found = progress->game_found;
  st.message = progress->message.empty() ? std::string(kDefaultMessage) : progress->message;
  st.record_count = s.records.size();
  for (const auto& r : s.records)
    if (!r.review_notes.empty()) ++st.review_count;
  return st;
}

void set_status(Guarded<MatchCaptureProgress>& progress, bool game_found, std::string message) {
  ignore_failure(progress.set(MatchCaptureProgress{std::move(message), game_found}), "matches",
                 "a poisoned progress only hides this pass's text");
}

void set_message(Guarded<MatchCaptureProgress>& progress, std::string message) {
  ignore_failure(progress.with([&](MatchCaptureProgress& p) { p.message = std::move(message); }), "matches",
                 "a poisoned progress only hides this pass's text");
}

void reset_in_match(InMatchState& s) { s = InMatchState{}; }

void save_pending(const CaptureWorld& world, Guarded<MatchCaptureProgress>& progress,
                  std::optional<PendingSummary>& slot) {
  if (!slot) return;
  PendingSummary p = std::move(*slot);
  slot.reset();
  if (world.now() - p.seen_at < 1s) return;
  auto r = world.recognize(p.image);
  if (!r) return;
  r->legend = p.legend;
  r->timeline = std::move(p.timeline);
  auto saved = world.save(*r, p.image, "automatic");
  if (!saved) {
    set_status(progress, true, saved.error());
    return;
  }
  set_status(progress, true, saved_text(*saved));
}

void run(CaptureWorld world, std::shared_ptr<std::atomic<bool>> running,
         std::shared_ptr<std::atomic<std::uint64_t>> generation,
         std::shared_ptr<Guarded<MatchCaptureProgress>> progress, std::uint64_t own_generation) {
  Loop loop{world, *running, *generation, *progress, own_generation, {}, {}, {}, false};
  loop.body();
}

}  // namespace varo::matches::capture
