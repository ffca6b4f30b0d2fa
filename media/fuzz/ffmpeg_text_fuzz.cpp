// libFuzzer target (scripts/fuzz ffmpeg_text): every reading of ffmpeg's printed text, fed
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error_detail.hpp"
#include "media/encode/ffmpeg_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varo::media::encode::ffmpeg_file;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  std::size_t lines = 0;
  while (next_line(rest)) ++lines;
  if (lines > size + 1) __builtin_trap();
  (void)parse_encoder_listing(text);
  (void)help_has_option(text, "rms");
  const auto secs = duration_from_probe(text);
  const std::size_t audio = audio_stream_lines(text);
  const std::size_t default_track = size > 0 ? data[0] % 4 : 0;
  (void)check_merged(text, track_names_for(audio), default_track);
  (void)check_merged(text, track_names_for(3), 0);
  (void)duration_warning(secs, secs ? *secs + (size % 7) * 0.1 : 1.0);
  // A failed run's text: the sentence alone before the mark (with the full disk named exactly when
  // ffmpeg said so), ffmpeg's words on one detail line after it.
  const std::string failed = failure_text("保存失败", text);
  const std::string shown = varo::text::without_detail(failed);
  if (says_disk_full(text) ? !shown.starts_with("保存失败：磁盘空间不足") : shown != "保存失败") __builtin_trap();
  const auto mark = failed.find(varo::text::kDetailMark);
  if (mark != std::string::npos && failed.find('\n', mark + varo::text::kDetailMark.size()) + 1 != failed.size())
    __builtin_trap();
  return 0;
}
