// The web UI's half of updating: the update commands, the progress texts, the hourly schedule and
// the manual check of the About view. Automatic steps are silent: they only write to the console.
import { Channel, dialog, invoke } from '../shell/index.js';

export const CHECK_TIMEOUT_MS = 30000;
export const DOWNLOAD_TIMEOUT_MS = 300000;
export const STARTUP_DOWNLOAD_DELAY_MS = 15000;
export const SCHEDULE_PERIOD_MS = 3600000;

let manualCheckRunning = false;

function message(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string') return e.message;
  return String(e);
}
export { message as updateErrorMessage };

export function formatMegabytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || !(n > 0)) return '0 MB';
  const m = n / 1024 / 1024;
  return m >= 100 ? `${Math.round(m)} MB` : `${m.toFixed(1)} MB`;
}

function usable(n) {
  return typeof n === 'number' && Number.isFinite(n) && n > 0;
}

export function downloadProgressLabel(received, total) {
  if (!usable(received)) {
    return { label: usable(total) ? `已下载 0% (0 MB / ${formatMegabytes(total)})` : '已下载 0 MB', percent: 0 };
  }
  if (!usable(total)) return { label: `已下载 ${formatMegabytes(received)}`, percent: null };
  const percent = Math.min(100, Math.max(0, Math.round((received / total) * 100)));
  return { label: `已下载 ${percent}% (${formatMegabytes(received)} / ${formatMegabytes(total)})`, percent };
}

// One channel message "R T" (or "R "): the received count and the total, or none.
export function parseProgressMessage(m) {
  const pieces = String(m).trim().split(/\s+/);
  if (!pieces[0]) return null;
  const received = Number(pieces[0]);
  if (!Number.isFinite(received)) return null;
  const total = pieces.length > 1 && pieces[1] !== '' && Number.isFinite(Number(pieces[1])) ? Number(pieces[1]) : null;
  return { received, total };
}

export function hourlyUpdateDecision(hasPending, busy, alreadyNotified) {
  if (busy) return 'skip-busy';
  if (hasPending) return alreadyNotified ? 'skip-busy' : 'notify-pending';
  return 'background-download';
}

export async function isUpdaterBuild() {
  try {
    return (await invoke('is_updater_build')) === true;
  } catch {
    return false;
  }
}

export async function pendingUpdate() {
  try {
    const r = await invoke('updater_pending_status');
    return r && typeof r.version === 'string' ? { version: r.version } : null;
  } catch (e) {
    console.warn('[updater] 查询待安装更新失败（按无更新处理）', e);
    return null;
  }
}

export async function installPendingUpdate() {
  try {
    await invoke('spawn_update_watchdog');
  } catch (e) {
    console.warn('[updater] 看门狗启动失败（不影响安装）', e);
  }
  await invoke('updater_install_pending');
}

export async function isDownloadBusy() {
  try {
    return (await invoke('updater_download_busy')) === true;
  } catch {
    return false;
  }
}

export async function startBackgroundDownload(onProgress) {
  if (manualCheckRunning) throw new Error('已有更新检查在进行');
  const channel = new Channel((m) => {
    const p = parseProgressMessage(m);
    if (p && onProgress) onProgress(p.received, p.total);
  });
  return invoke('updater_background_download', { onProgress: channel });
}

// The manual check. The program's own updater downloads and verifies the package into the pending
// cache; installing it is a restart away, which the user is asked for. "up-to-date" when nothing
// newer exists, else { deferred: version } when the user chose to install at the next start.
export async function checkAndInstallUpdate(onProgress) {
  if (manualCheckRunning) throw new Error('正在检查更新，请稍候');
  if (!(await isUpdaterBuild())) throw new Error('便携版不支持在线更新，请到 GitHub Release 下载新版本');
  manualCheckRunning = true;
  try {
    let version = (await pendingUpdate())?.version || null;
    if (!version) {
      const channel = new Channel((m) => {
        const p = parseProgressMessage(m);
        if (p && onProgress) onProgress(p.received, p.total);
      });
      version = await invoke('updater_background_download', { onProgress: channel });
    }
    if (!version) return 'up-to-date';
    const answer = await dialog.message('新版本已下载并安装完成，重启后生效。现在重启？', {
      title: 'Varo Vodorez 已更新',
      kind: 'info',
      okButtonLabel: '立即重启',
      cancelButtonLabel: '稍后',
    });
    // Later: the package stays pending and is installed at the next start.
    if (answer !== true) return { deferred: version };
    await installPendingUpdate();
    return 'up-to-date';
  } finally {
    manualCheckRunning = false;
  }
}

export function startHourlyUpdateCheck({ isBusy, onPendingReady, onBackgroundDownload }) {
  let alreadyNotified = false;
  const timer = setInterval(async () => {
    try {
      if (!(await isUpdaterBuild())) return;
      const decision = hourlyUpdateDecision((await pendingUpdate()) !== null, isBusy(), alreadyNotified);
      if (decision === 'notify-pending') {
        const p = await pendingUpdate();
        if (p) {
          alreadyNotified = true;
          onPendingReady(p.version);
        }
      } else if (decision === 'background-download') {
        await onBackgroundDownload();
      }
    } catch (e) {
      console.warn('[updater] 周期检查未完成（静默，等下一拍）', e);
    }
  }, SCHEDULE_PERIOD_MS);
  return () => clearInterval(timer);
}
