// Draws one synthetic game screen: a match summary with the given values, or a lobby or in-match
// frame. gen-result-screen --help says how.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <webp/decode.h>

#include <opencv2/imgproc.hpp>

#include "matches/legend.hpp"
#include "tools/matchgen/screens.hpp"

namespace mg = varo::tools::matchgen;

namespace {

// Prints the help to stderr and returns, so callers write `return usage(), 2` to print and then
// set the exit code in one expression.
void usage() {
  std::fputs(
      "gen-result-screen [options] -o FILE(.png|.bmp|.jpg|.webp)\n"
      "  --placement N --kda K/A/D --damage N --time M:SS --revives N --respawns N   summary values\n"
      "  --trio             three-player layout (shows \"3人赛\")   --hash   a \"#\" before the placement\n"
      "  --lobby | --in-match   draw that frame instead of a summary\n"
      "  --squads N --legend NAME   in-match: squads remaining in the HUD, the legend's portrait\n"
      "  --size 720p|1080p|1440p|4k|16:10|4:3|21:9   (default 1080p)   --bars   black bars around the picture\n"
      "  --font NAME|N   the font of the figures (default hud, the templates' own)   --noise SIGMA   --blur SIGMA\n"
      "  --jpeg QUALITY   --seed N\n"
      "fonts:",
      stderr);
  // The names come out in table order, so counting them from 0 gives the N that --font takes.
  for (const auto& f : mg::digit_fonts()) std::fprintf(stderr, " %s", f.name);
  std::fputs("\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Positional values for the options not given: 12 * 60 + 34 is 754 seconds, which the screen
  // shows as 12:34.
  mg::Summary s{3, 5, 3, 12, 1234, 12 * 60 + 34, 2, 1, false};
  std::string size = "1080p", out, kind = "summary";
  bool bars = false;
  int font = 0, jpeg = 95;
  double noise = 0, blur = 0;
  unsigned long long seed = 1;
  int squads = 0;
  std::string legend;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the value after the current option and moves i onto it, so the loop's own ++i steps
    // past both. With no argument left it prints the help and exits with 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--placement") s.placement = std::stoul(next());
    else if (a == "--kda") {
      std::string v = next();
      // "5/3/12" fills kills 5, assists 3 and knockdowns 12; fewer than three numbers is refused.
      if (std::sscanf(v.c_str(), "%u/%u/%u", &s.kills, &s.assists, &s.knockdowns) != 3) return usage(), 2;
    } else if (a == "--damage") s.damage = std::stoul(next());
    else if (a == "--time") {
      unsigned m = 0, sec = 0;
      // Seconds of 60 or more are refused, so each time has one spelling: 12:34 passes and becomes
      // 754, 1:75 does not.
      if (std::sscanf(next().c_str(), "%u:%u", &m, &sec) != 2 || sec >= 60) return usage(), 2;
      s.survival_seconds = m * 60 + sec;
    } else if (a == "--revives") s.revives = std::stoul(next());
    else if (a == "--respawns") s.respawns = std::stoul(next());
    else if (a == "--trio") s.trio = true;
    else if (a == "--hash") s.hash = true;
    else if (a == "--lobby") kind = "lobby";
    else if (a == "--in-match") kind = "in-match";
    else if (a == "--squads") squads = std::stoi(next());
    else if (a == "--legend") legend = next();
    else if (a == "--size") size = next();
    else if (a == "--bars") bars = true;
    else if (a == "--font") {
      auto index = mg::digit_font_index(next());
      if (!index) return usage(), 2;
      font = *index;
    } else if (a == "--noise") noise = std::stod(next());
    else if (a == "--blur") blur = std::stod(next());
    else if (a == "--jpeg") jpeg = std::stoi(next());
    else if (a == "--seed") seed = std::stoull(next());
    else if (a == "-o") out = next();
    else return usage(), a == "--help" ? 0 : 2;
  }
  if (out.empty()) return usage(), 2;
  // A size name that variant_for does not know gives the 1080p frame rather than an error.
  mg::Variant v = mg::variant_for(size, bars);
  v.digit_font = font;
  v.noise = noise;
  v.blur = blur;
  cv::Mat portrait;
  // The lookup runs whichever frame was asked for, so an unknown name ends the program even when a
  // summary is drawn.
  if (!legend.empty()) {
    for (const auto& p : varo::matches::legend::builtin_portraits())
      if (p.name == legend) {
        int w = 0, h = 0;
        std::uint8_t* rgba = WebPDecodeRGBA(p.webp.data(), p.webp.size(), &w, &h);
        if (!rgba) break;
        // The cv::Mat here is just a header over the decoder's buffer, so the pixels are copied
        // out before WebPFree releases it.
        cv::Mat(h, w, CV_8UC4, rgba).copyTo(portrait);
        WebPFree(rgba);
        // render_in_match blends channel by channel onto a BGR frame, so the decoder's RGBA order
        // has to be swapped first.
        cv::cvtColor(portrait, portrait, cv::COLOR_RGBA2BGRA);
      }
    // Still empty when no name matched or when the matching portrait did not decode; both end with
    // the same message.
    if (portrait.empty()) {
      std::fprintf(stderr, "没有这个传奇的头像：%s\n", legend.c_str());
      return 2;
    }
  }
  cv::Mat img = kind == "lobby"      ? mg::render_lobby(v, seed)
                : kind == "in-match" ? mg::render_in_match(v, seed, portrait.empty() ? nullptr : &portrait, 1.0, squads)
                                     : mg::render_summary(s, v, seed);
  auto dot = out.rfind('.');
  std::string ext = dot == std::string::npos ? ".png" : out.substr(dot);
  // encode applies the JPEG quality to ".jpg" alone, so the longer spelling is folded into it.
  if (ext == ".jpeg") ext = ".jpg";
  std::string bytes = mg::encode(img, ext, jpeg);
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  // Flushing pushes out buffered bytes before the check, so a full disk shows up here, as does a
  // file that could not be opened.
  if (!f.flush()) {
    std::fprintf(stderr, "无法写入 %s\n", out.c_str());
    return 1;
  }
  return 0;
}
