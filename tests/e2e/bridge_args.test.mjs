// Ill-formed arguments from the page, sent through the real bridge to every
// command of the table and to every desktop call the shell answers: each is
// refused with a text of its own, never by a crash, and the app answers the
// next call as before. Nesting 100,000 deep, or 60,000 deep around 1e400,
// once ended the app in the argument decoder; a wrongly typed dialog.open
// aborted it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { call, root, startApp } from './harness.mjs';

let app;

before(async () => {
  app = await startApp('bridge-args');
});

after(async () => {
  await app?.stop();
});

// The command table as the program declares it: names, argument types and
// the bound of each text.
const source = fs.readFileSync(path.join(root, 'app/commands/dispatch.cpp'), 'utf8');
const commands = [...source.matchAll(/\{"(\w+)",\s*[PQ],\s*\{((?:\{"\w+",\s*A::\w+(?:,\s*L::\w+)?\},?\s*)*)\}/g)].map((m) => ({
  name: m[1],
  args: [...m[2].matchAll(/\{"(\w+)",\s*A::(\w+)(?:,\s*L::(\w+))?\}/g)].map((a) => ({ key: a[1], type: a[2], limit: a[3] ?? 'free' })),
}));

// Written inside the page, so the big texts never cross the DevTools link.
const DEEP = '@DEEP@'; // 100,000 arrays around a wrongly typed 1
const DEEP_HUGE = '@DEEPHUGE@'; // 60,000 arrays around 1e400
const DEEP_OBJECTS = '@DEEPOBJ@'; // 100,000 objects, never closed

// A value of each type that decodes, for the arguments beside the one broken.
const GOOD = { text: '"x"', opt_text: 'null', boolean: 'false', texts: '[]', unsigned_int: '0', opt_number: 'null' };
// An agent's name must be one the program knows.
const good = (a) => (a.limit === 'agent' ? '"claude"' : GOOD[a.type]);
// Values each type refuses; the refusal shows them as the page wrote them.
const BAD_COMMON = ['{}', '{"a":[1e400]}', '-1e400', DEEP, DEEP_HUGE];
const BAD = {
  text: ['5', 'true', 'null', '["x"]', '1e400'],
  opt_text: ['5', 'false', '[]', '1e400'],
  boolean: ['"true"', '1', 'null', '1e400'],
  texts: ['"x"', '["x",1]', '[null]', '[1e400]', '1e400'],
  unsigned_int: ['-1', '7.5', '"3"', 'null', '1e400'],
  opt_number: ['"12"', 'true', '[1]'],
};
// Argument texts that are no object at all, for every call.
const NOT_OBJECTS = ['[]', '"x"', '1e400', 'null', '{', '{"a":1}x', DEEP, DEEP_HUGE, DEEP_OBJECTS];

// The desktop calls the shell builds, and what their arguments may not be.
const NATIVE = [
  'app.name', 'app.version', 'app.identifier', 'webview.set_webview_zoom', 'window.start_dragging',
  'window.is_visible', 'window.is_focused', 'dialog.open', 'autostart.is_enabled', 'autostart.enable',
  'autostart.disable', 'updater.check', 'updater.download_and_install', 'process.restart', 'process.exit',
];
// Desktop calls are parsed on the GUI thread: a text past 128 KiB is refused
// before any parse.
const LONG_TITLE = `{"directory":true,"title":"${'t'.repeat(130 << 10)}"}`;
const NATIVE_BAD = [
  ['dialog.open', LONG_TITLE, `호출 dialog.open: 인자 텍스트의 길이는 최대 ${128 << 10}바이트, 받은 값 ${LONG_TITLE.length}바이트`],
  ['dialog.open', '{"directory":"yes"}', '호출 dialog.open: 인자 directory의 형식은 true, false 또는 null, 받은 값 "yes"'],
  ['dialog.open', '{"directory":1e400}', '호출 dialog.open: 인자 directory의 형식은 true, false 또는 null, 받은 값 1e400'],
  ['dialog.open', '{"directory":true,"title":5}', '호출 dialog.open: 인자 title의 형식은 문자열 또는 null, 받은 값 5'],
  ['dialog.open', '{"directory":true,"title":["t"]}', '호출 dialog.open: 인자 title의 형식은 문자열 또는 null, 받은 값 ["t"]'],
  ['dialog.open', `{"directory":true,"title":${DEEP}}`, '호출 dialog.open: 인자가 너무 깊게 겹쳐 있습니다'],
  ['webview.set_webview_zoom', '{"value":"1"}', null],
  ['webview.set_webview_zoom', '{"value":1e400}', null],
  ['webview.set_webview_zoom', '{"value":null}', null],
  ['webview.set_webview_zoom', '{}', null],
  ['webview.set_webview_zoom', `{"value":${DEEP_HUGE}}`, '호출 webview.set_webview_zoom: 인자가 너무 깊게 겹쳐 있습니다'],
];

// Every call in turn, through the page's own bridge client; the texts are
// expanded in the page. Answers come back in order.
async function send(calls) {
  return app.main.evaluate(
    async (calls, marks) => {
      const expand = (t) =>
        t
          .replace(marks.DEEP, () => '['.repeat(100000) + '1' + ']'.repeat(100000))
          .replace(marks.DEEP_HUGE, () => '['.repeat(60000) + '1e400' + ']'.repeat(60000))
          .replace(marks.DEEP_OBJECTS, () => '{"a":'.repeat(100000));
      const k = await window.__e2e;
      const out = [];
      for (const [method, name, args] of calls) {
        out.push(
          await new Promise((resolve) => {
            const id = (window.__e2eNext = (window.__e2eNext || 1_000_000_000) + 1);
            const onReply = (cid, ok, payload) => {
              if (cid !== id) return;
              k.reply.disconnect(onReply);
              resolve({ ok, payload });
            };
            k.reply.connect(onReply);
            k[method](id, name, expand(args));
          }),
        );
      }
      return out;
    },
    calls,
    { DEEP, DEEP_HUGE, DEEP_OBJECTS },
  );
}

test('the table is the whole command interface', () => {
  assert.equal(commands.length, 47);
  assert.deepEqual(commands.find((c) => c.name === 'save_mirror').args.map((a) => a.key), ['dir', 'vault', 'daily', 'weekly', 'monthly', 'notify']);
});

test('every command refuses ill-formed arguments with a text and the app stays up', async () => {
  const cases = [];
  for (const cmd of commands) {
    for (const text of NOT_OBJECTS) {
      const deep = text === DEEP || text === DEEP_HUGE || text === DEEP_OBJECTS;
      cases.push([cmd.name, text, `명령 ${cmd.name}: ${deep ? '인자가 너무 깊게 겹쳐 있습니다' : '인자가 JSON 객체가 아닙니다'}`]);
    }
    for (const [i, arg] of cmd.args.entries()) {
      const values = [...(arg.type === 'opt_number' ? BAD_COMMON.filter((v) => !v.includes('1e400')) : BAD_COMMON), ...BAD[arg.type]];
      for (const value of values) {
        const members = cmd.args.map((a, j) => `"${a.key}":${j === i ? value : good(a)}`);
        const deep = value === DEEP || value === DEEP_HUGE;
        const want = deep
          ? `명령 ${cmd.name}: 인자가 너무 깊게 겹쳐 있습니다`
          : new RegExp(`^명령 ${cmd.name}: 인자 ${arg.key}의 형식은 .+, 받은 값 ${value.replace(/[[\]{}.+"]/g, '\\$&')}$`);
        cases.push([cmd.name, `{${members.join(',')}}`, want]);
      }
      // Left out where it is required.
      if (!arg.type.startsWith('opt_')) {
        const members = cmd.args.filter((_, j) => j !== i).map((a) => `"${a.key}":${good(a)}`);
        cases.push([cmd.name, `{${members.join(',')}}`, `명령 ${cmd.name}: 인자 ${arg.key} 없음`]);
      }
    }
  }
  const answers = await send(cases.map(([name, text]) => ['invoke', name, text]));
  for (const [i, [name, text, want]] of cases.entries()) {
    const a = answers[i];
    const what = `${name} ${text.slice(0, 80)}`;
    assert.equal(a.ok, false, what);
    if (typeof want === 'string') assert.equal(a.payload, want, what);
    else assert.match(a.payload, want, what);
  }
  assert.ok(cases.length > 500, `${cases.length} cases`);

  const today = await call(app.main, 'invoke', 'today');
  assert.equal(today.ok, true, today.payload);
  assert.equal(app.app.child.exitCode, null);
});

test('every desktop call refuses ill-formed arguments with a text and the app stays up', async () => {
  const cases = [];
  for (const name of NATIVE) {
    for (const text of NOT_OBJECTS) {
      const deep = text === DEEP || text === DEEP_HUGE || text === DEEP_OBJECTS;
      cases.push([name, text, `호출 ${name}: ${deep ? '인자가 너무 깊게 겹쳐 있습니다' : '인자가 JSON 객체가 아닙니다'}`]);
    }
  }
  cases.push(...NATIVE_BAD);
  const answers = await send(cases.map(([name, text]) => ['native', name, text]));
  for (const [i, [name, text, want]] of cases.entries()) {
    const a = answers[i];
    const what = `${name} ${text.slice(0, 80)}`;
    assert.equal(a.ok, false, what);
    if (want) assert.equal(a.payload, want, what);
    else assert.equal(a.payload, '호출 webview.set_webview_zoom: 인자 value는 0.25에서 5 사이의 숫자여야 합니다', what);
  }
  // Well-formed calls still work.
  assert.deepEqual(await call(app.main, 'native', 'app.version'), { ok: true, payload: '"0.0.15"' });
  assert.equal((await call(app.main, 'invoke', 'today')).ok, true);
  assert.equal(app.app.child.exitCode, null);
});

// Texts of any length were taken: two ack_session calls with a 20 MB session
// id left a 40 MB acks.jsonl that every later board read; a NUL in a note
// name pattern was stored and failed only when a note was written. Each text
// argument of each command is bounded where it comes in, and nothing of a
// refused call is stored.
const MAX_BYTES = { free: 65536, word: 64, agent: 64, id: 256, name: 255, path: 4095, listed: 4095 };
const TEXT_TYPES = ['text', 'opt_text', 'texts'];

test('every text argument is bounded, refused with a text and nothing stored', async () => {
  const texts = commands.flatMap((cmd) => cmd.args.filter((a) => TEXT_TYPES.includes(a.type)).map((arg) => ({ cmd, arg })));
  // Every text but the path reveal checks itself is bounded below the free limit.
  assert.deepEqual(texts.filter(({ arg }) => arg.limit === 'free').map(({ cmd, arg }) => `${cmd.name}.${arg.key}`), ['reveal.path']);
  const cases = [];
  for (const { cmd, arg } of texts) {
    const max = MAX_BYTES[arg.limit];
    const long = `"${'a'.repeat(max + 1)}"`;
    const value = arg.type === 'texts' ? `[${long}]` : long;
    const members = cmd.args.map((a) => `"${a.key}":${a === arg ? value : good(a)}`);
    const want =
      arg.limit === 'agent'
        ? `명령 ${cmd.name}: 인자 ${arg.key}의 값은 claude 또는 codex, 받은 값 "${'a'.repeat(39)}…`
        : `명령 ${cmd.name}: 인자 ${arg.key}의 ${arg.type === 'texts' ? '항목 ' : ''}길이는 최대 ${max}바이트, 받은 값 ${max + 1}바이트`;
    cases.push([cmd.name, `{${members.join(',')}}`, want]);
  }
  const answers = await send(cases.map(([name, text]) => ['invoke', name, text]));
  for (const [i, [name, text, want]] of cases.entries()) {
    assert.equal(answers[i].ok, false, `${name} ${text.slice(0, 80)}`);
    assert.equal(answers[i].payload, want, `${name} ${text.slice(0, 80)}`);
  }

  const data = app.env.KELTO_HOME;
  const settings = path.join(data, 'settings.json');
  const before = fs.existsSync(settings) ? fs.readFileSync(settings, 'utf8') : null;
  // The 20 MB session id is made inside the page.
  const huge = await app.main.evaluate(async () => {
    const k = await window.__e2e;
    const session = 'x'.repeat(20 << 20);
    const answers = [];
    for (let n = 0; n < 2; n++)
      answers.push(
        await new Promise((resolve) => {
          const id = (window.__e2eNext = (window.__e2eNext || 1_000_000_000) + 1);
          const onReply = (cid, ok, payload) => {
            if (cid !== id) return;
            k.reply.disconnect(onReply);
            resolve({ ok, payload });
          };
          k.reply.connect(onReply);
          k.invoke(id, 'ack_session', JSON.stringify({ agent: 'claude', session }));
        }),
      );
    return answers;
  });
  // A quick command, answered on the GUI thread, takes no more than 128 KiB.
  const members = Object.fromEntries(Array.from({ length: 20000 }, (_, i) => [`k${i}`, i]));
  assert.deepEqual(await call(app.main, 'invoke', 'today', members), {
    ok: false,
    payload: `명령 today: 인자 텍스트의 길이는 최대 ${128 << 10}바이트, 받은 값 ${JSON.stringify(members).length}바이트`,
  });
  // Refused whole before anything parses it: no command takes 2 MiB.
  const sent = JSON.stringify({ agent: 'claude', session: 'x'.repeat(20 << 20) }).length;
  for (const a of huge) assert.deepEqual(a, { ok: false, payload: `명령 ack_session: 인자 텍스트의 길이는 최대 ${2 << 20}바이트, 받은 값 ${sent}바이트` });
  assert.deepEqual(await call(app.main, 'invoke', 'ack_session', { agent: 'gemini', session: 's1' }), {
    ok: false,
    payload: '명령 ack_session: 인자 agent의 값은 claude 또는 codex, 받은 값 "gemini"',
  });
  assert.equal(fs.existsSync(path.join(data, 'acks.jsonl')), false);
  const mirror = { dir: null, vault: null, daily: 'daily\u0000x', weekly: 'weekly', monthly: 'monthly', notify: false };
  assert.deepEqual(await call(app.main, 'invoke', 'save_mirror', mirror), {
    ok: false,
    payload: '명령 save_mirror: 인자 daily에 NUL 문자가 있습니다',
  });
  assert.deepEqual(await call(app.main, 'invoke', 'save_settings', { provider: 'claude', model: 'sonnet', codexModel: 'g'.repeat(20 << 10) }), {
    ok: false,
    payload: `명령 save_settings: 인자 codexModel의 길이는 최대 255바이트, 받은 값 ${20 << 10}바이트`,
  });
  assert.equal(fs.existsSync(settings) ? fs.readFileSync(settings, 'utf8') : null, before);

  // Within the bounds the same calls are taken.
  assert.equal((await call(app.main, 'invoke', 'ack_session', { agent: 'codex', session: 's'.repeat(256) })).ok, true);
  assert.equal(fs.readFileSync(path.join(data, 'acks.jsonl'), 'utf8').includes('s'.repeat(256)), true);
  assert.equal(app.app.child.exitCode, null);
});
