// Every file the program reads goes through core's one reader (core/state_file.hpp over
// io::read_regular_file: opened without blocking, regular files only, a cap, one way to say what
// was refused). A plain stream, fopen, an open(2) for reading or io::read_file anywhere else waits
// for good on a FIFO planted under the name, or reads a link to /dev/zero until memory runs out.
// This scan finds every such read in the program's sources; the few that mean to read something
// else (/proc, a device, a file streamed in blocks) stand in the list below with their reason, and
// an entry that no longer matches anything fails too, so the list stays short.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, sep } from 'node:path';
import { sourceFiles } from './tree.mjs';
import { codeOnly } from './cxx_text.mjs';

const ROOT = process.argv[2] || process.env.VARO_SOURCE_DIR || new URL('../..', import.meta.url).pathname;

// Not the program: its tests, fuzz targets, benches, developer tools and the build's own helpers.
const NOT_PROGRAM = new Set(['tests', 'fuzz', 'bench', 'tools', 'testing', 'gen', 'scripts', 'node_modules']);

// The reader itself.
const READER = new Set(['core/io.cpp', 'core/state_file.cpp']);

// [file, text on the line of the read, why it is not the reader's].
export const ALLOWED = [
  // /proc and /sys: files of the kernel, whose size stat does not know; no FIFO stands there.
  ['core/procfs.cpp', 'io::read_file(', '/proc files of processes'],
  ['platform/process_control.cpp', 'io::read_file("/proc/self/status")', '/proc'],
  ['platform/process_control.cpp', 'io::read_file("/sys/devices/system/cpu/online")', '/sys'],
  ['platform/process_control.cpp', 'io::read_file((dir + "/schedstat")', "a /proc task's schedstat"],
  ['platform/process_list.cpp', 'io::read_file(("/proc/"', '/proc'],
  ['platform/audio_pipe.cpp', 'io::read_file("/proc/sys/fs/pipe-max-size")', '/proc'],
  ['platform/file_attributes.cpp', 'std::fopen("/proc/self/status"', '/proc'],
  ['platform/power.cpp', 'io::read_file(p.c_str())', 'a /sys power-supply or CPU frequency attribute'],
  ['app/watchdog.cpp', 'io::read_file((dir + "/comm")', '/proc'],
  ['app/watchdog.cpp', 'io::read_file("/proc/self/statm")', '/proc'],
  ['app/user_files.cpp', 'io::read_file("/proc/self/mountinfo")', '/proc'],
  ['performance/diagnostics.cpp', 'io::read_file(sysfs(', '/sys'],
  ['performance/diagnostics.cpp', 'io::read_file("/proc/net/route")', '/proc'],
  ['performance/diagnostics.cpp', 'io::read_file((sysfs(', '/sys'],
  ['app/startup_env.cpp', 'auto bytes = io::read_file(p.c_str());', "/proc, /sys and the system's os-release"],
  ['launcher/detect.cpp', 'io::read_file(lf.c_str())', "a /proc process's maps of loaded libraries"],
  ['account/api_client.cpp', 'std::ifstream in("/etc/os-release")', "the system's release file"],
  // Opened with O_NONBLOCK and checked with fstat before a byte is read, the descriptor then kept:
  // checks of its owner or type that io::open_regular does not make.
  ['core/log_tail.cpp', 'O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW', 'the log tail, read backwards in blocks'],
  ['platform/data_protection.cpp', 'O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK', 'the key: owner and mode checked on the descriptor'],
  ['crosshair/image_import.cpp', 'O_RDONLY | O_CLOEXEC | O_NONBLOCK', "the user's picture, checked on the descriptor"],
  ['app/user_files.cpp', 'O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK', "the user's pick, checked on the descriptor"],
  ['matches/evidence.cpp', 'O_RDONLY | O_CLOEXEC | O_NONBLOCK', 'a match picture, checked on the descriptor'],
  ['performance/elevated/helper.cpp', 'O_RDONLY | O_NOFOLLOW | O_NONBLOCK', 'the helper reads inside a folder it holds open'],
  // Not reads of a file's contents.
  ['performance/elevated/helper.cpp', 'O_RDONLY | O_DIRECTORY | O_NOFOLLOW', 'a folder held open for openat'],
  ['core/atomic_file.cpp', 'O_RDONLY | O_DIRECTORY', 'a folder opened to fsync it'],
  ['app/local_socket.cpp', 'O_PATH | O_DIRECTORY', 'a folder held open for the socket'],
  ['app/single_instance.cpp', 'O_RDWR | O_CREAT', 'the instance lock, never read; a FIFO there does not block O_RDWR'],
  ['core/process.cpp', '::open("/dev/null", O_RDWR)', "a child's standard streams"],
  ['media/encode/mp4_boxes.cpp', '::open(file.c_str(), flags | O_CLOEXEC)', 'the recording being written'],
  // Copies, not reads: the C++ library's copy looks at the source first and copies a regular file
  // only (a FIFO, folder or device answers EINVAL before it is opened), block by block inside the
  // kernel, so nothing waits on what stands there and nothing is held in memory.
  ['core/atomic_file.cpp', 'fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);', "a state file's copy over its target"],
  ['gamecfg/profile_commands.cpp', 'fs::copy_file(path, backup, fs::copy_options::none, ec);', 'the backup of profile.cfg, read by the reader just before'],
  ['gamecfg/videoconfig.cpp', 'fs::copy_file(path, backup, fs::copy_options::none, ec);', 'the backup of videoconfig.txt, read by the reader just before'],
  ['maintenance/repair/fix_actions.cpp', 'fs::copy_file(source, entry, fs::copy_options::none, ec)', "a repair's backup of a game file"],
  ['maintenance/repair/fix_actions.cpp', 'fs::copy_file(entry.path(), to, fs::copy_options::none, ec)', "a repair's copy of the game's save folder"],
  ['share/components/encoder_component.cpp', 'fs::copy(it->path(), staging / name,', 'the encoder component unpacked from its checked archive'],
  ['share/components/encoder_component.cpp', 'fs::copy_file(from, component_dir / licence', "the encoder component's licence"],
  // serve-ui: the developer's UI server, not the app; its fixtures are the developer's own.
  ['app/serve_ui.cpp', 'std::ifstream in(d.options.fixtures)', "serve-ui's fixture file, a developer's"],
];

// The reads on one file's code: [{line, text}].
export function readsIn(src) {
  const code = codeOnly(src, { keepStrings: true });
  const lines = code.split('\n');
  const found = [];
  const at = (index) => code.slice(0, index).split('\n').length;
  const push = (index) => {
    const line = at(index);
    found.push({ line, text: lines[line - 1].trim() });
  };
  // The arguments of the call whose name ends at `index` (up to its closing parenthesis).
  const argsOf = (index) => {
    let depth = 0;
    let end = index;
    for (; end < code.length; end++) {
      if (code[end] === '(') depth++;
      else if (code[end] === ')' && --depth === 0) break;
    }
    return code.slice(index, end + 1);
  };
  // Streams and stream buffers for reading (narrow or wide), outside #include lines.
  for (const m of code.matchAll(/^(?!\s*#).*?\b((?:std::)?(?:basic_|w)?(?:i?fstream|filebuf))\b/gm))
    push(m.index + m[0].length - m[1].length);
  // stdio: every open but one whose mode is a text that only writes or appends ("w", "ab").
  for (const m of code.matchAll(/(?<![\w.>])(?:std::)?f(?:re)?open(?:64)?\s*\(/g)) {
    const mode = /,\s*"([^"]*)"\s*(?:,[^,]*)?\)$/.exec(argsOf(m.index + m[0].length - 1));
    if (mode && /^[wa][bex]*$/.test(mode[1])) continue;
    push(m.index);
  }
  // The kernel's open: every call whose flags do not say it writes only.
  for (const m of code.matchAll(/(?<![\w.>])(?:::)?open(?:at2?|64)?\s*\(/g)) {
    const args = argsOf(m.index + m[0].length - 1);
    if (!/\bO_[A-Z]+|\bflags\b/.test(args)) continue;  // a function of the program's own named open
    if (/\bO_WRONLY\b/.test(args)) continue;
    push(m.index);
  }
  // Readers of a path in the C++ library and the libraries the program links: whole-file reads,
  // copies (which read what they copy), and pictures read from a file.
  const LIBRARY_READS =
    /\b(?:io::read_file|(?:std::)?(?:filesystem|fs)::copy(?:_file)?|g_file_get_contents|g_file_load_contents|g_file_read|g_key_file_load_from_(?:file|dirs|data_dirs)|g_mapped_file_new|g_io_channel_new_file|gdk_pixbuf_new_from_file(?:_at_size|_at_scale)?|(?:cv::)?imread)\s*\(/g;
  for (const m of code.matchAll(LIBRARY_READS)) push(m.index);
  return found;
}

function allowed(file, text) {
  return ALLOWED.find(([f, part]) => f === file && text.includes(part));
}

function scan(root) {
  const wanted = (name) => /\.(cpp|hpp|h|cc)$/.test(name);
  const findings = [];
  const used = new Set();
  for (const path of sourceFiles(root, wanted, NOT_PROGRAM)) {
    const file = relative(root, path).split(sep).join('/');
    if (READER.has(file)) continue;
    for (const r of readsIn(readFileSync(path, 'utf8'))) {
      const entry = allowed(file, r.text);
      if (entry) used.add(entry);
      else findings.push(`${file}:${r.line}: ${r.text}`);
    }
  }
  return { findings, unused: ALLOWED.filter((e) => !used.has(e)) };
}

test('the scan finds each way of reading a file and leaves writes, folders and methods', () => {
  const cases = [
    ['std::ifstream in(path, std::ios::binary);', 1],
    ['std::fstream f(p);', 1],
    ['FILE* f = std::fopen(p.c_str(), "r");', 1],
    ['auto raw = io::read_file(path.c_str());', 1],
    ['const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);', 1],
    ['int fd = open(p, O_RDWR);', 1],
    ['io::UniqueFd fd(::openat(dir, name, O_RDONLY));', 1],
    ['const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);', 0],
    ['auto c = x11::Connection::open();', 0],
    ['auto lib = library::Library::open(kSoname, "x");', 0],
    ['acceptor.open(ep.protocol(), ec);', 0],
    ['const auto handle = pc::open(pid, false);', 0],
    ['// std::ifstream in(p); in a comment', 0],
    ['auto r = state_file::read(kKind, path);', 0],
    ['std::wifstream in(p);', 1],
    ['std::filebuf fb; fb.open(p, std::ios::in);', 1],
    ['FILE* f = fopen(p, mode);', 1],
    ['FILE* f = std::fopen(path.c_str(), "ab");', 0],
    ['FILE* f = ::freopen(p, "w", stdout);', 0],
    ['int fd = ::openat2(dir, name, &how, sizeof how); // flags in how', 0],
    ['int fd = ::open64(p, O_RDONLY);', 1],
    ['fs::copy_file(from, to, fs::copy_options::overwrite_existing);', 1],
    ['std::filesystem::copy(from, to);', 1],
    ['g_file_get_contents(path, &text, &len, &error);', 1],
    ['g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, &error);', 1],
    ['GdkPixbuf* pb = gdk_pixbuf_new_from_file(path, &error);', 1],
    ['cv::Mat m = cv::imread(path);', 1],
    ['auto n = fs::file_size(p, ec);', 0],
  ];
  for (const [src, n] of cases) assert.equal(readsIn(src).length, n, src);
});

test("every read of a file in the program's sources goes through the one reader", () => {
  const { findings, unused } = scan(ROOT);
  assert.deepEqual(findings, [], `reads outside core's reader (core/state_file.hpp):\n${findings.join('\n')}`);
  assert.deepEqual(
    unused.map((e) => e.join(' — ')),
    [],
    'allowed reads that no longer match anything: remove them from the list',
  );
});

test('a stream of a file under the app folders added to a feature fails the scan', () => {
  const root = mkdtempSync(join(tmpdir(), 'file-reads-'));
  try {
    mkdirSync(join(root, 'esports', 'tests'), { recursive: true });
    const cache = [
      '#include <fstream>',
      'std::string cached() {',
      '  std::ifstream in(*paths::app_roaming_dir() / "champions.json", std::ios::binary);',
      '  return {std::istreambuf_iterator<char>(in), {}};',
      '}',
    ].join('\n');
    writeFileSync(join(root, 'esports', 'cache.cpp'), cache);
    // The same line in a test, and the reader's own, are not the program's reads.
    writeFileSync(join(root, 'esports', 'tests', 'cache_test.cpp'), cache);
    mkdirSync(join(root, 'core'));
    writeFileSync(join(root, 'core', 'state_file.cpp'), cache);
    assert.deepEqual(scan(root).findings, [
      'esports/cache.cpp:3: std::ifstream in(*paths::app_roaming_dir() / "champions.json", std::ios::binary);',
    ]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
