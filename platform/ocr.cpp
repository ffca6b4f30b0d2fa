#include "platform/ocr.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/library.hpp"

namespace varo::platform::ocr {

struct Engine::Impl {
  tesseract::TessBaseAPI api;
  std::unique_ptr<Impl> line;  // the single-line engine, started on first use
  bool line_failed = false;
  ~Impl() { api.End(); }
};

namespace {

// Owns a text the engine allocated with new[].
struct OwnedText {
  char* text = nullptr;
  ~OwnedText() { delete[] text; }
  std::string str() const { return text ? std::string(text) : std::string(); }
};

std::string trim_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The limit counts the engine's own work, the CPU time of the reading thread: a busy machine
// stretches the wall time of a readable picture many times over, while an engine that loops
// still uses up its time. The engine asks between words.
struct CpuBudget {
  std::chrono::nanoseconds start, limit;
  bool exceeded = false;
  static bool spent(void* self, int) {
    auto* b = static_cast<CpuBudget*>(self);
    if (thread_cpu_time() - b->start > b->limit) b->exceeded = true;
    return b->exceeded;
  }
};

// An engine of `language` reading in `mode`, with the settings both of its uses share.
std::expected<std::unique_ptr<Engine::Impl>, std::string> open_engine(const char* language,
                                                                      tesseract::PageSegMode mode) {
  auto impl = std::make_unique<Engine::Impl>();
  if (impl->api.Init(nullptr, language, tesseract::OEM_LSTM_ONLY) != 0)
    return std::unexpected(std::string("语言模型 ") + language + " 无法加载");
  impl->api.SetPageSegMode(mode);
  // Screenshots carry no resolution; a fixed one keeps the engine from guessing and saying so.
  impl->api.SetVariable("user_defined_dpi", "96");
  impl->api.SetVariable("debug_file", "/dev/null");
  return impl;
}

std::expected<std::unique_ptr<Engine::Impl>, std::string> start(const char* language) {
  run_engines_on_this_thread_alone();
  // A single uniform block: the automatic page layout drops short labels that stand apart.
  auto impl = open_engine(language, tesseract::PSM_SINGLE_BLOCK);
  if (!impl) return impl;
  auto& api = (*impl)->api;
  // Game text is light on dark: the picture is handed over inverted, so the engine's second pass
  // over inverted lines is not needed.
  api.SetVariable("tessedit_do_invert", "0");
  // One threshold for the whole page falls between the dark ground and the lighter panels behind
  // the figures, so a panel turns to one black block and the labels on it are lost (a whole summary
  // read as no text at all). A threshold from each pixel's own surroundings (Sauvola) keeps panels
  // ground; its factor was chosen on generated summaries of every size.
  api.SetVariable("thresholding_method", "2");
  api.SetVariable("thresholding_kfactor", "0.32");
  return impl;
}

// The line engine keeps its inverted pass: without it a lone figure ("4") is often found to be no
// text at all.
std::expected<std::unique_ptr<Engine::Impl>, std::string> start_line(const char* language) {
  auto impl = open_engine(language, tesseract::PSM_SINGLE_LINE);
  if (!impl) return impl;
  // Words of digits are no dictionary words: the dictionary would only pull them towards letters.
  (*impl)->api.SetVariable("load_system_dawg", "0");
  (*impl)->api.SetVariable("load_freq_dawg", "0");
  return impl;
}

}  // namespace

// Debian's libtesseract parallelises its network over OpenMP, by default with a thread per core
// that spins while it waits. Beside a running game that costs far more CPU than it saves, and on
// a busy machine the spinning team makes one picture take many times longer. No parallel level
// is active on this thread, so each region runs on it alone (also where the library names its
// own thread count). A library built without OpenMP has neither function and already runs so.
void run_engines_on_this_thread_alone() {
  if (auto levels = library::loaded_function<void(int)>("omp_set_max_active_levels")) levels(0);
  if (auto threads = library::loaded_function<void(int)>("omp_set_num_threads")) threads(1);
}

Engine::Engine(std::unique_ptr<Impl> impl, std::string language)
    : impl_(std::move(impl)), language_(std::move(language)) {}
Engine::~Engine() = default;

std::expected<Engine*, Error> Engine::for_this_thread() {
  thread_local std::unique_ptr<Engine> engine;
  thread_local std::string failure;
  if (engine) return engine.get();
  if (!failure.empty()) return std::unexpected(Error{Failure::Unavailable, failure});
  auto zh = start("chi_sim");
  if (zh) {
    engine.reset(new Engine(std::move(*zh), "chi_sim"));
    return engine.get();
  }
  auto en = start("eng");
  if (en) {
    engine.reset(new Engine(std::move(*en), "eng"));
    return engine.get();
  }
  failure = zh.error() + "；" + en.error();
  return std::unexpected(Error{Failure::Unavailable, failure});
}

std::expected<std::vector<Engine::Symbol>, Error> Engine::read_line(const std::uint8_t* grey, int width, int height,
                                                                    const std::string& allowed,
                                                                    std::chrono::milliseconds limit) {
  if (!grey || width <= 0 || height <= 0) return std::unexpected(Error{Failure::Failed, "空图像"});
  if (!impl_->line && !impl_->line_failed) {
    auto en = start_line("eng");
    if (!en) en = start_line(language_.c_str());
    if (en) impl_->line = std::move(*en);
    else impl_->line_failed = true;
  }
  if (!impl_->line) return std::unexpected(Error{Failure::Unavailable, "语言模型无法加载"});
  auto& api = impl_->line->api;
  api.SetVariable("tessedit_char_whitelist", allowed.c_str());
  api.SetImage(grey, width, height, 1, width);
  CpuBudget budget{thread_cpu_time(), std::chrono::duration_cast<std::chrono::nanoseconds>(limit)};
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = &CpuBudget::spent;
  monitor.cancel_this = &budget;
  int rc = api.Recognize(&monitor);
  if (budget.exceeded || rc != 0) {
    api.Clear();
    return std::unexpected(Error{budget.exceeded ? Failure::TimedOut : Failure::Failed, {}});
  }
  std::vector<Symbol> out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    it->Begin();
    do {
      if (it->Empty(tesseract::RIL_SYMBOL)) continue;
      OwnedText text{it->GetUTF8Text(tesseract::RIL_SYMBOL)};
      out.push_back({text.str(), it->Confidence(tesseract::RIL_SYMBOL)});
    } while (it->Next(tesseract::RIL_SYMBOL));
  }
  api.Clear();
  return out;
}

std::expected<Page, Error> Engine::read(const std::uint8_t* rgb, int width, int height, std::chrono::milliseconds limit,
                                        std::optional<Area> area) {
  auto& api = impl_->api;
  if (!rgb || width <= 0 || height <= 0) return std::unexpected(Error{Failure::Failed, "空图像"});
  // Grey, inverted: dark text on a light ground, as the engine reads best and fastest.
  std::vector<std::uint8_t> grey(std::size_t(width) * height);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const std::uint8_t* p = rgb + 3 * i;
    grey[i] = static_cast<std::uint8_t>(255 - (77 * p[0] + 150 * p[1] + 29 * p[2]) / 256);
  }
  if (area && area->width > 0 && area->height > 0 && (area->width < width || area->height < height)) {
    // Bars take the picture's mean ground, so that the page looks like one plain page. (Limiting
    // the engine to a rectangle reads garbage once the rectangle starts below the top.)
    std::uint64_t sum = 0, count = 0;
    for (int y = area->y; y < area->y + area->height && y < height; ++y)
      for (int x = area->x; x < area->x + area->width && x < width; ++x, ++count)
        sum += grey[std::size_t(y) * width + x];
    auto ground = static_cast<std::uint8_t>(count ? sum / count : 255);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (y < area->y || y >= area->y + area->height || x < area->x || x >= area->x + area->width)
          grey[std::size_t(y) * width + x] = ground;
  }
  api.SetImage(grey.data(), width, height, 1, width);
  CpuBudget budget{thread_cpu_time(), std::chrono::duration_cast<std::chrono::nanoseconds>(limit)};
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = &CpuBudget::spent;
  monitor.cancel_this = &budget;
  int rc = api.Recognize(&monitor);
  if (budget.exceeded) {
    api.Clear();
    return std::unexpected(Error{Failure::TimedOut, {}});
  }
  if (rc != 0) {
    api.Clear();
    return std::unexpected(Error{Failure::Failed, {}});
  }
  Page page;
  {
    OwnedText all{api.GetUTF8Text()};
    page.text = all.str();
  }
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    it->Begin();
    do {
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      Line line;
      OwnedText text{it->GetUTF8Text(tesseract::RIL_TEXTLINE)};
      line.text = trim_line_end(text.str());
      {
        int l = 0, t = 0, r = 0, b = 0;
        if (it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b))
          line.box = Word{double(l), double(t), double(r - l), double(b - t), {}};
      }
      // Words of this line: step word by word until the line's last word.
      while (true) {
        if (!it->Empty(tesseract::RIL_WORD)) {
          OwnedText word{it->GetUTF8Text(tesseract::RIL_WORD)};
          int l = 0, t = 0, r = 0, b = 0;
          // A word without text is noise of the layout pass (one frame gave a dozen); it is left out.
          if (!word.str().empty() && it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b))
            line.words.push_back(Word{double(l), double(t), double(r - l), double(b - t), trim_line_end(word.str())});
        }
        if (it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) break;
        if (!it->Next(tesseract::RIL_WORD)) break;
      }
      page.lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api.Clear();
  return page;
}

}  // namespace varo::platform::ocr
