// The match recognizer's rates over a generated distribution of result screens (the recognition
// screens of tools/matchgen: a dozen and more bold sans, condensed and rounded faces, every size
// from 1280 × 720 to 3840 × 2160, 16:9 and 16:10 with and without bars, PNG and JPEG of quality
// 60 … 95, noise, blur, gamma, values over their whole ranges). Per field: right, unread and read
// as another number; the same per face, size and encoding; the seconds per screen. A third of the
// faces are held out from every step that shapes the reading; the aims are judged on them alone.
//   recognition_rates [--headless BIN] [--screens N] [--seed S] [--jobs J] [--judge held-out|tuning]
//                     [--keep DIR] [--only I,J,…] [-v]
// --headless runs BIN (a varo-vodorez) once per screen in its headless recognition mode, so that
// another build's recognizer is judged by the same screens and scorer; without it the recognizer
// linked into this bench reads them. --judge tuning tables the faces that shaped the reading, for
// work on the readers that must not look at the held-out ones. -v lists every screen judged whose
// reading is not all right; --keep writes the screens and their truth (expected.json, as
// match-accuracy DIR reads it) into DIR; --only reads those screens of the distribution alone.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_process.hpp"
#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "matches/recognize.hpp"
#include "tools/matchgen/screens.hpp"

namespace fs = std::filesystem;
namespace mg = varo::tools::matchgen;
namespace rec = varo::matches::recognize;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFieldCount = 8;
const char* const kFields[kFieldCount] = {"placement", "kills",           "assists", "knockdowns",
                                          "damage",    "survivalSeconds", "revives", "respawns"};
enum Verdict { Right, Unread, Wrong };

struct Screen {
  std::string face, size, encoding;
  bool held_out = false, slice_720p_q70 = false, png = false;
  mg::Summary values;
  std::string error;  // the recognizer gave no result
  Verdict field[kFieldCount] = {};
  Json got;
  double seconds = 0;
};

std::string encoding_of(int jpeg) {
  if (!jpeg) return "PNG";
  const int lo = std::min(90, jpeg / 10 * 10);
  return "JPEG " + std::to_string(lo) + "-" + std::to_string(lo == 90 ? 95 : lo + 9);
}

std::uint32_t want_of(const mg::Summary& s, int f) {
  const std::uint32_t v[] = {s.placement,        s.kills,   s.assists, s.knockdowns, s.damage,
                             s.survival_seconds, s.revives, s.respawns};
  return v[f];
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The result form of one screen, read by this bench's recognizer or by another build's headless
// mode; an {"error": …} form when it gave none.
Json read_screen(const std::string& bytes, const std::string& headless, const fs::path& work, std::size_t i) {
  if (headless.empty()) {
    auto r = rec::recognize_summary(bytes);
    return r ? rec::result_json(*r) : Json{{"error", r.error()}};
  }
  const fs::path picture = work / ("screen-" + std::to_string(i)), result = work / ("result-" + std::to_string(i));
  std::ofstream(picture, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  varo::process::Spec spec;
  spec.program = headless;
  spec.env_set = {{"VARO_MATCH_RECOGNIZE", picture.string()},
                  {"VARO_MATCH_RESULT_FILE", result.string()},
                  {"HOME", work.string()},
                  {"LOCALAPPDATA", work.string()},
                  {"APPDATA", work.string()}};
  auto run = varo::process::run(spec, std::chrono::minutes(2));
  Json got = Json::parse(slurp(result), nullptr, false);
  fs::remove(picture);
  fs::remove(result);
  if (!run) return {{"error", run.error()}};
  if (run->exit_code != 0 || !got.is_object())
    return {{"error", "headless exit " + std::to_string(run->exit_code) + ": " + run->err.substr(0, 200)}};
  return got;
}

struct Count {
  int n = 0, all_eight = 0, refused = 0;
  int v[kFieldCount][3] = {};
  void add(const Screen& s) {
    ++n;
    refused += !s.error.empty();
    bool all = s.error.empty();
    for (int f = 0; f < kFieldCount; ++f) {
      ++v[f][s.field[f]];
      all = all && s.field[f] == Right;
    }
    all_eight += all;
  }
  int wrong() const {
    int w = 0;
    for (const auto& f : v) w += f[Wrong];
    return w;
  }
};

double pct(int a, int n) { return n ? 100.0 * a / n : 0.0; }

// One line per group: n, each field's right share, all eight, wrong values.
void table(const char* title, const std::map<std::string, Count>& groups) {
  std::printf("\n%s\n%-22s %4s", title, "", "n");
  for (const char* f : kFields) std::printf(" %9.9s", f);
  std::printf(" %9s %6s\n", "all eight", "wrong");
  for (const auto& [name, c] : groups) {
    std::printf("%-22.22s %4d", name.c_str(), c.n);
    for (int f = 0; f < kFieldCount; ++f) std::printf(" %8.1f%%", pct(c.v[f][Right], c.n));
    std::printf(" %8.1f%% %6d\n", pct(c.all_eight, c.n), c.wrong());
  }
}

void fields(const char* title, const Count& c) {
  std::printf("\n%s: %d screens, %d not taken as a summary\n%-16s %8s %8s %8s\n", title, c.n, c.refused, "field",
              "right", "unread", "wrong");
  for (int f = 0; f < kFieldCount; ++f)
    std::printf("%-16s %7.1f%% %8d %8d\n", kFields[f], pct(c.v[f][Right], c.n), c.v[f][Unread], c.v[f][Wrong]);
  std::printf("%-16s %7.1f%%\n", "all eight", pct(c.all_eight, c.n));
}

}  // namespace

int main(int argc, char** argv) {
  varo::bench::end_children_on_signal();
  int screens = 648, jobs = 2;
  std::uint64_t seed = 1;
  std::string headless, judge = "held-out", keep, only, face_list;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--headless") headless = next();
    else if (a == "--screens") screens = std::max(1, std::atoi(next().c_str()));
    else if (a == "--seed") seed = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--jobs") jobs = std::max(1, std::atoi(next().c_str()));
    else if (a == "--judge") judge = next();
    else if (a == "--keep") keep = next();
    else if (a == "--only") only = next();
    else if (a == "--faces") face_list = next();
    else if (a == "-v") verbose = true;
    else {
      std::fputs(
          "recognition_rates [--headless BIN] [--screens N] [--seed S] [--jobs J] [--judge held-out|tuning] "
          "[--keep DIR] [--only I,J,…] [--faces A,B,…] [-v]\n",
          stderr);
      return 2;
    }
  }
  if (judge != "held-out" && judge != "tuning") return std::fputs("--judge held-out 或 tuning\n", stderr), 2;
  if (!headless.empty() && ::access(headless.c_str(), X_OK) != 0)
    return std::fprintf(stderr, "无法运行 %s\n", headless.c_str()), 2;
  std::vector<std::string> faces = mg::tuning_faces();
  for (const auto& f : mg::held_out_faces()) faces.push_back(f);
  // Other faces than the bench's own, to look for what fails beyond them; a held-out face among
  // them still counts as held out.
  if (!face_list.empty()) {
    faces.clear();
    for (std::size_t at = 0; at <= face_list.size();) {
      const std::size_t end = std::min(face_list.find(',', at), face_list.size());
      if (end > at) faces.push_back(face_list.substr(at, end - at));
      at = end + 1;
    }
  }
  for (const auto& f : faces)
    if (auto index = mg::digit_font_index(f); !index || !fs::exists(mg::digit_font_path(*index)))
      return std::fprintf(stderr, "没有字体 %s（scripts/setup 会安装）\n", f.c_str()), 2;
  const auto& held = mg::held_out_faces();

  varo::testing::TempDir work;
  if (!keep.empty()) fs::create_directories(keep);
  std::vector<Screen> out(static_cast<std::size_t>(screens));
  std::atomic<std::size_t> next{0};
  std::mutex keep_lock;
  Json expected = Json::object();
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int j = 0; j < jobs; ++j)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < out.size();) {
        if (!only.empty() && ("," + only + ",").find("," + std::to_string(i) + ",") == std::string::npos) continue;
        const mg::SampleScreen sample = mg::sample_screen(seed, i, faces);
        Screen& s = out[i];
        s.face = faces[i % faces.size()];
        s.held_out = std::find(held.begin(), held.end(), s.face) != held.end();
        s.size = sample.size;
        s.encoding = encoding_of(sample.jpeg);
        s.png = sample.jpeg == 0;
        s.slice_720p_q70 = sample.variant.width == 1280 && sample.variant.height == 720 && sample.jpeg == 70;
        s.values = sample.values;
        const std::string bytes = mg::draw_sample(sample);
        if (!keep.empty()) {
          const std::string name = "screen-" + std::to_string(i) + (s.png ? ".png" : ".jpg");
          std::ofstream(fs::path(keep) / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
          Json truth = {{"summary", true}, {"size", s.size + " " + s.encoding}, {"face", s.face}};
          for (int f = 0; f < kFieldCount; ++f) truth[kFields[f]] = want_of(s.values, f);
          std::lock_guard lock(keep_lock);
          expected[name] = truth;
        }
        const auto a = Clock::now();
        s.got = read_screen(bytes, headless, work.path(), i);
        s.seconds = std::chrono::duration<double>(Clock::now() - a).count();
        if (s.got.contains("error")) {
          s.error = s.got["error"].is_string() ? s.got["error"].get<std::string>() : s.got["error"].dump();
          for (auto& v : s.field) v = Unread;
          continue;
        }
        for (int f = 0; f < kFieldCount; ++f) {
          const Json& g = s.got[kFields[f]];
          s.field[f] = g.is_null() ? Unread : g == Json(want_of(s.values, f)) ? Right : Wrong;
        }
      }
    });
  for (auto& t : pool) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!keep.empty()) std::ofstream(fs::path(keep) / "expected.json") << expected.dump(1);

  const bool judge_held = judge == "held-out";
  Count held_count, tuning_count, native, q70, rest;
  std::map<std::string, Count> by_face, by_size, by_encoding;
  std::vector<double> seconds;
  for (const Screen& s : out) {
    if (s.face.empty()) continue;  // left out by --only
    (s.held_out ? held_count : tuning_count).add(s);
    by_face[(s.held_out ? "* " : "  ") + s.face].add(s);
    seconds.push_back(s.seconds);
    if (s.held_out != judge_held) continue;
    by_size[s.size].add(s);
    by_encoding[s.encoding].add(s);
    if (s.slice_720p_q70) q70.add(s);
    else rest.add(s);
    if (s.png) native.add(s);
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%d screens (seed %llu) in %zu faces, %zu held out (*), read by %s on %d threads\n", screens,
              static_cast<unsigned long long>(seed), faces.size(), held.size(),
              headless.empty() ? "this bench's recognizer" : headless.c_str(), jobs);
  fields("held-out faces", held_count);
  fields("faces that shaped the reading", tuning_count);
  table("by face (* held out)", by_face);
  const std::string judged = judge_held ? "held-out faces" : "faces that shaped the reading";
  table(("by size, " + judged).c_str(), by_size);
  table(("by encoding, " + judged).c_str(), by_encoding);
  std::map<std::string, Count> slices{
      {"1 PNG (native)", native}, {"2 1280x720 JPEG q70", q70}, {"3 all but that", rest}};
  table(("acceptance slices, " + judged).c_str(), slices);
  // The aims are judged per field on the two slices: right, and apart what stayed unread and what
  // was read as another number.
  fields(("PNG (native), " + judged).c_str(), native);
  fields(("1280x720 JPEG q70, " + judged).c_str(), q70);
  // Seconds only when every screen gave a result: a failed run gives no figure.
  if (held_count.refused + tuning_count.refused == 0 && !seconds.empty())
    std::printf("\nseconds per screen: median %.2f, p95 %.2f, mean %.2f wall over %d threads (%.1f s in all)\n",
                seconds[seconds.size() / 2], seconds[std::min(seconds.size() - 1, seconds.size() * 95 / 100)],
                wall * jobs / double(seconds.size()), jobs, wall);
  else std::printf("\n%d screens gave no result: no time figure\n", held_count.refused + tuning_count.refused);
  if (verbose)
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Screen& s = out[i];
      if (s.face.empty() || s.held_out != judge_held) continue;
      std::string line;
      for (int f = 0; f < kFieldCount; ++f)
        if (s.field[f] == Unread && s.error.empty()) line += std::string(" ") + kFields[f] + "=?";
        else if (s.field[f] == Wrong)
          line += std::string(" ") + kFields[f] + "=" + s.got[kFields[f]].dump() + "≠" +
                  std::to_string(want_of(s.values, f));
      if (!s.error.empty()) line = " " + s.error;
      if (!line.empty())
        std::printf("  screen %zu %s %s %s%s:%s\n", i, s.face.c_str(), s.size.c_str(), s.encoding.c_str(),
                    s.values.trio ? " trio" : "", line.c_str());
    }
  return 0;
}
