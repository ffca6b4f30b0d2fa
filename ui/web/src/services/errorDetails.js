// A failure text as one sentence and the raw detail behind it. Encoder trials carry every line
// ffmpeg printed for every candidate ("[h264_nvenc @ 0x…] Cannot load libcuda.so.1 | …"): useful
// when asking for help, a wall of noise next to a button. They arrive either as a fullwidth
// parenthesised group that names the trials, or after "；已跳过不可用候选：".

// The program puts a library's own words (libcurl, the JSON reader, the C library) on lines of
// their own that start with this mark, inside the Chinese sentence that says what happened; the
// words around such a line belong to the sentence.
const DETAIL_LINE = /\n详情：([^\n]*)(?:\n|$)/g;

const TRIAL_MARK = /试编码|已逐个试过|逐一试编码/;
const SKIPPED = '；已跳过不可用候选：';
const TRIAL_FAILED = ' 试编码失败：';

// The end of the fullwidth group that opens at `open` (nested groups included), or -1.
function groupEnd(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i += 1) {
    if (text[i] === '（') depth += 1;
    else if (text[i] === '）') {
      depth -= 1;
      if (depth === 0) return i;
    }
  }
  return -1;
}

// Splits at `sep` outside fullwidth groups, so a trial's own "（8 秒无结果，…）" stays whole.
function splitTop(text, sep) {
  const out = [];
  let depth = 0;
  let from = 0;
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === '（') depth += 1;
    else if (text[i] === '）') depth = Math.max(0, depth - 1);
    else if (depth === 0 && text.startsWith(sep, i)) {
      out.push(text.slice(from, i));
      from = i + sep.length;
      i += sep.length - 1;
    }
  }
  out.push(text.slice(from));
  return out;
}

// One line per candidate's line: "h264_nvenc：H.264 · NVIDIA NVENC 试编码失败：a | b" gives
// "h264_nvenc：H.264 · NVIDIA NVENC 试编码失败：a" and "b".
function detailLines(block) {
  const inner = block.replace(/^(已逐个试过|候选逐一试编码均失败)：/, '');
  const lines = [];
  for (const trial of splitTop(inner, '；')) {
    for (const piece of trial.split(' | ')) {
      const line = piece.trim();
      if (line) lines.push(line);
    }
  }
  return lines;
}

// The window shell's wrapper for an argument a command could not read, and the JSON reader's own
// messages ("invalid type: integer `5`, expected a string", "invalid length 5, expected struct Dot
// with 2 elements"). Commands answer them word for word; the page says in Chinese what happened
// and folds those words away.
const INVALID_ARGS = /^invalid args `([^`]*)` for command `([^`]*)`: /;
const READER_WORDS = /(?:^|[：:\s（(])((?:invalid type: |invalid length \d|invalid value: |missing field `|unknown field `|unknown variant `|duplicate field `)[^\n]*)/;

function readerWords(whole) {
  const wrapped = INVALID_ARGS.exec(whole);
  if (wrapped) {
    return { summary: `程序未能读取界面发来的参数「${wrapped[1]}」，这次操作没有执行：请重新打开本页后再试，仍出现请在问题修复页上传日志`,
      details: [whole.trim()] };
  }
  const m = READER_WORDS.exec(whole);
  if (!m || /\n详情：/.test(whole)) return null;
  const at = m.index + m[0].length - m[1].length;
  const before = whole.slice(0, at).replace(/[：:\s（(]+$/, '').trim();
  const sentence = '内容的格式不对（缺少某项或某项的类型不符）';
  return { summary: before ? `${before}：${sentence}` : sentence, details: [whole.slice(at).replace(/[）)]\s*$/, '').trim()] };
}

export function splitErrorDetails(raw) {
  const whole = raw === null || raw === undefined ? '' : String(raw);
  const reader = readerWords(whole);
  if (reader) return reader;
  const behind = [];
  const sentence = whole.replace(DETAIL_LINE, (_, line) => {
    if (line.trim()) behind.push(line.trim());
    return '';
  });
  const parts = splitSentence(sentence);
  if (!behind.length) return parts;
  // "保存失败：" followed by nothing but a detail reads as a sentence without its dangling colon.
  const summary = parts.summary.replace(/[：:]\s*$/, '').trim();
  return { summary: summary || parts.summary, details: [...parts.details, ...behind] };
}

function splitSentence(text) {
  let summary = '';
  const details = [];
  let rest = text;
  const skipped = rest.indexOf(SKIPPED);
  if (skipped >= 0) {
    details.push(...detailLines(rest.slice(skipped + SKIPPED.length)));
    rest = rest.slice(0, skipped);
  }
  for (let i = 0; i < rest.length;) {
    if (rest[i] === '（') {
      const end = groupEnd(rest, i);
      if (end > 0 && TRIAL_MARK.test(rest.slice(i + 1, end))) {
        details.push(...detailLines(rest.slice(i + 1, end)));
        i = end + 1;
        continue;
      }
    }
    summary += rest[i];
    i += 1;
  }
  summary = summary.trim();
  if (!details.length) {
    // A single trial on its own: its label and verdict stay, ffmpeg's lines go behind the fold.
    const at = text.indexOf(TRIAL_FAILED);
    if (at > 0 && text.includes(' | ', at)) {
      return { summary: text.slice(0, at + TRIAL_FAILED.length - 1), details: detailLines(text.slice(at + TRIAL_FAILED.length)) };
    }
    return { summary: text, details: [] };
  }
  return { summary: summary || text, details };
}
