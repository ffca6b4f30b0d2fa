const FALLBACK = '操作失败，请稍后重试。';

// A command's failure as the user sees it.
export function errorText(err) {
  let text;
  if (err === null || err === undefined) text = '';
  else if (typeof err === 'string') text = err;
  else if (err instanceof Error) text = err.message ? String(err.message) : '';
  else if (typeof err === 'object' && typeof err.message === 'string') text = err.message;
  else text = String(err);
  text = text.replace(/^\s*error:\s*/i, '').trim();
  return text || FALLBACK;
}
