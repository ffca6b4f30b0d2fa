#!/usr/bin/env bash
# The crosshair overlay as a player meets it, on a private 1920x1080 display with openbox: the
# overlay over a moving test window with and without a compositing manager (xcompmgr), clicks going
# through it, the two hotkeys, a hotkey another program holds, a game window in front, a monitor
# mode change, damaged files, a kill in the middle of saving, saves racing hotkey presses, and an
# imported picture and share code drawn over the game.
#   crosshair.sh <folder of varo-vodorez> <artifacts folder>
source "$(dirname "$0")/app_lib.sh"
app_script_start "$0" "$@"
BIN=$1
ART=${2:-$T}
mkdir -p "$ART"
app_env
start_display || { echo "no display"; exit 1; }

DIR=$APPDATA/com.varotoolkit.desktop
CFG=$DIR/crosshair.json
mkdir -p "$DIR"
TITLE="Varo Vodorez 准星"
COMP= GRAB= GAME= OTHER= BACKDROP=

invoke() {  # invoke <command> [args json] -> the answer's value (or the error object)
  local r a=${2:-}
  [ -n "$a" ] || a='{}'
  r=$(hook "$(jq -nc --arg c "$1" --argjson a "$a" '{op:"invoke",cmd:$c,args:$a}')")
  if [ "$(jq -r .ok <<<"$r")" = true ]; then jq -c .value <<<"$r"; else jq -c '{error:.error}' <<<"$r"; fi
}
overlay_id() { timeout 5 xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null | head -1; }
wait_overlay() {  # wait_overlay <present|absent> <seconds>
  local end=$(($(mono_s) + $2))
  while [ "$(mono_s)" -lt "$end" ]; do
    local id; id=$(overlay_id)
    if [ "$1" = present ] && [ -n "$id" ]; then return 0; fi
    if [ "$1" = absent ] && [ -z "$id" ]; then return 0; fi
    sleep 0.2
  done
  return 1
}
wait_file() {  # wait_file <jq test on crosshair.json> <seconds>
  local end=$(($(mono_s) + $2))
  while [ "$(mono_s)" -lt "$end" ]; do
    [ "$(jq -r "$1" "$CFG" 2>/dev/null)" = true ] && return 0
    sleep 0.2
  done
  return 1
}
pixel() {  # pixel <png> <x> <y> -> "r,g,b"
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}
shot() { import -window root "$1" 2>/dev/null; }
# Waits until the screen's centre shows the crosshair's green (the first preset's colour).
wait_green() { wait_pixel 960 540 "7,242,86" "$1"; }
# What a pixel wait saw last, for the log and the artifacts: the pixel, the overlay's shape, the
# screen.
pixel_miss() {  # pixel_miss <x> <y>
  local id; id=$(overlay_id)
  echo "  last read at ($1,$2): $(pixel "$T/probe.png" "$1" "$2" 2>/dev/null); overlay ${id:-absent}"
  [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -E 'Absolute|Width|Height' | tr -s ' ' | paste -sd' ' | sed 's/^/  geometry:/'
  [ -n "$id" ] && python3 - "$id" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6"); xe = ctypes.CDLL("libXext.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
class R(ctypes.Structure): _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("w", ctypes.c_ushort), ("h", ctypes.c_ushort)]
xe.XShapeGetRectangles.restype = ctypes.POINTER(R)
xe.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_uint)]
d = x.XOpenDisplay(None)
w = int(sys.argv[1])
chain = [w]
while True:
    root, parent, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
    x.XQueryTree(d, chain[-1], ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n))
    if parent.value in (0, root.value): break
    chain.append(parent.value)
for win in chain:
    for kind, name in ((0, "bounding"), (2, "input")):
        n, order = ctypes.c_int(), ctypes.c_int()
        r = xe.XShapeGetRectangles(d, win, kind, ctypes.byref(n), ctypes.byref(order))
        rs = [(r[i].x, r[i].y, r[i].w, r[i].h) for i in range(n.value)]
        box = (min(a for a, _, _, _ in rs), min(b for _, b, _, _ in rs), max(a + c for a, _, c, _ in rs), max(b + e for _, b, _, e in rs)) if rs else None
        print(f"  window {win:#x} {name}: {len(rs)} rects, box {box}, first {rs[:4]}")
PY
  cp "$T/probe.png" "$ART/miss-$1-$2-$(mono_s).png" 2>/dev/null
  return 1
}
wait_pixel() {  # wait_pixel <x> <y> <r,g,b> <seconds>
  local end=$(($(mono_s) + $4))
  while [ "$(mono_s)" -lt "$end" ]; do
    shot "$T/probe.png" && [ "$(pixel "$T/probe.png" "$1" "$2")" = "$3" ] && return 0
    sleep 0.3
  done
  pixel_miss "$1" "$2"
}
stop_app() {
  [ -n "$APID" ] || return 0
  kill "$APID" 2>/dev/null; wait_exit 15
  [ "$CODE" = 124 ] && { kill -9 "$APID" 2>/dev/null; wait "$APID" 2>/dev/null; APID=; }
}
# A client that holds Alt+C on the root window until it is ended (Xlib through ctypes).
grab_alt_c() {
  python3 - <<'PY' &
import ctypes, signal, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(d)
kc = x.XKeysymToKeycode(d, 0x63)  # 'c'
for extra in (0, 0x2, 0x10, 0x12):  # Lock and Num Lock variants too
    x.XGrabKey(d, kc, 0x8 | extra, root, 1, 1, 1)
x.XSync(d, 0)
print("grabbed", flush=True)
signal.signal(signal.SIGTERM, lambda *a: exit(0))
while True:
    time.sleep(1)
PY
  GRAB=$!
}


# ---- Every change leaves only the new drawing on the screen --------------------------------------
# A plain backdrop under the middle of the screen: there, every pixel but the crosshair's must show
# it, so a drawing left from before shows as pixels that differ from it outside the new crosshair.
BX=760 BY=340 BW=400 BH=400
start_backdrop() {
  ffplay -loglevel quiet -an -window_title backdrop -left 560 -top 200 -f lavfi -i color=c=0x336699:size=800x680:rate=5 \
    >/dev/null 2>&1 & BACKDROP=$!
  local id; id=$(wait_for_window '^backdrop$' 20) && xdotool windowraise "$id" 2>/dev/null
}
stop_backdrop() {
  [ -n "$BACKDROP" ] || return 0
  kill "$BACKDROP" 2>/dev/null
  for _ in $(seq 30); do kill -0 "$BACKDROP" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$BACKDROP" 2>/dev/null; wait "$BACKDROP" 2>/dev/null; BACKDROP=
}
# glyph <preset id> -> "<reach> <dx dy colour of one of its pixels> <dx dy of a spot inside its reach it leaves clear>"
glyph() {
  case $1 in
    builtin-cross-small) echo "3 0 0 7,242,86 3 3" ;;
    builtin-cross-medium) echo "23 12 0 255,255,255 0 0" ;;
    builtin-cross-dot) echo "14 0 0 255,255,255 8 8" ;;
    builtin-t-shape) echo "14 7 0 255,255,255 0 -7" ;;
    builtin-dot-small) echo "4 0 0 255,255,255 1 4" ;;
    builtin-dot-medium) echo "5 1 0 255,255,255 4 4" ;;
    builtin-green-cs) echo "10 5 0 0,255,0 0 0" ;;
  esac
}
# One look at the screen: prints what differs from the backdrop outside the crosshair drawn at
# (960+ox, 540+oy), and whether its own pixel and its clear spot are as they should be.
look() {  # look <preset id> <ox> <oy> -> "<stray pixels> <own pixel> <clear spot>"
  local reach dx dy colour qx qy cx=$((960 + $2)) cy=$((540 + $3))
  read -r reach dx dy colour qx qy < <(glyph "$1")
  shot "$T/look.png" || { echo "no-shot"; return; }
  local bg; bg=$(pixel "$T/look.png" $((BX + 2)) $((BY + 2)))
  local x0=$((cx - reach - BX - 1)) y0=$((cy - reach - BY - 1)) x1=$((cx + reach - BX + 1)) y1=$((cy + reach - BY + 1))
  local stray
  stray=$(convert "$T/look.png" -crop "${BW}x${BH}+${BX}+${BY}" +repage -fill "rgb($bg)" -draw "rectangle $x0,$y0 $x1,$y1" \
    \( +clone -fill "rgb($bg)" -colorize 100 \) -compose difference -composite -colorspace gray -threshold 0 \
    -format '%[fx:round(mean*w*h)]' info: 2>/dev/null)
  local own clear
  own=$(pixel "$T/look.png" $((cx + dx)) $((cy + dy)))
  clear=$(pixel "$T/look.png" $((cx + qx)) $((cy + qy)))
  echo "${stray:-?} $([ "$own" = "$colour" ] && echo drawn || echo "missing($own)") $([ "$clear" = "$bg" ] && echo clear || echo "covered($clear)")"
}
# Waits (bounded) until the screen shows the crosshair there and nothing else; prints the last look.
settled() {  # settled <preset id> <ox> <oy>
  local end=$(($(mono_s) + 10)) got
  while :; do
    got=$(look "$@")
    [ "$got" = "0 drawn clear" ] && { echo "$got"; return 0; }
    [ "$(mono_s)" -ge "$end" ] && { echo "$got"; return 1; }
    sleep 0.3
  done
}
settles() {  # settles <what> <preset id> <ox> <oy>: one check
  local got; got=$(settled "$2" "$3" "$4")
  check "$1: only the new drawing shows ($got)" test "$got" = "0 drawn clear"
}
save_offset() {  # save_offset <preset id> <ox> <oy>
  local cfg
  cfg=$(invoke crosshair_get_config | jq -c --arg p "$1" --argjson x "$2" --argjson y "$3" \
    '.enabled = true | .perGame = {} | .activePresetId = $p | .offsetX = $x | .offsetY = $y')
  invoke crosshair_save_config "$(jq -nc --argjson c "$cfg" '{config:$c}')" >/dev/null
}
# Eight moves of the small cross (most of them to the right), then six presses of Alt+C.
changes() {  # changes <label>
  local ox=0 oy=0 step id next
  save_offset builtin-cross-small 0 0
  settles "$1, small cross at the centre" builtin-cross-small 0 0
  for step in "10 0" "30 0" "60 0" "60 20" "20 20" "20 -10" "-30 -10" "70 -10"; do
    read -r ox oy <<<"$step"
    save_offset builtin-cross-small "$ox" "$oy"
    settles "$1, moved to ($ox,$oy)" builtin-cross-small "$ox" "$oy"
  done
  id=builtin-cross-small
  for next in builtin-cross-medium builtin-cross-dot builtin-t-shape builtin-dot-small builtin-dot-medium builtin-green-cs; do
    xdotool key alt+c
    wait_file ".activePresetId == \"$next\"" 10 || { check "$1, Alt+C from $id selects $next" false; return; }
    settles "$1, Alt+C from $id to $next" "$next" "$ox" "$oy"
    id=$next
  done
}

# ---- 1. With a compositing manager: the overlay over a moving window -------------------------
xcompmgr >/dev/null 2>&1 & COMP=$!
# On a busy machine the compositor can take a while to take the screen; the overlay made before
# then is the one without a compositor.
check "the compositing manager runs" wait_compositor 30
ffplay -loglevel quiet -an -window_title game-window -left 0 -top 0 -f lavfi -i testsrc2=size=1280x720:rate=30 \
  >/dev/null 2>&1 & OTHER=$!
wait_for_window game-window 20 >/dev/null
echo '{"enabled":true}' >"$CFG"
start_app
check "the overlay window appears" wait_overlay present 30
OID=$(overlay_id)
geo=$(xwininfo -id "$OID")
check "it covers the whole 1920x1080 monitor" bash -c "grep -q 'Width: 1920' <<<'$geo' && grep -q 'Height: 1080' <<<'$geo' && grep -q 'Absolute upper-left X:  0' <<<'$geo'"
state=$(xprop -id "$OID" _NET_WM_STATE)
check "it stays above and out of the task bar" bash -c "grep -q _NET_WM_STATE_ABOVE <<<'$state' && grep -q _NET_WM_STATE_SKIP_TASKBAR <<<'$state'"
check "the crosshair's green is at the centre" wait_green 20
shot "$ART/crosshair-composited.png"
p=$(pixel "$ART/crosshair-composited.png" 100 100)
check "the test pattern shows at (100,100) ($p)" test "$p" != "0,0,0"
check "the file was rewritten with every key" wait_file 'has("ignoreForeground") and has("perGame") and (.presets|length)==8' 10
xdotool mousemove 300 300 click 1
sleep 0.5
check "a click at (300,300) reaches the window below" bash -c "[ \"\$(xdotool getactivewindow getwindowname)\" = game-window ]"
check "crosshair_status: running, monitor named, no hotkey error" \
  bash -c "[ '$(invoke crosshair_status)' = '{\"running\":true,\"monitor\":\"screen\",\"hotkeyError\":null}' ]"

# ---- 2. Hotkeys ---------------------------------------------------------------------------------
xdotool key alt+x
check "Alt+X switches the crosshair off" wait_file '.enabled == false' 10
check "…and the overlay window goes" wait_overlay absent 10
xdotool key alt+x
check "Alt+X again switches it on" wait_file '.enabled == true' 10
check "…and the overlay window is back" wait_overlay present 15
xdotool key alt+c
check "Alt+C selects the next preset" wait_file '.activePresetId == "builtin-cross-medium"' 10
invoke crosshair_set_enabled '{"enabled":true}' >/dev/null
xdotool key alt+c
check "Alt+C once more" wait_file '.activePresetId == "builtin-cross-dot"' 10
start_backdrop
changes "with a compositor"
stop_backdrop

# ---- 3. Without a compositing manager: the window is cut to the crosshair ---------------------
stop_app
kill "$COMP" 2>/dev/null; wait "$COMP" 2>/dev/null; COMP=
echo '{"enabled":true}' >"$CFG"
grab_alt_c
for _ in $(seq 50); do kill -0 "$GRAB" 2>/dev/null || break; sleep 0.1; done
start_app
check "the overlay appears without a compositor" wait_overlay present 30
check "the crosshair's green is at the centre" wait_green 20
shot "$ART/crosshair-shaped.png"
p=$(pixel "$ART/crosshair-shaped.png" 100 100)
check "the pattern still shows outside the crosshair ($p)" test "$p" != "0,0,0"
check "one info line tells of the missing compositor" bash -c "[ \$(grep -c '未检测到合成管理器' '$LOG') = 1 ]"
err=$(invoke crosshair_status | jq -r .hotkeyError)
check "a hotkey another program holds is reported ($err)" test "$err" = "热键注册失败：Alt+C（可能被其它程序占用）"
kill "$GRAB" 2>/dev/null; wait "$GRAB" 2>/dev/null; GRAB=
# Each save registers the hotkeys anew: with the other program gone, Alt+C is the crosshair's again.
start_backdrop
save_offset builtin-cross-small 0 0
hk_free() { local end=$(($(mono_s) + 10)); while [ "$(mono_s)" -lt "$end" ]; do
  [ "$(invoke crosshair_status | jq -r .hotkeyError)" = null ] && return 0; sleep 0.2; done; return 1; }
check "Alt+C is registered once the other program let it go" hk_free
changes "without a compositor"
stop_backdrop

# ---- 4. A game window in front ------------------------------------------------------------------
stop_app
cp "$(command -v ffplay)" "$T/r5varo.exe"
"$T/r5varo.exe" -loglevel quiet -an -window_title the-game -left 200 -top 200 -f lavfi -i testsrc2=size=640x360:rate=30 \
  >/dev/null 2>&1 & GAME=$!
GWIN=$(wait_for_window the-game 20)
echo '{"enabled":false,"perGame":{"r5varo.exe":{"gameOnly":true}}}' >"$CFG"
start_app
# The program shows and focuses its main window at start; the game comes to the front after that.
wait_for_window '^Varo Vodorez$' 30 >/dev/null
sleep 1
xdotool windowactivate "$GWIN" 2>/dev/null
check "the overlay shows while the game is in front" wait_overlay present 30
fg=$(invoke crosshair_foreground_app)
check "the watcher names the game ($fg)" test "$fg" = '{"exe":"r5varo.exe","rawExe":"r5varo.exe","resolution":"1920x1080"}'
hook '{"op":"events"}' | jq -c '.value[] | select(.event=="crosshair-foreground") | .payload' >"$T/fg-events.txt"
procs=$(invoke crosshair_list_processes)
check "the game's titled window puts it among the applications" jq -e '.apps | index("r5varo.exe") != null' <<<"$procs"
check "…and the lists hold only .exe names, sorted" jq -e '[.apps, .background] | all(.[]; (. == unique) and all(.[]; endswith(".exe")))' <<<"$procs"
check "crosshair-foreground told the main window" grep -q '"exe":"r5varo.exe","rawExe":"r5varo.exe","resolution":"1920x1080"' "$T/fg-events.txt"
xdotool windowactivate "$(timeout 5 xdotool search --name game-window | head -1)" 2>/dev/null
check "the overlay hides while another program is in front" wait_overlay absent 10
xdotool windowactivate "$GWIN" 2>/dev/null
check "…and shows again with the game" wait_overlay present 10
xrandr --newmode 1280x720_e2e 74.5 1280 1344 1472 1664 720 723 728 748 >/dev/null 2>&1
xrandr --addmode screen 1280x720_e2e >/dev/null 2>&1
xrandr --output screen --mode 1280x720_e2e >/dev/null 2>&1
refit() { xwininfo -id "$(overlay_id)" 2>/dev/null | grep -q 'Width: 1280'; }
wait_refit() { local end=$(($(mono_s) + 10)); while [ "$(mono_s)" -lt "$end" ]; do refit && return 0; sleep 0.2; done; return 1; }
check "a mode change to 1280x720 refits the overlay" wait_refit
res=$(invoke crosshair_foreground_app | jq -r .resolution)
check "…and the resolution follows ($res)" test "$res" = 1280x720
xrandr --output screen --mode 1920x1080 >/dev/null 2>&1

# ---- 5. Damaged files ---------------------------------------------------------------------------
for bad in '{}x' $'\xEF\xBB\xBF{}'; do
  stop_app
  rm -f "$DIR"/crosshair.json.corrupt-*
  printf '%s' "$bad" >"$CFG"
  start_app
  aside() { local end=$(($(mono_s) + 10)); while [ "$(mono_s)" -lt "$end" ]; do
    ls "$DIR"/crosshair.json.corrupt-[0-9]* >/dev/null 2>&1 && return 0; sleep 0.2; done; return 1; }
  check "a damaged file is set aside" aside
  check "…and the defaults are written" wait_file '.enabled == false and (.presets|length) == 8' 10
done

# ---- 6. Killed while saving, saves racing hotkeys -------------------------------------------------
(for i in $(seq 200); do invoke crosshair_set_enabled "{\"enabled\":$([ $((i % 2)) = 0 ] && echo true || echo false)}" >/dev/null; done) &
SAVER=$!
sleep 2
kill -9 "$APID"; wait "$APID" 2>/dev/null; APID=
wait_job "$SAVER" 30
check "after kill -9 while saving the file parses" jq -e '.presets|length == 8' "$CFG"
start_app
sleep 2
pids=()
for i in $(seq 50); do
  invoke crosshair_set_enabled "{\"enabled\":$([ $((i % 3)) = 0 ] && echo true || echo false)}" >/dev/null & pids+=($!)
  [ $((i % 10)) = 0 ] && xdotool key alt+c alt+x
done
for p in "${pids[@]}"; do wait_job "$p" 60; done
sleep 2
got=$(invoke crosshair_get_config | jq -S .)
check "after 50 parallel saves and hotkeys the file equals the configuration in force" \
  bash -c "[ \"\$(jq -S . '$CFG')\" = '$got' ]"

# ---- 7. An imported picture and an imported share code over the game ----------------------------
convert -size 21x21 xc:'#ff00ff' "$T/pink.PNG"
stored=$(invoke crosshair_import_image "$(jq -nc --arg p "$T/pink.PNG" '{path:$p}')")
check "the picture is stored under its digest ($stored)" bash -c "jq -e 'test(\"/crosshair/[0-9a-f]{10}[.]png$\")' <<<'$stored'"
cfg=$(invoke crosshair_get_config | jq -c --argjson img "$stored" '.enabled = true | .perGame = {} | .activePresetId = "user-pic"
  | .presets += [{id:"user-pic",name:"图片准星 1",kind:"image",shape:{arms:null,dot:null,outline:null,tShapeTop:false},image:$img,imageScale:1}]')
saved=$(invoke crosshair_save_config "$(jq -nc --argjson c "$cfg" '{config:$c}')" | jq -r .activePresetId)
check "the image preset is saved and active ($saved)" test "$saved" = user-pic
check "the overlay shows the picture through the asset scheme" wait_pixel 960 540 "255,0,255" 20
shot "$ART/crosshair-image.png"
imported=$(invoke crosshair_import_code '{"code":"vrx2-aibbiaaebdeab7yaf4"}' | jq -r '.presets[-1].name')
check "a share code becomes the active preset ($imported)" test "$imported" = 导入准星
check "…and its green upper arm is drawn above the centre" wait_pixel 960 530 "0,255,0" 20
shot "$ART/crosshair-code.png"

stop_app
[ -n "$GAME" ] && kill "$GAME" 2>/dev/null
[ -n "$OTHER" ] && kill "$OTHER" 2>/dev/null
finish
