// Helpers shared by the data-library panels: name tables, number texts, picture paths and the
// checked reading of the UI's own data files.
import { onMounted, ref } from 'vue';
import { LEGENDS } from '../../data/reference.js';
import { errorText } from '../../services/errorText.js';
import { transportKind } from '../../shell/transport.js';
import { saveBinaryFile } from '../../services/files.js';

export function normalizeKey(text) {
  return String(text ?? '').toLowerCase().replace(/[^a-z0-9]/g, '');
}

// Legend names come from the one legend table of the UI, so every view names a legend alike.
const LEGEND_ZH = new Map(LEGENDS.map((l) => [normalizeKey(l.key), l.zh]));

const WEAPON_ZH = new Map(Object.entries({
  3030: '30-30连发枪', alternator: '转换者冲锋枪', bocek: '波塞克复合弓', car: 'C.A.R.冲锋枪', chargerifle: '充能步枪',
  devotion: '专注轻机枪', eva8: 'EVA-8自动霰弹枪', flatline: 'VK-47平行步枪', g7scout: 'G7侦察枪', havoc: '哈沃克步枪',
  hemlok: '赫姆洛克突击步枪', kraber: '克雷贝尔50口径狙击枪', lstar: 'L-STAR轻机枪', longbow: '长弓精确步枪', mastiff: '敖犬霰弹枪',
  melee: '近战', mozambique: '莫桑比克霰弹枪', nemesis: '复仇女神连发突击步枪', p2020: 'P2020手枪', peacekeeper: '和平捍卫者霰弹枪',
  prowler: '猎兽冲锋枪', r301: 'R-301卡宾枪', r99: 'R-99冲锋枪', re45: 'RE-45自动手枪', rampage: '暴走轻机枪',
  sentinel: '哨兵狙击步枪', spitfire: 'M600喷火轻机枪', tripletake: '三重击狙击枪', volt: '电能冲锋枪', wingman: '辅助手枪',
}));

const PICTURE_ALIAS = new Map([['madmaggie', 'mad-maggie']]);

export function legendZh(name) {
  return LEGEND_ZH.get(normalizeKey(name)) ?? name;
}
export function weaponZh(name) {
  return WEAPON_ZH.get(normalizeKey(name)) ?? name;
}

// A number that is missing or not finite reads as "—" rather than "NaN%".
export function formatPercent(value) {
  const n = Number(value);
  if (value === null || value === undefined || value === '' || !Number.isFinite(n)) return '—';
  return `${(Math.round(n * 100) / 100).toFixed(2)}%`;
}
export function groupDigits(value) {
  const n = Number(value);
  if (value === null || value === undefined || value === '' || !Number.isFinite(n)) return '—';
  const [int, frac] = String(n).split('.');
  const grouped = int.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return frac === undefined ? grouped : `${grouped}.${frac}`;
}
export function fixed(value, digits, suffix = '') {
  const n = Number(value);
  if (value === null || value === undefined || value === '' || !Number.isFinite(n)) return '—';
  return `${n.toFixed(digits)}${suffix}`;
}

export function legendPictures(name) {
  const key = normalizeKey(name);
  return [`/legends/${PICTURE_ALIAS.get(key) ?? key}.webp`, `/img/legends/bust-${key}.webp`];
}
export function weaponPicture(key) {
  return key === 'melee' ? null : `/img/weapons/${key}.webp`;
}
// The picture fallback rule: each load error moves a subject on to its next candidate.
export function pictureAt(candidates, failures) {
  return candidates[Math.min(failures || 0, candidates.length)] ?? null;
}

// Every data file is checked against the build's manifest before use: a file changed after the
// build (or cut short) is refused instead of shown.
let manifest = null;
function loadManifest(fetchFn) {
  if (!manifest) {
    manifest = (async () => {
      const res = await fetchFn('/data/MANIFEST.json', { cache: 'no-store' });
      if (!res.ok) throw new Error(`数据清单读取失败：HTTP ${res.status}`);
      const doc = await res.json();
      if (!doc || typeof doc.files !== 'object' || doc.files === null) throw new Error('数据清单格式错误');
      return doc.files;
    })();
    manifest.catch(() => { manifest = null; });
  }
  return manifest;
}

export async function sha256Hex(bytes) {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) throw new Error('当前环境不支持 SHA-256 校验');
  const digest = new Uint8Array(await subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

export async function fetchDataFile(path, fetchFn = globalThis.fetch.bind(globalThis)) {
  const res = await fetchFn(`/${path}`);
  if (!res.ok) throw new Error(`HTTP ${res.status} ${path}`);
  const bytes = new Uint8Array(await res.arrayBuffer());
  const files = await loadManifest(fetchFn);
  const entry = files[path];
  if (!entry || typeof entry.sha256 !== 'string') throw new Error(`${path} 不在数据清单内`);
  if ((await sha256Hex(bytes)) !== entry.sha256.toLowerCase()) throw new Error(`${path} 的 SHA-256 与数据清单不符`);
  return JSON.parse(new TextDecoder().decode(bytes));
}

export function resetManifestForTests() {
  manifest = null;
}

// A canvas as PNG: through the save dialog and save_binary_file in the application, as a download
// in a plain browser. Answers {outcome: 'saved' | 'canceled' | 'downloaded'} or throws.
export async function canvasPng(canvas) {
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob || !blob.size) throw new Error('PNG 编码失败');
  return blob;
}
export async function savePng(blob, name) {
  if (transportKind() === 'none') {
    const url = URL.createObjectURL(blob);
    const a = Object.assign(document.createElement('a'), { href: url, download: name });
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    return { outcome: 'downloaded' };
  }
  const r = await saveBinaryFile(new Uint8Array(await blob.arrayBuffer()),
    { defaultPath: name, filterName: 'PNG 图片', extension: 'png' });
  if (r.error) throw new Error(r.error);
  return { outcome: r.canceled ? 'canceled' : 'saved' };
}

// The reading state of a panel that shows data files: "快照读取中…" while `load` runs, then its
// failure text, or nothing once `load` has put its result in place.
export function useSnapshot(load) {
  const loading = ref(true);
  const error = ref('');
  onMounted(async () => {
    try {
      await load();
    } catch (e) {
      error.value = `快照读取失败：${errorText(e)}`;
    } finally {
      loading.value = false;
    }
  });
  return { loading, error };
}
