#!/usr/bin/env bash
# The main window repaints what a tooltip covered: after a view switch, the settings button's
# tooltip (beside the sidebar's foot) is shown and taken away again, and that corner must look on
# screen exactly as it did before.
set -u
BIN=${1:?bin dir}
OUT=${2:?output dir}
source "$(dirname "$0")/app_lib.sh"
app_script_start "$0" "$@"
mkdir -p "$OUT"
app_env
start_display
start_app
WID=$(wait_for_window '^Varo Vodorez$' 20)
check "main window maps" test -n "$WID"
wait_page main
eval "$(xdotool getwindowgeometry --shell "$WID")"
# Where things are, in the page's own coordinates (the page fills the window).
rect() { page_eval main "const r = document.querySelector('$1').getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)].join(' ')" | tr -d '"'; }
read -r sx sy sw sh <<<"$(rect '.sidebar__pinned [data-nav=settings]')"
read -r vx vy vw vh <<<"$(rect '[data-version]')"
check "settings button and version line found" test -n "$sh" -a -n "$vh"
# The sidebar's foot, the settings button and the version line down to the window's edge, and
# beside it the place where the button's tooltip opens (level with it, right of the sidebar).
top=$((sy > 40 ? sy - 40 : 0)) wide=$((sw + 200))
CROP=${wide}x$((HEIGHT - top))+$((X + sx))+$((Y + top))
shot() { timeout 30 import -window root -crop "$CROP" +repage "$T/$1.png"; }
differs() { [ "$(compare -metric AE "$T/$1.png" "$T/$2.png" null: 2>&1)" != 0 ]; }
away() { xdotool mousemove $((X + WIDTH - 40)) $((Y + HEIGHT / 2)); }
# A view switch first (to settings): that is when the covered area used to stay blank.
xdotool mousemove $((X + sx + 30)) $((Y + sy + sh / 2)) click 1
away
sleep 1.5
shot before
xdotool mousemove $((X + sx + 30)) $((Y + sy + sh / 2))
shown=
for _ in $(seq 50); do
  sleep 0.2
  shot during
  differs before during && { shown=1; break; }
done
check "the tooltip shows" test -n "$shown"
sleep 0.5
# Onto the tooltip (which takes it away), then away from the sidebar.
xdotool mousemove $((X + sx + 40)) $((Y + sy + sh / 2 + 30))
sleep 0.5
away
restored=
for _ in $(seq 25); do
  sleep 0.2
  shot after
  differs before after || { restored=1; break; }
done
if [ -z "$restored" ]; then
  cp "$T/before.png" "$OUT/repaint-before.png"
  cp "$T/after.png" "$OUT/repaint-after.png"
  echo "screenshots: $OUT/repaint-before.png $OUT/repaint-after.png"
fi
check "the area the tooltip covered is repainted" test -n "$restored"
finish
