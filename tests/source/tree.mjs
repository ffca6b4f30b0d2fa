// The source tree as the checks read it: the files under a folder that `wanted` accepts (by name),
// never inside version control, installed packages, build trees or test artifacts, nor inside the
// folders named in `skip`.
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

const NEVER = new Set(['.git', 'node_modules', 'dist', 'artifacts', 'build']);

export function* sourceFiles(dir, wanted, skip = new Set()) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const st = statSync(path, { throwIfNoEntry: false });
    if (!st) continue;
    if (st.isDirectory()) {
      if (NEVER.has(name) || name.startsWith('build-') || skip.has(name)) continue;
      yield* sourceFiles(path, wanted, skip);
    } else if (st.isFile() && wanted(name)) {
      yield path;
    }
  }
}
