import assert from 'node:assert/strict';
import test from 'node:test';
import {
  AVATAR_MAX_FILE_BYTES, avatarFileError, canSubmit, codeNoteText, codeSentText, cropRect, deriveGate, isValidCode,
  isValidEmail, lateCodeHint, isValidPassword, normalizedEmail, shortEmail,
} from '../../web/src/components/account/logic.js';

test('e-mail rule', () => {
  const cases = [
    ['a@b.cd', true], [' a@b.cd ', true], ['a@b.c', false], ['a@b', false], ['@b.cd', false], ['a@@b.cd', false],
    ['a b@c.de', false], ['a@-b.cd', false], ['a@b-.cd', false], ['a@b..cd', false], ['a@b.c1', false],
    ['a@x_y.cd', false], [`a@${'x'.repeat(63)}.cd`, true], [`a@${'x'.repeat(64)}.cd`, false],
    [`${'a'.repeat(300)}@b.cd`, false], [`${'a'.repeat(249)}@b.cd`, true], [`${'a'.repeat(250)}@b.cd`, false],
  ];
  for (const [email, ok] of cases) assert.equal(isValidEmail(email), ok, email);
  assert.equal(normalizedEmail('  New.Player@Example.COM '), 'new.player@example.com');
});

test('password, code and the submit button', () => {
  assert.equal(isValidPassword('1234567'), false);
  assert.equal(isValidPassword('12345678'), true);
  assert.equal(isValidPassword('x'.repeat(129)), false);
  assert.equal(isValidCode(' 123456 '), true);
  assert.equal(isValidCode('12345a'), false);
  assert.equal(canSubmit('login', { email: 'a@b.cd', password: ' ' }), true);
  assert.equal(canSubmit('register', { email: 'a@b.cd', code: '123456', password: '1234567' }), false);
  assert.equal(canSubmit('register', { email: 'a@b.cd', code: '123456', password: '12345678' }), true);
  assert.equal(canSubmit('reset', { email: 'a@b.c', code: '123456', password: '12345678' }), false);
});

test('gate state from the answers', () => {
  const signedIn = { signedIn: true };
  const out = { signedIn: false };
  assert.deepEqual(deriveGate({}), { view: 'checking', reason: 'pending' });
  assert.deepEqual(deriveGate({ local: signedIn }), { view: 'in-offline', reason: 'offline-grace' });
  assert.deepEqual(deriveGate({ local: out }), { view: 'out', reason: 'signed-out' });
  assert.deepEqual(deriveGate({ local: out, networkFailed: true }), { view: 'out', reason: 'offline-locked' });
  assert.deepEqual(deriveGate({ local: signedIn, server: out }), { view: 'out', reason: 'signed-out' });
  assert.deepEqual(deriveGate({ local: out, server: signedIn }), { view: 'in', reason: 'verified' });
});

test('short e-mail of the title bar', () => {
  assert.equal(shortEmail('  '), '未登录');
  assert.equal(shortEmail('player@example.com'), 'player@example.com');
  assert.equal(shortEmail('a'.repeat(30)), `${'a'.repeat(27)}…`);
  assert.equal(shortEmail(`${'a'.repeat(30)}@b.cd`), `${'a'.repeat(27)}…`);  // domain part under 6 characters
  assert.equal(shortEmail(`${'a'.repeat(30)}@example.com`), `${'a'.repeat(8)}…@example.com`);
  assert.equal(shortEmail(`${'a'.repeat(10)}@${'e'.repeat(30)}.com`), `aaa…@${'e'.repeat(30)}.com`);
});

test('avatar crop and the checks before decoding', () => {
  assert.deepEqual(cropRect(4000, 3000), { sx: 500, sy: 0, side: 3000 });
  assert.deepEqual(cropRect(301, 800), { sx: 0, sy: 249, side: 301 });
  assert.equal(avatarFileError({ type: 'text/plain', size: 10 }), '请选择 PNG、JPG、WebP 或 GIF 图片。');
  assert.equal(avatarFileError({ type: 'image/png', size: AVATAR_MAX_FILE_BYTES + 1 }), '图片太大（超过 12 MB），请换一张。');
  assert.equal(avatarFileError({ type: 'image/webp', size: AVATAR_MAX_FILE_BYTES }), '');
  assert.equal(avatarFileError({ type: 'image/png', size: 0 }), '这个图片文件是空的（0 字节），请换一张。');
});

test('the code texts: one period, the one the service names; a service without mail says where the code is', () => {
  const cases = [
    ['register', null, /^验证码已发送，请查收邮件（含垃圾箱），15 分钟内有效。/],
    ['reset', null, /^如果该邮箱已注册，重置验证码已发出（含垃圾箱），15 分钟内有效。/],
    ['register', { validMinutes: 20 }, /请查收邮件（含垃圾箱），20 分钟内有效/],
    ['register', { validMinutes: 0 }, /15 分钟内有效/],
    ['register', { validMinutes: '20' }, /15 分钟内有效/],
    ['register', { delivery: 'console', validMinutes: 15 },
      /^本地账号服务不发邮件：验证码已印在启动该服务的终端里（运行 scripts\/run 的那个窗口），15 分钟内有效。$/],
    ['reset', { delivery: 'console' }, /^本地账号服务不发邮件：重置验证码已印在启动该服务的终端里.*15 分钟内有效。$/],
  ];
  for (const [purpose, answer, want] of cases) {
    const text = codeSentText(purpose, answer);
    assert.match(text, want, `${purpose} ${JSON.stringify(answer)}`);
    if (answer?.delivery === 'console') assert.doesNotMatch(text, /邮件（/);
  }
  assert.equal(codeNoteText('register'), '密码须为 8–128 位；验证码 15 分钟内有效。');
  assert.equal(codeNoteText('reset', 10), '验证码 10 分钟内有效；新密码须为 8–128 位，重置后需重新登录。');
  assert.equal(codeNoteText('login'), '');
  assert.equal(lateCodeHint('reset', 'a@b.cd', null), '如果 a@b.cd 已注册，可先查收重置邮件，无需重复发送。');
  assert.equal(lateCodeHint('register', 'a@b.cd', null), '若已收到 a@b.cd 的验证码，可直接填写，无需重新发送。');
  assert.equal(lateCodeHint('reset', 'a@b.cd', { delivery: 'console' }), '若本地账号服务已在终端里印出 a@b.cd 的验证码，可直接填写，无需重新发送。');
});
