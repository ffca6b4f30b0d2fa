// The match store, thumbnails, one capture pass and automatic recording, each beside a plain peer
// doing the same work in the same run:   matches_bench [runs [seconds]]   (default 5 runs and 60 s
// of in-match pictures; bench/matches/run.sh gives it a display)
// - store: load + merge one record + save of a 2000-record "matches.json" beside nlohmann parse +
//   the same change + dump + a flushed temporary file renamed over the same file;
// - thumbnail: a 1080p BMP to its 160 × 90 PNG (read, decode, box average, zlib 6, write) beside
//   OpenCV imdecode + INTER_AREA resize + PNG level 6 + write, each run on a distinct frame;
// - capture pass (with DISPLAY and a window "Varo Legends" showing a summary screen): the helper's
//   source list, its 1080p preview and the recognizer beside ffmpeg x11grab of one frame and plain
//   Tesseract on it.
// - automatic recording (with the window "Varo Legends" showing an in-match picture and
//   VARO_BENCH_SUMMARY naming a summary screen): the capture loop as the program runs it, its CPU
//   and its helpers' per minute of in-match pictures beside ffmpeg x11grab of one frame every 2 s;
//   then the summary is shown on top and the pass that recorded it, counted from its appearance,
//   is printed, and the match must be saved once the summary has gone.
// A side whose output fails its check prints no figure.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tesseract/baseapi.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/bench_process.hpp"
#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "matches/capture.hpp"
#include "matches/evidence.hpp"
#include "matches/store.hpp"
#include "platform/ocr.hpp"
#include "tools/matchgen/screens.hpp"

namespace fs = std::filesystem;
namespace mg = varo::tools::matchgen;
using namespace varo::matches;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Column {
  std::vector<double> t;
  bool ok = true;
  std::string text() const {
    if (!ok || t.empty()) return "check failed, no figure";
    auto s = t;
    std::sort(s.begin(), s.end());
    return fmt::format("median {:.1f} ms, best {:.1f} ms", s[s.size() / 2], s.front());
  }
};

MatchRecord record(int i) {
  MatchRecord r;
  r.id = fmt::format("{:032x}", 0x9e3779b97f4a7c15ull * (i + 1));
  r.account_id = i % 3 ? "local" : fmt::format("account:{}", 1000 + i);
  r.created_at = 1'700'000'000'000ull + i * 1'800'000ull;
  r.updated_at = r.created_at + 5;
  r.source = i % 4 ? "automatic" : "manual";
  if (i % 5 == 0) r.legend = "Wraith";
  for (int e = 0; e < i % 6; ++e)
    r.timeline.events.push_back({std::uint64_t(60 * e), "squadsRemaining", std::uint32_t(20 - e), "hud"});
  r.placement = 1 + i % 20;
  r.kills = i % 13;
  r.damage = (i * 37) % 4000;
  r.survival_seconds = 100 + i % 1500;
  if (i % 7 == 0) r.review_notes = {"伤害读取失败，请核对"};
  r.evidence_path = "/data/matches/evidence/" + r.id + ".png";
  return r;
}

std::string bmp_1080p(int seed) {
  cv::Mat img = mg::render_summary(mg::Summary{std::uint32_t(1 + seed % 20), 5, 3, 12, 1234, 754, 2, 1, false},
                                   mg::variant_for("1080p", false), 1000 + seed);
  return mg::encode(img, ".bmp");
}

void write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(s.data(), std::streamsize(s.size()));
}

void store_bench(int runs) {
  varo::testing::TempDir tmp;
  ::setenv(store::kDataDirEnv, (tmp.path() / "ours").c_str(), 1);
  MatchStore seed;
  seed.dir = tmp.path() / "ours";
  for (int i = 0; i < 2000; ++i) {
    seed.records.push_back(record(i));
    seed.seen_fingerprints.push_back(seed.records.back().id);
  }
  if (!store::save(seed)) return std::puts("store: cannot write the fixture"), void();
  fs::create_directories(tmp.path() / "peer");
  fs::copy_file(seed.dir / "matches.json", tmp.path() / "peer" / "matches.json");
  const auto bytes = fs::file_size(seed.dir / "matches.json");
  Column ours, peer;
  for (int i = 0; i < runs; ++i) {
    MatchRecord change = record(i * 97 % 2000);
    change.updated_at = 2'000'000'000'000ull + i;
    auto t0 = Clock::now();
    auto s = store::load();
    bool ok = s && store::upsert_record(*s, change);
    ours.t.push_back(ms(Clock::now() - t0));
    auto back = store::load();
    ours.ok &= ok && back && back->records.size() == 2000 &&
               store::find_record(back->records, change.id)->updated_at == change.updated_at;

    const fs::path file = tmp.path() / "peer" / "matches.json", temp = tmp.path() / "peer" / ".matches.tmp";
    t0 = Clock::now();
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = nlohmann::ordered_json::parse(text);
    for (auto& r : doc["records"])
      if (r["id"] == change.id) r["updatedAt"] = change.updated_at;
    std::string out = doc.dump(2);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool wrote = fd >= 0 && ::write(fd, out.data(), out.size()) == ssize_t(out.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    wrote = wrote && ::rename(temp.c_str(), file.c_str()) == 0;
    peer.t.push_back(ms(Clock::now() - t0));
    peer.ok &= wrote && nlohmann::json::parse(std::ifstream(file))["records"].size() == 2000;
  }
  ::unsetenv(store::kDataDirEnv);
  std::printf(
      "store, 2000 records (%.1f MB), load + merge + save:\n  ours: %s\n  nlohmann parse + dump + fsync + rename: %s\n",
      bytes / 1e6, ours.text().c_str(), peer.text().c_str());
}

void thumbnail_bench(int runs) {
  varo::testing::TempDir tmp;
  Column ours, peer;
  for (int i = 0; i < runs; ++i) {
    const std::string bmp = bmp_1080p(i);
    const fs::path file = tmp.path() / fmt::format("f{}.bmp", i);
    write(file, bmp);
    auto t0 = Clock::now();
    auto png = image::evidence_thumbnail(file);
    ours.t.push_back(ms(Clock::now() - t0));
    cv::Mat check = png ? cv::imdecode(cv::Mat(1, int(png->size()), CV_8U, png->data()), cv::IMREAD_COLOR) : cv::Mat();
    ours.ok &= check.cols == 160 && check.rows == 90 && fs::file_size(thumbnail_path(file)) == png->size();

    t0 = Clock::now();
    std::ifstream in(file, std::ios::binary);
    std::vector<uchar> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cv::Mat src = cv::imdecode(raw, cv::IMREAD_COLOR), small;
    cv::resize(src, small, cv::Size(160, 90), 0, 0, cv::INTER_AREA);
    std::vector<uchar> out;
    bool enc = cv::imencode(".png", small, out, {cv::IMWRITE_PNG_COMPRESSION, 6});
    std::ofstream(tmp.path() / fmt::format("f{}-peer.png", i), std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    peer.t.push_back(ms(Clock::now() - t0));
    peer.ok &= enc && small.cols == 160 && small.rows == 90;
  }
  std::printf("thumbnail, 1080p BMP to 160 x 90 PNG:\n  ours: %s\n  OpenCV decode + INTER_AREA + PNG 6: %s\n",
              ours.text().c_str(), peer.text().c_str());
}

void capture_bench(int runs) {
  const char* display = std::getenv("DISPLAY");
  if (!display) return std::puts("capture pass: no DISPLAY (bench/matches/run.sh starts one)"), void();
  auto world = capture::real_world();
  // The peer is plain Tesseract on one thread, as the program runs its own engine.
  varo::platform::ocr::run_engines_on_this_thread_alone();
  tesseract::TessBaseAPI plain;
  if (plain.Init(nullptr, "chi_sim") != 0) return std::puts("capture pass: chi_sim model missing"), void();
  plain.SetVariable("debug_file", "/dev/null");
  varo::testing::TempDir tmp;
  Column ours, peer;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    bool ok = false;
    if (auto exe = world.helper_exe_path())
      if (auto list = world.list_sources(*exe))
        if (const auto* game = capture::find_game_window(*list))
          if (auto bitmap = world.preview_bitmap(*exe, *game))
            if (auto r = world.recognize(*bitmap)) ok = r->placement == 3u && r->damage == 1234u;
    ours.t.push_back(ms(Clock::now() - t0));
    ours.ok &= ok;

    const fs::path grab = tmp.path() / "grab.bmp";
    t0 = Clock::now();
    varo::process::Spec s;
    s.program = "ffmpeg";
    s.args = {"-nostdin",  "-loglevel",   "error",      "-y", "-f",
              "x11grab",   "-video_size", "1920x1080",  "-i", std::string(display) + "+0,0",
              "-frames:v", "1",           grab.string()};
    auto run = varo::process::run(s, std::chrono::seconds(20));
    bool grabbed = run && run->exit_code == 0;
    cv::Mat frame = grabbed ? cv::imread(grab.string(), cv::IMREAD_COLOR) : cv::Mat();
    std::string text;
    if (!frame.empty()) {
      cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
      plain.SetImage(frame.data, frame.cols, frame.rows, 3, int(frame.step));
      char* t = plain.GetUTF8Text();
      text = t ? t : "";
      delete[] t;
    }
    peer.t.push_back(ms(Clock::now() - t0));
    peer.ok &= text.find("排名") != std::string::npos;
  }
  std::printf(
      "capture pass of a 1080p summary window:\n  ours (list + preview + recognize): %s\n"
      "  ffmpeg x11grab one frame + plain Tesseract: %s\n",
      ours.text().c_str(), peer.text().c_str());
}

std::size_t visible_game_windows() {
  auto r = varo::process::run({.program = "xdotool", .args = {"search", "--onlyvisible", "--name", "^Varo Legends$"}},
                              std::chrono::seconds(5));
  if (!r || r->exit_code != 0) return 0;
  return std::size_t(std::count(r->out.begin(), r->out.end(), '\n'));
}

// CPU seconds of this process and of its children, reaped or still running (the capture helper
// stays up between passes).
double own_cpu() {
  return varo::bench::cpu_seconds(RUSAGE_SELF) + varo::bench::cpu_seconds(RUSAGE_CHILDREN) +
         varo::bench::live_children_cpu_seconds();
}

void recording_bench(int seconds) {
  const char* display = std::getenv("DISPLAY");
  const char* summary_png = std::getenv("VARO_BENCH_SUMMARY");
  if (!display || !summary_png)
    return std::puts("automatic recording: needs DISPLAY and VARO_BENCH_SUMMARY (bench/matches/run.sh)"), void();
  varo::testing::TempDir tmp;
  ::setenv(store::kDataDirEnv, (tmp.path() / "matches").c_str(), 1);

  // The program's own loop; the wrappers only count passes and note the first summary.
  std::atomic<int> passes{0}, summary_pass{0};
  capture::CaptureWorld world = capture::real_world();
  auto preview = world.preview_bitmap;
  world.preview_bitmap = [&, preview](const fs::path& exe, const capture::CaptureSource& s) {
    passes.fetch_add(1);
    return preview(exe, s);
  };
  auto recognize = world.recognize;
  world.recognize = [&, recognize](std::string_view bytes) {
    auto r = recognize(bytes);
    int none = 0;
    if (r) summary_pass.compare_exchange_strong(none, passes.load());
    return r;
  };
  capture::MatchCaptureState state;
  if (!capture::switch_on(state, world))
    return std::puts("automatic recording: the capture thread did not start"), void();
  auto wait_until = [](auto done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  bool ok = wait_until([&] { return passes.load() >= 1; }, std::chrono::seconds(30));
  const double c0 = own_cpu();
  const int p0 = passes.load();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double ours = own_cpu() - c0;
  const double minutes = std::chrono::duration<double>(Clock::now() - w0).count() / 60;
  const int in_match_passes = passes.load() - p0;
  ok = ok && summary_pass.load() == 0 && in_match_passes > 0;

  // The summary on top of the in-match window, under the same title.
  std::optional<varo::process::Child> shown;
  int appeared = 0;
  if (ok) {
    shown = varo::bench::quiet({.program = "ffplay",
                                .args = {"-hide_banner", "-loglevel", "error", "-noborder", "-left", "0", "-top", "0",
                                         "-window_title", "Varo Legends", "-loop", "0", summary_png}});
    ok = wait_until([] { return visible_game_windows() >= 2; }, std::chrono::seconds(20));
    appeared = passes.load();
    ok = ok && wait_until([&] { return summary_pass.load() != 0; }, std::chrono::seconds(30));
  }
  const int recorded_in = summary_pass.load() - appeared;
  // The screen stays up a while, as the game's does: a summary gone within a second of being
  // recognised is not saved.
  if (ok) wait_until([&] { return passes.load() >= summary_pass.load() + 2; }, std::chrono::seconds(30));
  if (shown) shown->kill();
  bool saved = ok && wait_until(
                         [] {
                           auto s = store::load();
                           return s && s->records.size() == 1;
                         },
                         std::chrono::seconds(30));
  capture::switch_off(state);
  wait_until([&] { return !state.running->load(); }, std::chrono::seconds(30));
  ::unsetenv(store::kDataDirEnv);

  // The peer: one plain grab of the screen every 2 s for as long.
  const double p_c0 = varo::bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto p_w0 = Clock::now();
  bool peer_ok = true;
  int grabs = 0;
  while (Clock::now() - p_w0 < std::chrono::seconds(seconds)) {
    const auto pass = Clock::now();
    varo::process::Spec g;
    g.program = "ffmpeg";
    g.args = {"-nostdin",
              "-loglevel",
              "error",
              "-y",
              "-f",
              "x11grab",
              "-video_size",
              "1920x1080",
              "-i",
              std::string(display) + "+0,0",
              "-frames:v",
              "1",
              (tmp.path() / "grab.bmp").string()};
    auto run = varo::process::run(g, std::chrono::seconds(20));
    peer_ok &= run && run->exit_code == 0 && fs::file_size(tmp.path() / "grab.bmp") > 6'000'000;
    ++grabs;
    std::this_thread::sleep_until(pass + std::chrono::seconds(2));
  }
  const double peer = varo::bench::cpu_seconds(RUSAGE_CHILDREN) - p_c0;
  const double peer_minutes = std::chrono::duration<double>(Clock::now() - p_w0).count() / 60;

  std::printf("automatic recording over in-match pictures, %d s:\n", seconds);
  if (ok && saved)
    std::printf(
        "  ours (loop + capture helper, %d passes): %.2f CPU s per minute = %.2f %% of one core; summary recorded in pass %d after it "
        "appeared, saved once it had gone\n",
        in_match_passes, ours / minutes, 100 * ours / (minutes * 60), recorded_in);
  else
    std::printf("  ours: check failed (%s), no figure\n",
                !ok ? (summary_pass.load() && !appeared ? "an in-match picture was taken for a summary"
                                                        : "the summary was not recorded")
                    : "the match was not saved");
  if (peer_ok && grabs > 0)
    std::printf("  ffmpeg x11grab of one frame every 2 s (%d grabs): %.2f CPU s per minute = %.2f %% of one core\n",
                grabs, peer / peer_minutes, 100 * peer / (peer_minutes * 60));
  else std::puts("  ffmpeg x11grab: check failed, no figure");
}

}  // namespace

int main(int argc, char** argv) {
  varo::bench::end_children_on_signal();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 60;
  // The two parts need different pictures on screen; run.sh starts the bench once for each.
  if (!std::getenv("VARO_BENCH_ONLY_RECORDING")) {
    store_bench(runs);
    thumbnail_bench(runs);
    capture_bench(runs);
  }
  if (!std::getenv("VARO_BENCH_SKIP_RECORDING")) recording_bench(seconds);
}
