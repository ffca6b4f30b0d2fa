// The recorder's ffmpeg command lines, compared whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/encode/encoders.hpp"
#include "media/encode/ffmpeg_args.hpp"

namespace varo::media::encode::ffmpeg_file {
namespace {

using Args = std::vector<std::string>;
using encode::hardware_rows;
using encode::software_row;

// Joins the arguments with single spaces, so a mismatch prints as two readable command lines
// rather than two vectors. Most tests here pass both the built list and the expected one,
// assembled with cat, through it, which makes the order of the arguments part of what is compared.
std::string joined(const Args& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Appends the parts in the order given. An empty part adds nothing, which lets a case without a
// tag use the same expected layout as one with a tag.
Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Opens the video, audio and hybrid command lines alike. -nostdin keeps ffmpeg from reading key
// commands from standard input, which the video and hybrid commands use for media (pipe:0).
const Args kPrefix{"-hide_banner", "-loglevel", "warning", "-nostdin"};

// A negative index picks the software row, any other the hardware row at that place in the codec's
// list. The cases below rely on the H.264 order 0 nvenc, 1 qsv, 2 amf, 3 vaapi. The index is not
// checked, and the candidate holds the row's address, so the row has to outlive it.
EncoderCandidate row(VideoCodec c, int hw_index) {
  if (hw_index < 0) return {&software_row(c), c};
  return {&hardware_rows(c)[static_cast<std::size_t>(hw_index)], c};
}

// The input kind stays at its default, which the expected lines show to be raw video on standard
// input. The rates are chosen to be easy to follow: 20000000 bit/s gives -bufsize 40000000 and 60
// fps gives -g 120, twice the value in both.
EncoderJob raw_job(bool cbr) {
  EncoderJob j;
  j.output = "/rec/a.video.frag.mp4";
  j.width = 1920;
  j.height = 1080;
  j.fps = 60;
  j.bitrate = 20'000'000;
  j.cbr = cbr;
  return j;
}

// One encoder choice and the parts of the command line that vary with it. The rest is the same for
// every case and is written once in the loop.
struct VideoCase {
  const char* what;
  VideoCodec codec;
  int row;  // hardware index, -1 software
  bool cbr;
  Args encoder_part;  // from "-c:v" to before "-bufsize"
  Args tag;
};

TEST(VideoArgs, RawInputPerEncoderFamily) {
  const std::string x = "20000000";
  // The cbr flag changes the rate options per family: nvenc swaps its -rc, -cq and -b:v values,
  // while the qsv, amf and vaapi rows with cbr pin -minrate and -maxrate to the bitrate. In the
  // x264 case 12 threads at 60 fps stand for 12 / 60 = 0.2 s of pictures. The svt-av1 case sets
  // cbr and still expects -crf without -b:v.
  const VideoCase cases[] = {
      {"nvenc vbr",
       VideoCodec::H264,
       0,
       false,
       {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ull", "-rc", "vbr", "-cq", "20", "-b:v", "0", "-maxrate", x},
       {}},
      {"nvenc cbr, av1_nvenc is an nvenc name though nine characters long",
       VideoCodec::Av1,
       0,
       true,
       {"-c:v", "av1_nvenc", "-preset", "p4", "-tune", "ull", "-rc", "cbr", "-cq", "0", "-b:v", x, "-minrate", x,
        "-maxrate", x},
       {}},
      {"qsv h264 looks ahead",
       VideoCodec::H264,
       1,
       false,
       {"-c:v", "h264_qsv", "-preset", "medium", "-look_ahead", "1", "-b:v", x},
       {}},
      {"qsv hevc does not",
       VideoCodec::Hevc,
       1,
       true,
       {"-c:v", "hevc_qsv", "-preset", "medium", "-b:v", x, "-minrate", x, "-maxrate", x},
       {"-tag:v", "hvc1"}},
      {"amf cbr",
       VideoCodec::H264,
       2,
       true,
       {"-c:v", "h264_amf", "-rc", "cbr", "-b:v", x, "-minrate", x, "-maxrate", x},
       {}},
      {"vaapi carries its device and upload",
       VideoCodec::H264,
       3,
       true,
       {"-c:v", "h264_vaapi", "-vaapi_device", "/dev/dri/renderD128", "-vf", "format=nv12,hwupload", "-b:v", x,
        "-minrate", x, "-maxrate", x},
       {}},
      {"x264 holds a fifth of a second back at most",
       VideoCodec::H264,
       -1,
       false,
       {"-c:v", "libx264", "-preset", "superfast", "-sc_threshold", "0", "-threads", "12", "-x264-params",
        "sync-lookahead=0", "-b:v", x},
       {}},
      {"x265",
       VideoCodec::Hevc,
       -1,
       false,
       {"-c:v", "libx265", "-preset", "superfast", "-sc_threshold", "0", "-b:v", x},
       {"-tag:v", "hvc1"}},
      {"svt-av1 takes its quality for both rate controls",
       VideoCodec::Av1,
       -1,
       true,
       {"-c:v", "libsvtav1", "-crf", "35", "-preset", "8"},
       {}},
  };
  for (const auto& c : cases) {
    // ffmpeg applies options to the next file named, so the input options must stand before -i and
    // the encoder options between it and the output. Raw video has no header, hence the explicit
    // pixel format, size and rate. The tag part comes after the rate options, and is hvc1 for HEVC
    // and empty for the other codecs.
    const Args want = cat({kPrefix,
                           {"-probesize", "32", "-analyzeduration", "0", "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
                            "1920x1080", "-r", "60", "-i", "pipe:0"},
                           c.encoder_part,
                           {"-bufsize", "40000000", "-g", "120"},
                           c.tag,
                           {"-flush_packets", "1", "-movflags", "frag_keyframe+empty_moov", "-frag_duration", "100000",
                            "-y", "file:/rec/a.video.frag.mp4"}});
    EXPECT_EQ(joined(video_args(raw_job(c.cbr), row(c.codec, c.row), c.codec)), joined(want)) << c.what;
  }
}

// An already encoded stream is passed through: no encoder, -bufsize, -g or -tag:v appears,
// although HEVC from raw input does get hvc1.
TEST(VideoArgs, StreamInputIsCopiedWithoutTag) {
  EncoderJob j = raw_job(false);
  j.input = VideoInputKind::hevc_stream;
  j.fps = 30;
  // The vaapi row is handed in on purpose. None of its options may show up, since a copied stream
  // needs no encoder device or upload filter.
  EXPECT_EQ(joined(video_args(j, row(VideoCodec::Hevc, 3), VideoCodec::Hevc)),
            joined(cat({kPrefix,
                        {"-probesize", "32", "-analyzeduration", "0", "-f", "mpegts", "-i", "pipe:0", "-c:v", "copy",
                         "-flush_packets", "1", "-movflags", "frag_keyframe+empty_moov", "-frag_duration", "100000",
                         "-y", "file:/rec/a.video.frag.mp4"}})));
  // The pictures' own times come with the stream (a rate change among them), not from a fixed rate.
  j.input = VideoInputKind::h264_stream;
  // Index 9 is the value of the input's -f: four prefix arguments (0 to 3), two probing options
  // with their values (4 to 7), then -f at 8. A change to the prefix moves it.
  EXPECT_EQ(video_args(j, row(VideoCodec::H264, 3), VideoCodec::H264)[9], "mpegts");
}

// Zero bitrate and zero fps are raised to 1 before anything is derived from them, so the doubled
// values become -bufsize 2 and -g 2 instead of 0.
TEST(VideoArgs, BitrateAndFpsFloors) {
  EncoderJob j = raw_job(false);
  j.bitrate = 0;
  j.fps = 0;
  const std::string s = joined(video_args(j, row(VideoCodec::H264, -1), VideoCodec::H264));
  // The space after the number matters: without it "-r 1" would also match "-r 10".
  EXPECT_NE(s.find("-r 1 "), std::string::npos) << s;
  EXPECT_NE(s.find("-b:v 1 -bufsize 2 -g 2 "), std::string::npos) << s;
}

// The two sample tracks differ in both flags. In the graphs below a mic track is the one that gets
// speechnorm, a game track never.
AudioTrackInput game() { return {"/run/p/varo-rec-audio-1-game", "游戏声音", true, false}; }
AudioTrackInput mic() { return {"/run/p/varo-rec-audio-1-mic", "麦克风", false, true}; }

// The metadata and disposition options for one output track. The number counts the output's audio
// streams, not the inputs: with a mix in front, the game sound is output track 1 and the
// microphone 2. A disposition of "0" clears the default mark.
Args tags(int s, const std::string& title, const char* disposition) {
  return {"-metadata:s:a:" + std::to_string(s),  "handler_name=" + title,
          "-metadata:s:a:" + std::to_string(s),  "title=" + title,
          "-disposition:a:" + std::to_string(s), disposition};
}

// The second argument of audio_args is the index of the first audio input. It is 1 here, as if
// input 0 were the video, so the tracks are 1:a and 2:a.
TEST(AudioArgs, PlainAndMixedForms) {
  EncoderJob j;
  EXPECT_TRUE(audio_args(j, 1).empty());

  j.tracks = {game()};
  j.mix = true;  // one track is never mixed
  EXPECT_EQ(joined(audio_args(j, 1)),
            joined(cat({{"-map", "1:a", "-c:a", "aac", "-b:a", "192k"}, tags(0, "游戏声音", "default")})));

  // Without a mix each track is mapped as it is, and the first one carries the default mark.
  j.tracks = {game(), mic()};
  j.mix = false;
  EXPECT_EQ(joined(audio_args(j, 1)), joined(cat({{"-map", "1:a", "-map", "2:a", "-c:a", "aac", "-b:a", "192k"},
                                                  tags(0, "游戏声音", "default"),
                                                  tags(1, "麦克风", "0")})));

  j.mix = true;
  // The microphone is levelled first and named [auto], then joined with the untouched game sound.
  // normalize=0 stops amix from turning its inputs down, so the sum can exceed full scale, and the
  // limiter after it holds peaks at 0.95. duration=longest keeps the mix going until the longer
  // track ends.
  const std::string graph =
      "[2:a]speechnorm=p=0.95:e=8:c=2:t=0.001:r=0.0005:f=0.0005:rms=0.08:l=1[auto];"
      "[1:a][auto]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,"
      "alimiter=level=0:limit=0.95:latency=1[mix]";
  // The mix comes first and takes the default mark from the game track. Both sources are still
  // mapped after it, so two inputs give three output tracks.
  EXPECT_EQ(joined(audio_args(j, 1)), joined(cat({{"-filter_complex", graph, "-map", "[mix]", "-map", "1:a", "-map",
                                                   "2:a", "-c:a", "aac", "-b:a", "192k"},
                                                  tags(0, "混合（游戏+麦克风）", "default"),
                                                  tags(1, "游戏声音", "0"),
                                                  tags(2, "麦克风", "0")})));
}

TEST(AudioArgs, MixGraphVariants) {
  EncoderJob j;
  j.mix = true;
  j.tracks = {game(), game()};
  // Element 1 is the graph, right after -filter_complex. With a first input of 0 the pads start at
  // [0:a].
  EXPECT_EQ(audio_args(j, 0)[1],
            "[0:a][1:a]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,"
            "alimiter=level=0:limit=0.95:latency=1[mix]")
      << "no track to normalise: amix alone, no [auto]";
  // The normalised track keeps its place in the mix order: here [auto] is the first pad of amix,
  // while in the game and microphone case it is the second.
  j.tracks = {mic(), mic()};
  EXPECT_EQ(audio_args(j, 0)[1],
            "[0:a]speechnorm=p=0.95:e=8:c=2:t=0.001:r=0.0005:f=0.0005:rms=0.08:l=1[auto];"
            "[auto][1:a]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,"
            "alimiter=level=0:limit=0.95:latency=1[mix]")
      << "only the first of two normalised tracks";
  j.features.speechnorm_rms = false;
  EXPECT_TRUE(audio_args(j, 0)[1].starts_with("[0:a]speechnorm=p=0.95:e=8:c=2:t=0.001:r=0.0005:f=0.0005:l=1[auto];"))
      << "an ffmpeg without rms gets the graph without it";
}

TEST(AudioArgs, AudioAndHybridProcesses) {
  EncoderJob j;
  j.tracks = {game(), mic()};
  j.output = "/rec/a.audio.frag.mp4";
  // Raw PCM has no header either, so each input repeats its own format, rate and channel count
  // before its -i.
  const Args pcm_game{"-f",         "s16le", "-ar",
                      "48000",      "-ac",   "2",
                      "-probesize", "32",    "-analyzeduration",
                      "0",          "-i",    "/run/p/varo-rec-audio-1-game"};
  const Args pcm_mic{"-f",         "s16le", "-ar",
                     "48000",      "-ac",   "2",
                     "-probesize", "32",    "-analyzeduration",
                     "0",          "-i",    "/run/p/varo-rec-audio-1-mic"};
  // This process has no video input, so its audio inputs are numbered from 0.
  EXPECT_EQ(joined(audio_process_args(j)),
            joined(cat({kPrefix,
                        pcm_game,
                        pcm_mic,
                        audio_args(j, 0),
                        {"-flush_packets", "1", "-movflags", "empty_moov+frag_keyframe", "-frag_duration", "100000",
                         "-y", "file:/rec/a.audio.frag.mp4"}})));

  j.output = "/rec/a.mp4";
  const Args head{"-analyzeduration", "0",  "-probesize", "32", "-thread_queue_size", "1024", "-f",
                  "mpegts",           "-i", "pipe:0"};
  const Args tq{"-thread_queue_size", "1024"};
  // Input 0 is the video stream here, which moves the audio to 1. Explicit -map options switch off
  // ffmpeg's own stream choice, so the video needs its own -map 0:v. Unlike the copy in
  // video_args, this one tags HEVC as hvc1.
  EXPECT_EQ(joined(hybrid_args(j, VideoCodec::Hevc)),
            joined(cat({kPrefix,
                        head,
                        tq,
                        pcm_game,
                        tq,
                        pcm_mic,
                        {"-map", "0:v"},
                        audio_args(j, 1),
                        {"-c:v", "copy", "-tag:v", "hvc1", "-flush_packets", "1", "-movflags",
                         "+hybrid_fragmented+frag_keyframe", "-frag_duration", "100000", "-y", "file:/rec/a.mp4"}})));
  // Without hybrid support the muxer flags fall back to a plain fragmented file.
  j.features.hybrid_fragmented = false;
  const Args h264 = hybrid_args(j, VideoCodec::H264);
  // The last ten arguments run from -c:v to the file name. That -flush_packets follows "copy"
  // directly shows that H.264 gets no tag.
  EXPECT_EQ(joined(Args(h264.end() - 10, h264.end())),
            "-c:v copy -flush_packets 1 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 100000 -y "
            "file:/rec/a.mp4");
}

TEST(FfmpegFeatures, ReadFromHelpTexts) {
  const char* mp4_new =
      "  -movflags  <flags> E..........\n     hybrid_fragmented  E.......... Write a fragmented file\n";
  const char* mp4_old = "  -movflags  <flags>\n     frag_keyframe E.... Fragment at video keyframes\n";
  const char* sn_new = "speechnorm AVOptions:\n   rms               <double>     ..F.A....T. set the RMS value\n";
  // The old text contains "rms" inside a description, so a plain search for the word would report
  // the option. It has to be found as an option's name.
  const char* sn_old = "speechnorm AVOptions:\n   raise  <double> ... set the expansion raising amount (rms)\n";
  EXPECT_TRUE(features_from_help(mp4_new, sn_new).hybrid_fragmented);
  EXPECT_TRUE(features_from_help(mp4_new, sn_new).speechnorm_rms);
  EXPECT_FALSE(features_from_help(mp4_old, sn_old).hybrid_fragmented);
  EXPECT_FALSE(features_from_help(mp4_old, sn_old).speechnorm_rms) << "a mention in a description is no option";
}

TEST(FileUrl, AbsoluteWithProtocol) {
  EXPECT_EQ(file_url("/a/b.mp4"), "file:/a/b.mp4");
  // A name that looks like a network address is still treated as a relative path: it is placed
  // under an absolute directory and given file:, so ffmpeg opens a file and no connection.
  const std::string rel = file_url("tcp://host:1/x.mp4");
  EXPECT_TRUE(rel.starts_with("file:/")) << rel;
  EXPECT_TRUE(rel.ends_with("/tcp://host:1/x.mp4")) << rel;
}

}  // namespace
}  // namespace varo::media::encode::ffmpeg_file
