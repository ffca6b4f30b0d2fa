// Links from feeds, articles and events leave the page through the opener, and only for http(s):
// anything else (javascript:, file:, the app's own schemes) is refused with a warn line.
export function openLink(url, opener, where) {
  const u = String(url || '').trim();
  if (!/^https?:\/\//i.test(u)) {
    console.warn(`[${where}] 拒绝打开非 http(s) 链接：${u.slice(0, 80)}`);
    return Promise.resolve(false);
  }
  return Promise.resolve(opener(u)).then(() => true, (e) => {
    console.warn(`[${where}] 打开链接失败`, e);
    return false;
  });
}
