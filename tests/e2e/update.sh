#!/usr/bin/env bash
# Signed updates as a user meets them, in a network namespace of its own (only loopback) with a
# private display and session bus: the build tree is portable; a build installed by
# scripts/install-user into a scratch HOME downloads a package the fake update server offers
# (signed by a minisign key made here), refuses a changed one, installs a good one (the program
# exits and the watchdog brings back the new version) and goes back to the previous version when
# the new one never reports in.
#   update.sh <bin dir> <source dir>
set -u
if [ -z "${VARO_UPDATE_NETNS:-}" ]; then
  exec unshare -n env VARO_UPDATE_NETNS=1 bash "$0" "$@"
fi
if [ -z "${VARO_E2E_IN_BUS:-}" ]; then
  ip link set lo up
  export VARO_E2E_IN_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
BUILD_BIN=${1:?bin dir}
SRC=${2:?source dir}
T=$(mktemp -d)
source "$(dirname "$0")/app_lib.sh"
HOST=updates.varotoolkit.com
# Programs of the install tree that the watchdog started: not children of this script, ended by id.
end_tree_programs() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in "$PREFIX"/*) kill -9 "${p#/proc/}" 2>/dev/null ;; esac
  done
}
cleanup() {
  [ -n "${PREFIX:-}" ] && end_tree_programs
  app_cleanup
  [ -n "${WPID:-}" ] && { kill "$WPID" 2>/dev/null; wait "$WPID" 2>/dev/null; }
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/fixtures/$HOST/pkg"
start_fakeworld "$BUILD_BIN" "$T/fixtures" "$HOST"
[ -n "$FW_HTTPS" ] || { echo "the fake world did not start"; cat "$T/fw.err"; exit 1; }
export VARO_TEST_HOST_MAP="$HOST=127.0.0.1:$FW_HTTPS" VARO_TEST_CA_FILE=$T/ca/ca.pem
app_env
start_display
CACHE=$LOCALAPPDATA/com.varotoolkit.desktop
PENDING=$CACHE/update-pending
fw() { curl -s --max-time 10 "http://127.0.0.1:$FW_HTTP$1"; }
update_requests() { fw /_fw/requests | jq "[.[] | select(.host | startswith(\"$HOST\"))] | length"; }
text_of() { js "return document.querySelector('$1')?.textContent?.trim() ?? null"; }
go_about() { js "document.querySelector('[data-nav=\"about\"]').click(); return true" >/dev/null; }

# 1. The build tree is portable: no update request, "获取新版本", and the log size as a person reads it.
mkdir -p "$CACHE/logs"
head -c 1572864 /dev/zero | tr '\0' 'x' >"$CACHE/logs/varo-vodorez.log"
BIN=$BUILD_BIN
start_app
wait_page main
go_about
wait_js "document.querySelector('[data-about-update]')?.textContent.trim() === '获取新版本'" 20
check "portable build: the About button reads 获取新版本" test "$(text_of '[data-about-update]')" = '"获取新版本"'
check "a 1,572,864-byte log reads 1.5 MB" test "$(text_of '[data-about-log-size]')" = '"1.5 MB"'
check "portable build: is_updater_build is false" test "$(hook '{"op":"invoke","cmd":"is_updater_build","args":{}}' | jq -c .value)" = false
sleep 16
check "portable build: the update server saw no request" test "$(update_requests)" = 0
hook '{"op":"tray-menu","id":"quit"}' >/dev/null
wait_exit 20

# 2. Installed by install-user with the fake server's endpoint and a key made here.
minisign -G -W -p "$T/k.pub" -s "$T/k.sec" >/dev/null
PREFIX=$HOME/.local/lib/varo-vodorez
VARO_BUILD_DIR=$(dirname "$BUILD_BIN") bash "$SRC/scripts/install-user" --prefix "$PREFIX" \
  --endpoint "https://$HOST/update.json" --pubkey "$T/k.pub" >/dev/null
check "install-user: current names 0.3.43" test "$(readlink "$PREFIX/current")" = 0.3.43
check "install-user: the text recognition's module is beside the program" test -s "$PREFIX/current/bin/libvaro-ocr.so"
check "install-user: the vision module is beside the program" test -s "$PREFIX/current/bin/libvaro-vision.so"
offer() {  # offer <announced version> <package file> <signed as>
  cp "$2" "$T/fixtures/$HOST/pkg/p.tar.gz"
  minisign -S -s "$T/k.sec" -m "$T/fixtures/$HOST/pkg/p.tar.gz" -x "$T/p.minisig" -t "varo-vodorez $3 linux-x86_64" >/dev/null
  printf '{"version":"%s","platforms":{"linux-x86_64":{"url":"https://%s/pkg/p.tar.gz","signature":"%s"}}}' \
    "$1" "$HOST" "$(base64 -w0 "$T/p.minisig")" >"$T/fixtures/$HOST/update.json"
}
VARO_BUILD_DIR=$(dirname "$BUILD_BIN") bash "$SRC/scripts/install-user" --package "$T/good.tar.gz" >/dev/null
offer 0.3.44 "$T/good.tar.gz" 0.3.44
fw "/_fw/set?path=/pkg/p.tar.gz&fw_chunk_delay_ms=5" >/dev/null
BIN=$PREFIX/current/bin
start_app
wait_page main
check "installed build: is_updater_build is true" test "$(hook '{"op":"invoke","cmd":"is_updater_build","args":{}}' | jq -c .value)" = true
wait_js "/已下载 \\d+% \\(/.test(document.querySelector('[data-update-label]')?.textContent || '')" 60
check "the card shows the download's progress" bash -c "[[ \$1 == *已下载*%* ]]" _ "$(text_of '[data-update-label]')"
wait_js "document.querySelector('[data-update-ready]')?.textContent.trim() === '新版本 v0.3.44 已就绪'" 90
check "then the ready card" test "$(text_of '[data-update-ready]')" = '"新版本 v0.3.44 已就绪"'
check "pending.json holds version, downloaded_at_ms, signature" \
  test "$(jq -c 'keys_unsorted' "$PENDING/pending.json")" = '["version","downloaded_at_ms","signature"]'
check "the notice went to the desktop" grep -q '已发出新版本气泡：v0.3.44\|系统气泡发送失败' "$LOG"
hook '{"op":"tray-menu","id":"quit"}' >/dev/null
wait_exit 20

# 3. One byte of the cached package changed: refused at the next start, both files gone.
cp "$PENDING/installer-0.3.44.tar.gz" "$T/kept.tar.gz"
cp "$PENDING/pending.json" "$T/kept.json"
# The byte is inverted, not overwritten with a fixed value: a package that already held that value
# there (one in 256 builds) would have stayed as it was signed.
byte=$(od -An -tu1 -j 4096 -N 1 "$PENDING/installer-0.3.44.tar.gz" | tr -d ' ')
printf "$(printf '\\%03o' $((255 - byte)))" | dd of="$PENDING/installer-0.3.44.tar.gz" bs=1 seek=4096 conv=notrunc 2>/dev/null
check "the cached package differs from the signed one" bash -c "! cmp -s '$T/kept.tar.gz' '$PENDING/installer-0.3.44.tar.gz'"
start_app
wait_js "(document.querySelector('[data-update-overlay]')?.textContent || '').includes('本地安装包与下载时签名不符')" 30
check "a changed package is refused at start" test "$?" = 0
check "both files are gone" test ! -e "$PENDING/pending.json" -a ! -e "$PENDING/installer-0.3.44.tar.gz"
check "current is unchanged" test "$(readlink "$PREFIX/current")" = 0.3.43
check "the watchdog started before the failed install is cancelled" test -e "$CACHE/update-restart.cancel"
hook '{"op":"tray-menu","id":"quit"}' >/dev/null
wait_exit 20

# 4. The server went back to 0.3.40: the cached package is cleared.
cp "$T/kept.tar.gz" "$PENDING/installer-0.3.44.tar.gz"
cp "$T/kept.json" "$PENDING/pending.json"
offer 0.3.40 "$T/good.tar.gz" 0.3.40
start_app
wait_js "(document.querySelector('[data-update-overlay]')?.textContent || '').includes('线上版本已回退（0.3.40）')" 30
check "a rolled-back server clears the cache" test ! -e "$PENDING/pending.json"
hook '{"op":"tray-menu","id":"quit"}' >/dev/null
wait_exit 20

# 5. The good package: installed at start, the program exits, the watchdog starts 0.3.44.
cp "$T/kept.tar.gz" "$PENDING/installer-0.3.44.tar.gz"
cp "$T/kept.json" "$PENDING/pending.json"
offer 0.3.44 "$T/good.tar.gz" 0.3.44
start_app
wait_exit 60
check "the installing program exits by itself" test "$CODE" = 0
check "current names 0.3.44, 0.3.43 stays" test "$(readlink "$PREFIX/current")" = 0.3.44 -a -x "$PREFIX/0.3.43/bin/varo-vodorez"
check "the update brought the text recognition's module" test -s "$PREFIX/0.3.44/bin/libvaro-ocr.so"
check "the update brought the vision module" test -s "$PREFIX/0.3.44/bin/libvaro-vision.so"
# This build reports its compiled version whatever folder it runs from: the offer goes away so the
# new one does not fetch the same package again.
printf '{"version":"0.3.43","platforms":{}}' >"$T/fixtures/$HOST/update.json"
back=
end=$(($(mono_s) + 40))
while [ "$(mono_s)" -lt "$end" ]; do
  [ -e "$CACHE/update-healthy" ] && [ -S "$VARO_TEST_HOOK_SOCKET" ] && { back=1; break; }
  sleep 0.2
done
check "the watchdog brought the program back from 0.3.44" test -n "$back"
new_pid=
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/exe" 2>/dev/null)" = "$PREFIX/0.3.44/bin/varo-vodorez" ] && new_pid=${p#/proc/}
done
check "the running program is the 0.3.44 one" test -n "$new_pid"
[ -n "$new_pid" ] && hook '{"op":"tray-menu","id":"quit"}' >/dev/null
for _ in $(seq 100); do [ -n "$new_pid" ] && kill -0 "$new_pid" 2>/dev/null || break; sleep 0.2; done

# 6. A package whose program exits at once: the watchdog goes back to the version before it.
mkdir -p "$T/broken/bin" && printf '#!/bin/sh\nexit 3\n' >"$T/broken/bin/varo-vodorez" && chmod 755 "$T/broken/bin/varo-vodorez"
tar czf "$T/broken.tar.gz" -C "$T/broken" bin
rm -f "$PREFIX/current" && ln -s 0.3.43 "$PREFIX/current"
offer 0.3.45 "$T/broken.tar.gz" 0.3.45
BIN=$PREFIX/0.3.43/bin
rm -f "$CACHE/update-rolled-back"
start_app
wait_js "document.querySelector('[data-update-ready]')?.textContent.trim() === '新版本 v0.3.45 已就绪'" 90
js "document.querySelector('[data-update-restart]').click(); return true" >/dev/null
wait_exit 60
check "the program exits for the broken version" test "$CODE" = 0
printf '{"version":"0.3.43","platforms":{}}' >"$T/fixtures/$HOST/update.json"
end=$(($(mono_s) + 60))
while [ "$(mono_s)" -lt "$end" ] && [ "$(readlink "$PREFIX/current")" != 0.3.43 ]; do sleep 0.5; done
check "the watchdog switched back to 0.3.43" test "$(readlink "$PREFIX/current")" = 0.3.43
end=$(($(mono_s) + 40))
while [ "$(mono_s)" -lt "$end" ] && ! grep -q '新版本 v0.3.45 未能正常启动，已回到 v0.3.43' "$LOG"; do sleep 0.5; done
check "the old version tells that the new one failed" grep -q '新版本 v0.3.45 未能正常启动，已回到 v0.3.43' "$LOG"
if [ -S "$VARO_TEST_HOOK_SOCKET" ]; then
  wait_page main
  go_about
  wait_js "(document.querySelector('[data-about-update-message]')?.textContent || '').includes('v0.3.45')" 20
  check "About shows the failed update" test "$(text_of '[data-about-update-message]')" = '"上次更新到 v0.3.45 后未能正常启动，已自动回到 v0.3.43"'
else
  check "the restored program answers its hook" false
fi

# 7. The notice: the freedesktop notification call on the private session bus, and the tray tooltip.
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" >"$T/notify.txt" 2>&1 &
MONPID=$!
sleep 1
check "notify_update_ready answers null" test "$(hook '{"op":"invoke","cmd":"notify_update_ready","args":{"version":" 0.3.44 "}}' | jq -c .value)" = null
for _ in $(seq 50); do grep -q '重启工具箱即可生效' "$T/notify.txt" && break; sleep 0.1; done
check "the notification names the new version" grep -q '"v0.3.44 更新已下载，重启工具箱即可生效"' "$T/notify.txt"
check "the notification's title" grep -q '"Varo 工具箱有新版本"' "$T/notify.txt"
kill "$MONPID" 2>/dev/null; wait "$MONPID" 2>/dev/null
check "the tray tooltip was set" bash -c "! grep -q '改写托盘 tooltip 失败\|未能取到托盘图标' '$LOG'"
finish
