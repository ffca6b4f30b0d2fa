// C++ source read as code. Comments and the contents of string and character literals (raw
// strings too) become spaces, so that brackets inside them are not read as code; line breaks stay
// for the line numbers. With `keepStrings`, ordinary literals stay as they are (an include's path
// is one) while comments and raw strings still become spaces.
export function codeOnly(src, { keepStrings = false } = {}) {
  let out = '';
  let i = 0;
  const blank = (s) => s.replace(/[^\n]/g, ' ');
  while (i < src.length) {
    const c = src[i];
    const next = src[i + 1];
    if (c === '/' && next === '/') {
      const end = src.indexOf('\n', i);
      const stop = end < 0 ? src.length : end;
      out += blank(src.slice(i, stop));
      i = stop;
    } else if (c === '/' && next === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? src.length : end + 2;
      out += blank(src.slice(i, stop));
      i = stop;
    } else if (c === 'R' && next === '"' && !/[A-Za-z0-9_]/.test(src[i - 1] ?? '')) {
      const open = src.indexOf('(', i + 2);
      const delim = src.slice(i + 2, open);
      const end = src.indexOf(')' + delim + '"', open);
      const stop = end < 0 ? src.length : end + delim.length + 2;
      out += keepStrings ? blank(src.slice(i, stop)) : '""' + blank(src.slice(i + 2, stop));
      i = stop;
    } else if (c === '"' || (c === "'" && !/[0-9A-Fa-f]/.test(src[i - 1] ?? ''))) {
      let j = i + 1;
      while (j < src.length && src[j] !== c && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      out += keepStrings ? src.slice(i, j + 1) : c + blank(src.slice(i + 1, j)) + c;
      i = j + 1;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

