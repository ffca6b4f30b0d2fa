// Texts that told a Linux player about a Windows mechanism this build does not use. None of them
// may come back in the program's sources; tests may still name them (to check they are gone from
// a reply, or as a peer's own words).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { relative } from 'node:path';
import { sourceFiles } from '../source/tree.mjs';

const ROOT = process.argv[2] || process.env.VARO_SOURCE_DIR || new URL('../..', import.meta.url).pathname;

const GONE = [
  'Windows 拒绝对进程', 'UAC 弹窗被拒绝', 'Windows 错误码', 'services.msc', 'Windows 指针加速',
  'Windows 最佳性能滑块', '0.5ms 系统计时器', 'WMI 无返回', 'nvapi64.dll', 'NVIDIA 数字震动', 'N 卡直连', '蓝屏',
  'Windows OCR', 'Windows 版本', 'MODIFICATION-NOTICE', 'RoamingAppData', '以管理员身份运行', '首次应用将清空平台启动项',
  '设备管理器', 'Invalid Parameters', 'EasyAntiCheat.sys',
  // Found beside them: a save folder written the Windows way, a capture fallback named after WGC.
  '%USERPROFILE%\\Saved Games', 'D:\\Games\\Saved Games', '清空平台启动项（对齐为空）', '用 WGC 采集同一块屏',
  // The capture stages' sentence for a failed platform capture interface.
  '系统采集接口（Windows Runtime）',
];

const SKIP_DIRS = new Set(['tests', 'fuzz']);
const TEXT = /\.(c|cc|cpp|h|hpp|js|mjs|vue|json|html|css|md|sh|cmake|txt|in|py)$|^CMakeLists\.txt$/;
const sources = (root) =>
  sourceFiles(root, (name) => TEXT.test(name) && !/_test\.(cpp|hpp)$|\.test\.mjs$/.test(name), SKIP_DIRS);

test('the sources hold none of the Windows texts', () => {
  const files = [...sources(ROOT)];
  // A walk that found nothing would pass without looking.
  assert.ok(files.some((f) => f.endsWith('display/nvidia.cpp')), `no sources under ${ROOT}`);
  const found = [];
  for (const file of files) {
    const text = readFileSync(file, 'utf8');
    for (const gone of GONE) {
      let at = text.indexOf(gone);
      while (at >= 0) {
        const line = text.slice(0, at).split('\n').length;
        found.push(`${relative(ROOT, file)}:${line}: ${gone}`);
        at = text.indexOf(gone, at + gone.length);
      }
    }
  }
  assert.deepEqual(found, []);
});
