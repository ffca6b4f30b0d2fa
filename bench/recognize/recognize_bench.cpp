// The match recognizer beside plain Tesseract on the same generated summary screens (1080p, 1440p
// and 4K, PNG and BMP): per-image time (median and p95; for the recognizer also its decode, OCR and
// box-reading steps) and field accuracy. The reference reads the whole frame with the engine's
// defaults and takes each value from the text under its label. Then legend identification: the
// first call (which prepares the portraits) and a steady call. A run whose output is wrong gives
// no time figure.
// Both sides run on one thread each, the program's engine by itself and the peer told so, and
// their CPU per picture is printed with its ratio. With --load the whole run is made under two
// busy loops per core, counting the recognizer's time-outs.
// With --font NAME the figures are drawn in that face (gen-result-screen --help lists them), where
// the templates leave figures to the second reader.
//   recognize_bench [images per size and format [--load]] [--font NAME]   (default 4, the HUD face)
#include <tesseract/baseapi.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bench/bench_process.hpp"
#include "matches/legend.hpp"
#include "matches/recognize.hpp"
#include "platform/ocr.hpp"
#include "tools/matchgen/screens.hpp"

namespace mg = varo::tools::matchgen;
namespace rec = varo::matches::recognize;
namespace img = varo::matches::image;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string figures(std::vector<double> v) {
  if (v.empty()) return "      -          -";
  std::sort(v.begin(), v.end());
  double median = v[v.size() / 2], p95 = v[std::min(v.size() - 1, std::size_t(std::ceil(0.95 * v.size())) - 1)];
  char buf[64];
  std::snprintf(buf, sizeof buf, "%7.0f    %7.0f", median, p95);
  return buf;
}

using Values = std::map<std::string, std::optional<std::uint32_t>>;

Values truth(const mg::Summary& s) {
  return {{"placement", s.placement},   {"kills", s.kills},      {"assists", s.assists},
          {"knockdowns", s.knockdowns}, {"damage", s.damage},    {"survivalSeconds", s.survival_seconds},
          {"revives", s.revives},       {"respawns", s.respawns}};
}

Values from_result(const rec::MatchRecognitionResult& r) {
  return {{"placement", r.placement},   {"kills", r.kills},      {"assists", r.assists},
          {"knockdowns", r.knockdowns}, {"damage", r.damage},    {"survivalSeconds", r.survival_seconds},
          {"revives", r.revives},       {"respawns", r.respawns}};
}

std::optional<std::uint32_t> number(const std::string& s) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::uint32_t(std::stoul(s));
}

// The plain engine's reading: the lines of its text, each value from the line under its label.
Values from_text(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::string flat = rec::without_white_space(l);
    if (!flat.empty()) lines.push_back(flat);
  }
  Values v;
  auto after = [&](const std::string& label) -> std::string {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      if (lines[i] == label) return lines[i + 1];
    return {};
  };
  for (const auto& l : lines)
    if (l.starts_with("小队排名")) v["placement"] = number(l.substr(std::string("小队排名").size()));
  std::smatch m;
  std::string kda = after("击杀/助攻/击倒");
  if (std::regex_match(kda, m, std::regex("(\\d+)/(\\d+)/(\\d+)"))) {
    v["kills"] = number(m[1]);
    v["assists"] = number(m[2]);
    v["knockdowns"] = number(m[3]);
  }
  v["damage"] = number(after("造成伤害"));
  std::string t = after("生存时间");
  if (std::regex_match(t, m, std::regex("(\\d+):(\\d\\d)")))
    v["survivalSeconds"] = std::uint32_t(std::stoul(m[1]) * 60 + std::stoul(m[2]));
  v["revives"] = number(after("给予急救次数"));
  v["respawns"] = number(after("给予重生次数"));
  return v;
}

struct Column {
  std::vector<double> total, decode, ocr, boxes, cpu;
  int fields = 0, exact = 0, failed = 0, timeouts = 0;
};

// CPU milliseconds of the whole process (the engine's threads included, had it any).
double cpu_ms() { return 1000 * varo::bench::cpu_seconds(RUSAGE_SELF); }

// Two busy loops per core at normal priority, as a game and other work keep a machine; ended with
// the returned handles.
std::vector<varo::process::Child> background_load() {
  std::vector<varo::process::Child> load;
  const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i)
    load.push_back(varo::bench::quiet({.program = "sh", .args = {"-c", "while :; do :; done"}}));
  return load;
}

int score(const Values& want, const Values& got) {
  int n = 0;
  for (const auto& [k, v] : want) n += got.count(k) && got.at(k) == v;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  varo::bench::end_children_on_signal();
  int per = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const bool loaded = argc > 2 && std::string(argv[2]) == "--load";
  int face = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--font") {
      auto index = mg::digit_font_index(argv[i + 1]);
      if (!index) return std::fprintf(stderr, "没有这个字体：%s\n", argv[i + 1]), 2;
      face = *index;
    }
  auto variant = [face](const char* size) {
    mg::Variant v = mg::variant_for(size, false);
    v.digit_font = face;
    return v;
  };
  std::vector<varo::process::Child> load;
  if (loaded) {
    load = background_load();
    std::printf("under two busy loops per core (%zu)\n", load.size());
  }
  // The peer is plain Tesseract on one thread, as the program runs its own engine.
  varo::platform::ocr::run_engines_on_this_thread_alone();
  tesseract::TessBaseAPI plain;
  if (plain.Init(nullptr, "chi_sim") != 0) return std::fputs("chi_sim model missing\n", stderr), 1;
  plain.SetVariable("debug_file", "/dev/null");
  // The program keeps one engine per thread, as the peer keeps its API: neither side's language
  // model is loaded inside the timed runs.
  if (auto engine = rec::create_ocr_engine(); !engine) return std::fprintf(stderr, "%s\n", engine.error().c_str()), 1;
  // The second reader's engine starts on its first use: one untimed screen starts it.
  {
    std::mt19937_64 warm(5);
    const std::string bytes = mg::encode(mg::render_summary(mg::random_summary(warm), variant("1080p"), 5), ".png");
    if (auto d = img::decode_image(bytes)) (void)rec::recognize_image(bytes, *d);
  }

  std::printf("digits in %s\n", mg::digit_fonts()[std::size_t(face)].name);
  std::printf("%-6s %-4s | %s | %s\n", "size", "fmt", "recognizer: median p95 ms (decode / OCR / boxes), fields exact",
              "plain Tesseract: median p95 ms, fields exact");
  std::mt19937_64 rng(11);
  for (const char* size : {"1080p", "1440p", "4k"})
    for (const char* ext : {".png", ".bmp"}) {
      Column ours, ref;
      for (int i = 0; i < per; ++i) {
        mg::Summary s = mg::random_summary(rng);
        std::string bytes = mg::encode(mg::render_summary(s, variant(size), rng()), ext);
        Values want = truth(s);
        // The recognizer, step by step as recognize_summary runs them.
        const double cpu0 = cpu_ms();
        auto t0 = Clock::now();
        auto decoded = img::decode_image(bytes);
        auto t1 = Clock::now();
        const double decode_cpu = cpu_ms() - cpu0;
        std::optional<rec::OcrText> text;
        if (decoded)
          if (auto engine = rec::create_ocr_engine()) {
            if (auto o = rec::run_ocr(*engine, *decoded)) text = *o;
            else if (o.error().find("超过") != std::string::npos) ++ours.timeouts;
          }
        auto t2 = Clock::now();
        auto result = text ? rec::recognize_decoded(bytes, *decoded, *text)
                           : varo::Result<rec::MatchRecognitionResult>(varo::fail("ocr"));
        auto t3 = Clock::now();
        const double ours_cpu = cpu_ms() - cpu0;
        ours.fields += 8;
        if (result) {
          int n = score(want, from_result(*result));
          ours.exact += n;
          if (n > 0) {  // a run that read nothing right gives no figure
            ours.total.push_back(ms(t3 - t0));
            ours.decode.push_back(ms(t1 - t0));
            ours.ocr.push_back(ms(t2 - t1));
            ours.boxes.push_back(ms(t3 - t2));
            ours.cpu.push_back(ours_cpu);
          } else {
            ++ours.failed;
          }
        } else {
          ++ours.failed;
        }
        // Plain Tesseract on the same decoded frame, its own page layout and defaults.
        const double plain_cpu0 = cpu_ms();
        auto r0 = Clock::now();
        std::string plain_text;
        if (decoded) {
          plain.SetImage(decoded->pixels.data(), int(decoded->width), int(decoded->height), 3, int(decoded->width) * 3);
          char* t = plain.GetUTF8Text();
          if (t) plain_text = t;
          delete[] t;
        }
        auto r1 = Clock::now();
        // The peer reads the same decoded picture: its decoding counts as for the recognizer.
        const double plain_cpu = cpu_ms() - plain_cpu0 + decode_cpu;
        ref.fields += 8;
        int n = score(want, from_text(plain_text));
        ref.exact += n;
        if (n > 0) {
          ref.total.push_back(ms(r1 - r0) + ms(t1 - t0));
          ref.cpu.push_back(plain_cpu);
        } else {
          ++ref.failed;
        }
      }
      std::printf(
          "%-6s %-4s | %s (%s / %s / %s), %5.1f%%%s | %s, %5.1f%%%s\n", size, ext + 1, figures(ours.total).c_str(),
          figures(ours.decode).substr(0, 7).c_str(), figures(ours.ocr).substr(0, 7).c_str(),
          figures(ours.boxes).substr(0, 7).c_str(), 100.0 * ours.exact / ours.fields,
          ours.failed ? (" (" + std::to_string(ours.failed) + " failed)").c_str() : "", figures(ref.total).c_str(),
          100.0 * ref.exact / ref.fields, ref.failed ? (" (" + std::to_string(ref.failed) + " failed)").c_str() : "");
      // CPU of the same pictures: the ratio only where both sides read every picture.
      std::string ratio = "unequal work, no ratio";
      if (!ours.failed && !ref.failed && !ours.cpu.empty() && ours.cpu.size() == ref.cpu.size()) {
        double a = 0, b = 0;
        for (std::size_t k = 0; k < ours.cpu.size(); ++k) a += ours.cpu[k], b += ref.cpu[k];
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", a / b);
        ratio = buf;
      }
      std::printf("%-6s %-4s   CPU ms: recognizer %s, plain Tesseract on one thread %s, ratio %s; time-outs %d\n", size,
                  ext + 1, figures(ours.cpu).c_str(), figures(ref.cpu).c_str(), ratio.c_str(), ours.timeouts);
    }

  // Legend: the first call prepares the 28 portraits; a steady call reuses them.
  auto portrait = varo::matches::legend::builtin_portraits()[7];
  int w = 0, h = 0;
  std::uint8_t* rgba = WebPDecodeRGBA(portrait.webp.data(), portrait.webp.size(), &w, &h);
  cv::Mat m(h, w, CV_8UC4, rgba), bgra;
  cv::cvtColor(m, bgra, cv::COLOR_RGBA2BGRA);
  WebPFree(rgba);
  auto frame =
      img::decode_image(mg::encode(mg::render_in_match(mg::variant_for("1080p", false), 3, &bgra, 1.0), ".png"));
  if (!frame) return 1;
  auto l0 = Clock::now();
  auto first = varo::matches::legend::identify_legend(*frame);
  auto l1 = Clock::now();
  std::vector<double> steady;
  bool right = first && first->name == portrait.name;
  for (int i = 0; i < 5; ++i) {
    auto a = Clock::now();
    auto again = varo::matches::legend::identify_legend(*frame);
    steady.push_back(ms(Clock::now() - a));
    right = right && again && again->name == portrait.name;
  }
  if (right)
    std::printf("legend (1080p): first call %.0f ms, steady call median %s ms\n", ms(l1 - l0),
                figures(steady).substr(0, 7).c_str());
  else std::printf("legend (1080p): not identified, no figure\n");
  return 0;
}
