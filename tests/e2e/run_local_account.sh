#!/usr/bin/env bash
# A new player's first start: the run script on a machine where the maker's account service
# cannot be reached (a network namespace with loopback alone), nobody signed in. The script starts
# the local account service and prints the registration code; the player registers with it in the
# gate, signs in and reaches the toolbox (screenshot). Ctrl-C then ends the app, the service and
# everything else the script started; the service's file holds the account but not the password.
set -u
BIN=${1:?bin dir}
SRC=${2:?source dir}
ART=${3:?artifacts dir}
if [ -z "${VARO_E2E_NETNS:-}" ]; then
  exec unshare -n env VARO_E2E_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
T=$(mktemp -d)
source "$(dirname "$0")/app_lib.sh"
RPID=
trap run_script_cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS VARO_ACCOUNT_BASE VARO_ACCOUNT_CA_FILE
export TMPDIR=$T
mkdir -p "$T/build" "$ART" && ln -s "$BIN" "$T/build/bin"
app_env
# Nobody has signed in on this machine.
rm -f "$LOCALAPPDATA/com.varotoolkit.desktop/account.json"
unset VARO_TEST_RESOLVE

OUT=$T/run.txt
VARO_BUILD_DIR=$T/build setsid bash "$SRC/scripts/run-app" >"$OUT" 2>&1 </dev/null &
RPID=$!
for _ in $(seq 600); do grep -q '^Ctrl-C quits.' "$OUT" && break; kill -0 $RPID 2>/dev/null || break; sleep 0.1; done
check "the app is up" grep -q '^Ctrl-C quits.' "$OUT"
check "the script says it started the local account service" grep -q '已在本机启动本地帐号服务：https://127.0.0.1:' "$OUT"
CODE=$(sed -n 's/^注册验证码：\([0-9]\{6\}\).*/\1/p' "$OUT" | head -1)
check "the script prints the registration code ($CODE)" test -n "$CODE"
SERVICE_PID=$(pgrep -f "$T/build/bin/varo-account-service" | head -1)
check "the service runs" test -n "$SERVICE_PID"
for _ in $(seq 100); do [ -S "$VARO_TEST_HOOK_SOCKET" ] && break; sleep 0.1; done
check "the gate is shown" wait_js "document.querySelector('[data-auth-panel]')" 30

# Types into a field the way an input event reaches Vue.
fill() { js "const e = document.querySelector('$1'); e.value = '$2'; e.dispatchEvent(new Event('input', { bubbles: true })); return true" >/dev/null; }
click() { js "document.querySelector('$1').click(); return true" >/dev/null; }
message_has() { wait_js "(document.querySelector('[data-auth-message]')?.textContent || '').includes('$1')" "$2"; }

click '[data-mode-register]'
wait_js "document.querySelector('[data-send-code]')" 10
fill '[data-email]' 'new.player@example.com'
wait_js "!document.querySelector('[data-send-code]').disabled" 10
click '[data-send-code]'
check "the code request is accepted" message_has '验证码已印在启动该服务的终端里' 30
# The service sends no mail: the page says where the code is, and the service's own period.
SAID=$(js "return document.querySelector('[data-auth-message]').textContent.trim()")
check "the page points to the terminal, not the mail ($SAID)" \
  test "$SAID" = '"本地账号服务不发邮件：验证码已印在启动该服务的终端里（运行 scripts/run 的那个窗口），15 分钟内有效。"'
check "the note names the same period" \
  test "$(js "return document.querySelector('[data-auth-note]').textContent.trim()")" = '"密码须为 8–128 位；验证码 15 分钟内有效。"'
check "and the code is printed there" grep -qF "注册验证码（new.player@example.com）：$CODE" "$OUT"
fill '[data-code]' "$CODE"
fill '[data-password]' 'first start 2026'
wait_js "!document.querySelector('[data-submit]').disabled" 10
click '[data-submit]'
check "registration with the printed code succeeds" message_has '注册成功' 30
fill '[data-password]' 'first start 2026'
wait_js "!document.querySelector('[data-submit]').disabled" 10
click '[data-submit]'
check "signing in offers the toolbox" wait_js "document.querySelector('[data-enter-toolbox]')" 30
wait_js "!document.querySelector('[data-enter-toolbox]').disabled" 30
click '[data-enter-toolbox]'
check "the toolbox is open (no gate, the sidebar shown)" \
  wait_js "!document.querySelector('[data-auth-gate]') && document.querySelector('.sidebar [data-nav]')" 30
check "the account is signed in and confirmed by the service" \
  test "$(js "return document.querySelector('[data-account-entry]')?.getAttribute('title') || ''")" = '"已登录：new.player@example.com（点击管理）"'
sleep 1
SHOT_DISPLAY=$(sed -n 's/^varo-vodorez runs on the private display \(:[0-9]*\) .*/\1/p' "$OUT" | head -1)
DISPLAY=$SHOT_DISPLAY import -window root "$ART/run-local-account-toolbox.png" 2>/dev/null
check "screenshot of the toolbox: $ART/run-local-account-toolbox.png" test -s "$ART/run-local-account-toolbox.png"

ACCOUNTS=$T/build/local-account/accounts.json
check "the service keeps the account in the run's build folder" grep -q 'new.player@example.com' "$ACCOUNTS"
check "its file holds no password" bash -c "! grep -q 'first start 2026' '$ACCOUNTS'"
check "its file is private (0600)" test "$(stat -c %a "$ACCOUNTS")" = 600

HELPERS=$(pgrep -P "$RPID" | tr '\n' ' ')
kill -INT -- "-$RPID"
code=124
for _ in $(seq 300); do kill -0 $RPID 2>/dev/null || break; sleep 0.1; done
if ! kill -0 $RPID 2>/dev/null; then wait $RPID; code=$?; RPID=; fi
check "the script exits 0 after Ctrl-C (got $code)" test "$code" = 0
left=
for p in $HELPERS $SERVICE_PID; do kill -0 "$p" 2>/dev/null && left="$left $p"; done
check "the service, display, bus and window manager are gone (left:$left)" test -z "$left"
[ "$failed" = 0 ] || cat "$OUT"
finish
