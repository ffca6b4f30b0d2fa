// Accuracy of the match recognizer over a folder of screenshots with their truth, or over a
// generated set.
//   match-accuracy DIR                      DIR holds the pictures and expected.json
//   match-accuracy --generate N [--seed S] [--fonts A,B,…] [--sizes 720p-q70,4:3,…] [--out DIR] [--threads T] [-v]
// expected.json: {"<file>": {"summary": true, "placement": 3, "kills": 5, …}, "<file>": {"summary": false}}
// The generated set: for each font (gen-result-screen --help lists them; by default the HUD font
// the templates come from and three other bold sans faces), N summary screens with their figures
// in that font over the sizes of kSizes (720p JPEG of quality 70 to 90, the native sizes, 16:10,
// 4:3 and 21:9 with bars), with noise and blur, one placement in five with a "#" before it; plus
// 100 lobby and in-match frames. Each font is a column; each field's right share and its count
// read as another number.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "matches/recognize.hpp"
#include "tools/matchgen/screens.hpp"

namespace fs = std::filesystem;
namespace mg = varo::tools::matchgen;
namespace rec = varo::matches::recognize;
using Json = nlohmann::json;

namespace {

const char* const kFields[] = {"placement", "kills",           "assists", "knockdowns",
                               "damage",    "survivalSeconds", "revives", "respawns"};

struct Tally {
  std::map<std::string, int> exact, missed, wrong;
  // Per picture size ("720p", "21:9" …): summaries, and exact readings per field.
  std::map<std::string, int> size_summaries;
  std::map<std::string, std::map<std::string, int>> size_exact;
  int summaries = 0, refused = 0, others = 0, taken = 0, notes_bad = 0, all_eight = 0;
  // Screens with a "#" before the placement, and those of them whose placement reads right.
  int hashed = 0, hashed_right = 0;
  std::vector<std::string> failures;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json truth_of(const mg::Summary& s, const std::string& size) {
  return {{"summary", true},          {"size", size},
          {"placement", s.placement}, {"kills", s.kills},
          {"assists", s.assists},     {"knockdowns", s.knockdowns},
          {"damage", s.damage},       {"survivalSeconds", s.survival_seconds},
          {"revives", s.revives},     {"respawns", s.respawns},
          {"trio", s.trio},           {"hash", s.hash}};
}

// The sizes of the generated set, in turn: 720p as a JPEG of quality 70 to 90 and as PNG, the
// native 16:9 sizes, and 16:10, 4:3 and 21:9 frames with bars round the game's picture. Quality 0
// is PNG.
struct Size {
  const char* name;
  bool bars;
  int jpeg;
  const char* label;
};
const Size kSizes[] = {
    {"720p", false, 70, "720p-q70"}, {"720p", false, 80, "720p-q80"}, {"720p", false, 90, "720p-q90"},
    {"720p", false, 0, "720p"},      {"1080p", false, 0, "1080p"},    {"1080p", false, 85, "1080p-q85"},
    {"1440p", false, 0, "1440p"},    {"4k", false, 0, "4k"},          {"16:10", true, 80, "16:10-q80"},
    {"16:10", true, 0, "16:10"},     {"4:3", true, 80, "4:3-q80"},    {"4:3", true, 0, "4:3"},
    {"21:9", true, 0, "21:9"},       {"21:9", true, 75, "21:9-q75"},
};

// Writes the generated set into `dir` and returns its truth.
Json generate(const fs::path& dir, int n, std::uint64_t seed, int font, int others, const std::vector<Size>& sizes) {
  fs::create_directories(dir);
  const int kSizeCount = int(sizes.size());
  Json expected = Json::object();
  std::mt19937_64 rng(seed * 1000003 + font);
  auto variant = [&](int i) {
    const Size& size = sizes[std::size_t(i % kSizeCount)];
    mg::Variant v = mg::variant_for(size.name, size.bars);
    v.digit_font = font;
    v.noise = std::vector<double>{0, 2, 4}[(i / 2) % 3];
    v.blur = i % 7 == 0 ? 0.6 : 0;
    return v;
  };
  auto write = [&](const std::string& name, const cv::Mat& img, int jpeg) {
    std::string bytes = mg::encode(img, jpeg ? ".jpg" : ".png", jpeg);
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  };
  for (int i = 0; i < n; ++i) {
    mg::Summary s = mg::random_summary(rng);
    // One placement in five has its "#" before it.
    s.hash = (i / kSizeCount + i % kSizeCount) % 5 == 2;
    // Every other one as tall as the digits, the others well smaller.
    s.hash_size = (i / 5) % 2 ? 0.6 : 1.0;
    const Size& size = sizes[std::size_t(i % kSizeCount)];
    std::string name = "summary-" + std::to_string(i) + (size.jpeg ? ".jpg" : ".png");
    write(name, mg::render_summary(s, variant(i), rng()), size.jpeg);
    expected[name] = truth_of(s, size.label);
  }
  for (int i = 0; i < others; ++i) {
    const int jpeg = i % 3 == 0 ? 60 : 0;
    std::string name = (i % 2 ? "lobby-" : "match-") + std::to_string(i) + (jpeg ? ".jpg" : ".png");
    write(name, i % 2 ? mg::render_lobby(variant(i), rng()) : mg::render_in_match(variant(i), rng()), jpeg);
    expected[name] = {{"summary", false}};
  }
  std::ofstream(dir / "expected.json") << expected.dump(1);
  return expected;
}

Tally evaluate(const fs::path& dir, const Json& expected, int threads) {
  std::vector<std::pair<std::string, Json>> items;
  for (const auto& [name, want] : expected.items()) items.emplace_back(name, want);
  std::vector<std::optional<Json>> results(items.size());
  std::vector<std::string> errors(items.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < items.size();) {
        auto r = rec::recognize_summary(slurp(dir / items[i].first));
        if (r) results[i] = rec::result_json(*r);
        else errors[i] = r.error();
      }
    });
  for (auto& t : pool) t.join();

  Tally tally;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [name, want] = items[i];
    if (!want.value("summary", false)) {
      ++tally.others;
      if (results[i]) {
        ++tally.taken;
        tally.failures.push_back(name + ": taken as a summary");
      }
      continue;
    }
    ++tally.summaries;
    const std::string size = want.value("size", "");
    ++tally.size_summaries[size];
    if (!results[i]) {
      ++tally.refused;
      tally.failures.push_back(name + ": " + errors[i]);
      for (const char* f : kFields) ++tally.missed[f];
      continue;
    }
    const Json& got = *results[i];
    if (want.value("hash", false)) {
      ++tally.hashed;
      tally.hashed_right += got["placement"] == want["placement"];
    }
    std::string wrong;
    for (const char* f : kFields) {
      if (got[f].is_null()) ++tally.missed[f], wrong += std::string(" ") + f + "=?";
      else if (got[f] == want[f]) ++tally.exact[f], ++tally.size_exact[size][f];
      else ++tally.wrong[f], wrong += std::string(" ") + f + "=" + got[f].dump() + "≠" + want[f].dump();
    }
    // Notes exactly for the unread values, in table order.
    std::vector<std::string> notes;
    if (got["placement"].is_null()) notes.push_back("名次未读出");
    if (got["kills"].is_null()) notes.push_back("击杀/助攻/击倒未完整读出");
    if (got["damage"].is_null()) notes.push_back("伤害未读出");
    if (got["survivalSeconds"].is_null()) notes.push_back("生存时间未读出");
    if (got["revives"].is_null()) notes.push_back("急救次数未读出");
    if (got["respawns"].is_null()) notes.push_back("重生次数未读出");
    if (got["notes"] != Json(notes)) ++tally.notes_bad, wrong += " notes";
    bool all = true;
    for (const char* f : kFields) all = all && got[f] == want[f];
    tally.all_eight += all;
    if (!wrong.empty()) tally.failures.push_back(name + " (" + size + "):" + wrong);
  }
  return tally;
}

struct Column {
  std::string font;
  Tally tally;
};

// The faces together, as one more column.
Tally sum_of(const std::vector<Column>& cols) {
  Tally all;
  for (const auto& c : cols) {
    const Tally& t = c.tally;
    for (const auto& [f, n] : t.exact) all.exact[f] += n;
    for (const auto& [f, n] : t.missed) all.missed[f] += n;
    for (const auto& [f, n] : t.wrong) all.wrong[f] += n;
    all.summaries += t.summaries;
    all.refused += t.refused;
    all.notes_bad += t.notes_bad;
    all.all_eight += t.all_eight;
    all.hashed += t.hashed;
    all.hashed_right += t.hashed_right;
  }
  return all;
}

void print(const std::vector<Column>& cols) {
  auto pct = [](int n, int d) { return d ? 100.0 * n / d : 0.0; };
  auto get = [](const std::map<std::string, int>& m, const char* f) { return m.count(f) ? m.at(f) : 0; };
  // Per field and font: the share read right and the count read as another number.
  std::printf("%-16s", "");
  for (const auto& c : cols) std::printf(" | %-18.18s", c.font.c_str());
  std::printf("\n%-16s", "field");
  for (std::size_t i = 0; i < cols.size(); ++i) std::printf(" | %8s %9s", "exact", "wrong");
  std::printf("\n");
  for (const char* f : kFields) {
    std::printf("%-16s", f);
    for (const auto& c : cols)
      std::printf(" | %7.1f%% %9d", pct(get(c.tally.exact, f), c.tally.summaries), get(c.tally.wrong, f));
    std::printf("\n");
  }
  std::printf("%-16s", "all eight");
  for (const auto& c : cols) std::printf(" | %7.1f%% %9s", pct(c.tally.all_eight, c.tally.summaries), "");
  std::printf("\n%-16s", "summaries");
  for (const auto& c : cols) std::printf(" | %8d %9s", c.tally.summaries, "");
  std::printf("\n%-16s", "not taken as one");
  for (const auto& c : cols) std::printf(" | %8d %9s", c.tally.refused, "");
  std::printf("\n%-16s", "notes mismatched");
  for (const auto& c : cols) std::printf(" | %8d %9s", c.tally.notes_bad, "");
  std::printf("\n%-16s", "placement after #");
  for (const auto& c : cols) std::printf(" | %7.1f%% %9d", pct(c.tally.hashed_right, c.tally.hashed), c.tally.hashed);
  std::printf("\n");
  const Tally& a = cols.front().tally;
  std::printf("other frames %d, taken as summaries: %d\n", a.others, a.taken);
  if (a.size_summaries.size() > 1 || (a.size_summaries.size() == 1 && !a.size_summaries.begin()->first.empty())) {
    std::printf("%s, exact by picture size:\n%-10s %5s", cols.front().font.c_str(), "size", "n");
    for (const char* f : kFields) std::printf(" %10.10s", f);
    std::printf("\n");
    for (const auto& [size, n] : a.size_summaries) {
      std::printf("%-10s %5d", size.empty() ? "-" : size.c_str(), n);
      const auto found = a.size_exact.find(size);
      for (const char* f : kFields) {
        int e = 0;
        if (found != a.size_exact.end() && found->second.count(f)) e = found->second.at(f);
        std::printf(" %9.1f%%", pct(e, n));
      }
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int n = -1, threads = 4;
  std::uint64_t seed = 1;
  std::string out, dir, fonts = "hud,liberation-sans,roboto-condensed,lato", size_names;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--generate") n = std::atoi(next().c_str());
    else if (a == "--seed") seed = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--out") out = next();
    else if (a == "--fonts") fonts = next();
    else if (a == "--sizes") size_names = next();
    else if (a == "--threads") threads = std::max(1, std::atoi(next().c_str()));
    else if (a == "-v") verbose = true;
    else if (a.starts_with("-")) {
      std::fputs(
          "match-accuracy DIR | --generate N [--seed S] [--fonts A,B,…] [--sizes L,…] [--out DIR] [--threads T] [-v]\n",
          stderr);
      return 2;
    } else dir = a;
  }
  if (n < 0) {
    if (dir.empty()) return std::fputs("match-accuracy DIR | --generate N …\n", stderr), 2;
    Json expected = Json::parse(slurp(fs::path(dir) / "expected.json"), nullptr, false);
    if (!expected.is_object()) return std::fprintf(stderr, "%s/expected.json 无法读取\n", dir.c_str()), 1;
    std::vector<Column> cols{{fs::path(dir).filename().string(), evaluate(dir, expected, threads)}};
    print(cols);
    if (verbose)
      for (const auto& f : cols[0].tally.failures) std::printf("  %s\n", f.c_str());
    return 0;
  }
  std::vector<std::pair<std::string, int>> chosen;
  for (std::size_t at = 0; at <= fonts.size();) {
    std::size_t comma = std::min(fonts.find(',', at), fonts.size());
    std::string name = fonts.substr(at, comma - at);
    at = comma + 1;
    if (name.empty()) continue;
    auto index = mg::digit_font_index(name);
    if (!index) return std::fprintf(stderr, "没有这个字体：%s\n", name.c_str()), 2;
    chosen.emplace_back(mg::digit_fonts()[std::size_t(*index)].name, *index);
  }
  if (chosen.empty()) return std::fputs("--fonts 至少要有一个字体\n", stderr), 2;
  std::vector<Size> sizes;
  for (const Size& size : kSizes)
    if (size_names.empty() || ("," + size_names + ",").find("," + std::string(size.label) + ",") != std::string::npos)
      sizes.push_back(size);
  if (sizes.empty()) return std::fputs("--sizes 没有一个已知的尺寸\n", stderr), 2;
  bool temporary = out.empty();
  fs::path root =
      temporary ? fs::temp_directory_path() / ("match-accuracy-" + std::to_string(::getpid())) : fs::path(out);
  std::fprintf(stderr, "generating %d summaries in each of %zu fonts and 100 other frames in %s …\n", n, chosen.size(),
               root.c_str());
  std::vector<Json> sets;
  for (std::size_t i = 0; i < chosen.size(); ++i)
    sets.push_back(generate(root / chosen[i].first, n, seed, chosen[i].second, i == 0 ? 100 : 0, sizes));
  std::fprintf(stderr, "recognising …\n");
  std::vector<Column> cols;
  for (std::size_t i = 0; i < chosen.size(); ++i)
    cols.push_back({chosen[i].first, evaluate(root / chosen[i].first, sets[i], threads)});
  if (cols.size() > 1) cols.push_back({"all faces", sum_of(cols)});
  print(cols);
  if (verbose)
    for (const auto& c : cols)
      for (const auto& f : c.tally.failures) std::printf("  %s %s\n", c.font.c_str(), f.c_str());
  if (temporary) fs::remove_all(root);
  return 0;
}
