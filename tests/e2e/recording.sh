#!/usr/bin/env bash
# A recording as a new user makes one through varo-invoke: a private display with a moving test
# window, a private sound server with game sound and a microphone, recorder_start on the display,
# five seconds, recorder_stop, then "recorder:finalized" and the file ffprobe reads back; a second
# start while the first runs is refused without touching the settings.
set -u
BIN=$(cd "${1:?bin dir}" && pwd)
T=$(mktemp -d)
. "$(dirname "$0")/app_lib.sh"
F1= PPID_PULSE= TONE=
cleanup() {
  for p in $F1 $TONE $PPID_PULSE; do kill "$p" 2>/dev/null; done
  app_cleanup
  rm -rf "$T"
}
trap cleanup EXIT
app_env
mkdir -p "$HOME" "$APPDATA/com.varotoolkit.desktop"
CFG=$APPDATA/com.varotoolkit.desktop
export VARO_SHARE_CAPTURE_EXE=$BIN/lumo-capture VARO_SHARE_FFMPEG_EXE=$(command -v ffmpeg)
unset PULSE_SERVER
start_display
ffplay -hide_banner -loglevel quiet -window_title "Game" -f lavfi -i testsrc2=size=640x360:rate=30 >/dev/null 2>&1 & F1=$!
pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=game" \
  --load="module-sine-source source_name=mic frequency=440" >"$T/pulse.txt" 2>&1 & PPID_PULSE=$!
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink game
pactl set-default-source mic
# The game's tone plays as a game plays it, asking the output for a short latency. A player that
# asks for none (the sound server's own sine) leaves the null output rendering two seconds ahead,
# and no capture that connects later gets any of those two seconds: parec itself gets its first
# sound 1.2 s after it connects.
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i sine=frequency=880:sample_rate=16000:duration=240 \
  -ac 1 -y "$T/tone.wav"
paplay --latency-msec=40 -d game "$T/tone.wav" & TONE=$!
sleep 1
# Even so the tone leaves the output only about two seconds after the player connects: the null
# output renders two seconds of silence ahead when it starts (and again when the player's rate
# makes it start over), before the player's latency reaches it, and takes back only 10 ms of them.
# Until then no capture of its monitor gets anything at all, lumo-capture and parec alike, and a
# press a second after the player started found the game's first 0.5 s silent in the file. The
# press waits until the monitor really carries the tone, so the file's start judges the recorder.
tone_heard() {
  timeout 10 parec --latency-msec=10 -d game.monitor --raw --format=s16le --rate=48000 --channels=2 2>/dev/null |
    od -An -v -tx1 | grep -qm1 '[1-9a-f]'
}
check "the game's tone reaches the output before the press" tone_heard

REC=$T/videos
SETTINGS="{\"source\":{\"kind\":\"display\",\"index\":0,\"label\":\"screen\"},\"width\":1280,\"height\":720,\"fps\":30,\
\"sizeAuto\":false,\"bitrateMbps\":8,\"container\":\"split\",\"codec\":\"h264\",\"allowSoftwareCodec\":true,\"saveDir\":\"$REC\"}"
OTHER=${SETTINGS/\"fps\":30/\"fps\":24}
cat >"$T/rec.script" <<SCRIPT
recorder_start {"settings":$SETTINGS}
sleep 1
recorder_start {"settings":$OTHER}
sleep 4
recorder_status
recorder_stop
wait-event recorder:finalized 90
SCRIPT
"$BIN/varo-invoke" --events --script "$T/rec.script" >"$T/rec.out" 2>"$T/stderr.txt"
FIN=$(grep '^event recorder:finalized ' "$T/rec.out" | head -1 | cut -d' ' -f3-)
check "started" grep -q '^ok recorder_start .*"phase":"recording"' "$T/rec.out"
check "second start refused" grep -q '^err recorder_start "已有录制进行中，请先停止"' "$T/rec.out"
check "settings of the refused start not saved" grep -q '"fps": 30,' "$CFG/recorder.json"
check "finalized idle" test "$(jq -r .phase <<<"$FIN")" = idle
OUT=$(jq -r .outputPath <<<"$FIN")
check "output file" test -s "$OUT"
check "no fragments left" bash -c "! ls '$REC' | grep -q 'frag.mp4'"
check "no ffmpeg left" bash -c "! pgrep -a ffmpeg | grep -qF -- '$REC'"
V=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=codec_name,avg_frame_rate,nb_read_packets,duration -of json "$OUT")
check "h264" test "$(jq -r '.streams[0].codec_name' <<<"$V")" = h264
check "30 fps" test "$(jq -r '.streams[0].avg_frame_rate' <<<"$V")" = 30/1
FRAMES=$(jq -r '.streams[0].nb_read_packets' <<<"$V")
# A constant 30 frames per second of the file, without gaps.
VD=$(jq -r '.streams[0].duration' <<<"$V")
DUE=$(jq -n --argjson d "$VD" '$d * 30 | round')
check "frames $FRAMES for $VD s" test "$FRAMES" -ge $((DUE - 1)) -a "$FRAMES" -le $((DUE + 1))
INVLOG=${LOG%/*}/varo-invoke.log
check "at least 4.5 s of picture" jq -n --argjson d "$VD" -e '$d >= 4.5'
check "about five seconds recorded" jq -n --argjson s "$(jq .elapsedSecs <<<"$FIN")" -e '$s >= 4.5 and $s <= 5.5'
A=$(ffprobe -v error -select_streams a -show_entries stream=codec_name,duration:stream_tags=title:stream_disposition=default -of json "$OUT")
check "three AAC tracks" test "$(jq '[.streams[] | select(.codec_name == "aac")] | length' <<<"$A")" = 3
check "first track default" test "$(jq '.streams[0].disposition.default' <<<"$A")" = 1
GAP=$(jq -n --argjson v "$(jq -r '.streams[0].duration' <<<"$V")" --argjson a "$(jq -r '.streams[0].duration' <<<"$A")" '($v - $a) | fabs')
# The sound runs from the first picture's capture, held to the recorder's own tolerance.
check "video and audio within 0.3 s ($GAP)" jq -n --argjson g "$GAP" -e '$g <= 0.3'
# The game sink plays its tone from before the start: the game track sounds from the file's first
# picture on, after the pipe's 60 ms of silence and the moment its helper, started as the capture
# opens, takes to reach the sound server. The recording says where its sound begins; the file
# must hold that. The picture is never held for it: what the helper takes to start is silence at
# the track's start. Quiet and under the standard load that is 0.08 s; beside the whole end-to-end
# suite on the same cores it has reached 0.32 s, the scheduler's wait for a new process and the
# sound server's first block, so the line is held to half a second here: a sound helper started
# behind the encoders, or a track that waits for its pipe, fails. The in-process recording test
# holds the sound's start to 0.3 s.
# Where its helper had not reached the sound server when the track's pipe opened, the recording
# says only how long the start is silent ("开头 N ms 内没有声音"); then the file's own measure
# holds the half second, and the line must not claim more silence than the file has.
SAID=$(grep -ao '游戏声音轨的声音从文件的第 [0-9]* ms 起' "$INVLOG" | head -1 | grep -o '[0-9][0-9]*')
QUIET_SAID=$(grep -ao '游戏声音轨开头 [0-9]* ms 内没有声音' "$INVLOG" | head -1 | grep -o '[0-9][0-9]*')
if [ -z "$SAID" ] && [ -n "$QUIET_SAID" ]; then
  check "the recording says its game sound is silent no longer than 0.5 s (${QUIET_SAID} ms)" test "$QUIET_SAID" -le 500
else
  check "the recording says its game sound begins within 0.5 s (${SAID:-none} ms)" test "${SAID:-9999}" -le 500
fi
FIRST_PIC=$(ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -read_intervals '%+#1' -of default=nw=1:nk=1 "$OUT" | head -1)
GAME_FROM=$(ffprobe -v error -select_streams a:1 -show_entries stream=start_time -of default=nw=1:nk=1 "$OUT")
# The end of a silence that begins the track (99: silent to its end; none: sound from the start).
QUIET=$(ffmpeg -hide_banner -nostdin -nostats -i "$OUT" -map 0:a:1 -af silencedetect=n=-40dB:d=0.01 -f null - 2>&1 |
  grep -oE 'silence_(start|end): -?[0-9.]+' |
  awk '{ v = $2 + 0 } /start/ { s = v; open = 1 } /end/ { if (open && s <= 0.05) { print v; found = 1; exit } open = 0 }
    END { if (!found && open && s <= 0.05) print 99 }')
SOUND_AT=$(jq -n --argjson a "${GAME_FROM:-9}" --argjson q "${QUIET:-0}" '[$a, $q] | max')
# Within a block of what it said (the file's own measure reads the first loud sample of a block,
# so it may lie up to that much after the bound the recording's own word is held to above).
if [ -z "$SAID" ] && [ -n "$QUIET_SAID" ]; then
  check "game sound within 0.5 s of the first picture (sound at $SOUND_AT s, picture at $FIRST_PIC s, silent ${QUIET_SAID} ms said)" \
    jq -n --argjson s "$SOUND_AT" --argjson p "${FIRST_PIC:-9}" --argjson quiet "$QUIET_SAID" \
    -e '($s - $p) <= 0.5 + 0.04 and ($s - $p) >= $quiet / 1000 - 0.04'
else
  check "game sound from the first picture (sound at $SOUND_AT s, picture at $FIRST_PIC s, said ${SAID:-none} ms)" \
    jq -n --argjson s "$SOUND_AT" --argjson p "${FIRST_PIC:-9}" --argjson said "${SAID:-9999}" \
    -e '(($s - $p) - $said / 1000 | fabs) <= 0.04'
fi
K=$(ffprobe -v error -select_streams v:0 -show_entries packet=dts,flags -of csv=p=0 "$OUT")
KEYS_DUE=$(for k in 1 61 121; do [ "$k" -le "$FRAMES" ] && printf '%s ' "$k"; done)
check "key frames every 60 ($KEYS_DUE)" test "$(grep -n K <<<"$K" | head -3 | cut -d: -f1 | tr '\n' ' ')" = "$KEYS_DUE"
check "dts strictly increasing" bash -c "awk -F, 'NR>1 && \$1<=p {bad=1} {p=\$1} END {exit bad}' <<<'$K'"

# A video encoder that takes a second to start, as on a loaded machine: the pictures taken
# meanwhile wait for it, and the picture still starts with the sound.
SLOW=$T/slow-ffmpeg
printf '#!/bin/sh\ncase " $* " in *" -f mpegts "*) sleep 1 ;; esac\nexec "%s" "$@"\n' "$(command -v ffmpeg)" >"$SLOW"
chmod +x "$SLOW"
cat >"$T/slow.script" <<SCRIPT
recorder_start {"settings":$SETTINGS}
sleep 4
recorder_stop
wait-event recorder:finalized 90
SCRIPT
VARO_SHARE_FFMPEG_EXE=$SLOW "$BIN/varo-invoke" --events --script "$T/slow.script" >"$T/slow.out" 2>>"$T/stderr.txt"
OUT2=$(grep '^event recorder:finalized ' "$T/slow.out" | head -1 | cut -d' ' -f3- | jq -r .outputPath)
check "slow encoder start: output file" test -s "$OUT2"
VD2=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$OUT2")
AD2=$(ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 "$OUT2")
check "slow encoder start: no picture lost (picture $VD2 s, sound $AD2 s)" \
  jq -n --argjson v "${VD2:-0}" --argjson a "${AD2:-9}" -e '($v - $a) | fabs <= 0.3'
finish
