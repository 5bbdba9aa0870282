// The real kelto under a virtual display, driven the way its page drives it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { call, launch, sleep, startApp, waitFor } from './harness.mjs';

let app;

before(async () => {
  // With a tray, as on most desktops: closing the main window only hides it.
  app = await startApp('app', {
    tray: true,
    // No session bus: no file manager answers, so "reveal" falls back to
    // opening a folder through the opener.
    prepare: (dir, env) => {
      env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${dir}/no-bus`;
      // A setting of the user's own (glibc's default value), and a Codex
      // that writes down the environment it was started with.
      env.GLIBC_TUNABLES = 'glibc.malloc.perturb=0';
      fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
      env.KELTO_CODEX_BIN = path.join(dir, 'bin', 'codex');
      fs.writeFileSync(env.KELTO_CODEX_BIN, `#!/bin/sh\nenv > '${dir}/codex-env.txt'\n`, { mode: 0o755 });
    },
  });
});

after(async () => {
  await app?.stop();
});

const isoDay = (ms) => new Date(ms).toISOString().slice(0, 10);

test('the page gets today through the bridge', async () => {
  assert.equal(await app.main.evaluate(() => window.__KELTO_LABEL__), 'main');
  const before = Date.now();
  const r = await call(app.main, 'invoke', 'today');
  const after = Date.now();
  assert.equal(r.ok, true, r.payload);
  const t = JSON.parse(r.payload);
  assert.deepEqual(Object.keys(t), ['date', 'week_start']);
  assert.ok([isoDay(before), isoDay(after)].includes(t.date), r.payload);
  const monday = new Date(`${t.week_start}T00:00:00Z`);
  assert.equal(monday.getUTCDay(), 1);
  const days = (new Date(`${t.date}T00:00:00Z`) - monday) / 86400000;
  assert.ok(days >= 0 && days <= 6, r.payload);
});

test('unknown names, bad arguments and unbuilt bodies are rejected with their texts', async () => {
  let r = await call(app.main, 'invoke', 'Board_now');
  assert.deepEqual(r, { ok: false, payload: '알 수 없는 명령입니다: Board_now' });
  r = await call(app.main, 'invoke', 'usage_report', { days: 7.5 });
  assert.equal(r.ok, false);
  assert.match(r.payload, /^명령 usage_report: 인자 days의 형식은/);
  // A pool command's rejection comes back to the page like a quick one's.
  r = await call(app.main, 'invoke', 'backfill', { days: -1 });
  assert.deepEqual(r, { ok: false, payload: '명령 backfill: 인자 days의 형식은 0 이상의 정수, 받은 값 -1' });
  r = await call(app.main, 'invoke', 'reveal', { path: '--help' });
  assert.deepEqual(r, { ok: false, payload: '절대 경로가 아닙니다: --help' });
});

test('desktop calls outside the allowlist are refused', async () => {
  assert.deepEqual(await call(app.main, 'native', 'app.version'), { ok: true, payload: '"0.0.15"' });
  for (const name of ['window.hide', 'window.close', 'notification.notify', 'process.kill', 'eval']) {
    const r = await call(app.main, 'native', name);
    assert.deepEqual(r, { ok: false, payload: `허용되지 않은 호출입니다: ${name}` });
  }
  const r = await call(app.main, 'native', 'webview.set_webview_zoom', { value: 1.25 });
  assert.equal(r.ok, true, r.payload);
  assert.equal(await app.main.evaluate(() => window.devicePixelRatio), 1.25);
  await call(app.main, 'native', 'webview.set_webview_zoom', { value: 1 });
});

test('the page cannot leave our scheme, and links go out through the opener', async () => {
  let requests = 0;
  const server = http.createServer((req, res) => {
    requests++;
    res.end('<script>window.evil = typeof qt</script>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const foreign = `http://127.0.0.1:${server.address().port}/`;
  try {
    // Typed navigation (as the DevTools protocol does it): refused.
    const cdp = await app.main.createCDPSession();
    await cdp.send('Page.navigate', { url: foreign }).catch(() => {});
    await sleep(500);
    // A frame of another origin: refused by the policy and the page.
    await app.main.evaluate((u) => {
      const f = document.createElement('iframe');
      f.src = u;
      document.body.appendChild(f);
    }, foreign);
    // A script navigation and a new window: handed to the browser.
    await app.main.evaluate((u) => window.open(`${u}popup`), foreign);
    await app.main.evaluate((u) => { location.href = `${u}moved`; }, foreign);
    await sleep(1500);
    assert.equal(app.main.url(), 'kelto://app/index.html');
    assert.equal(requests, 0);
    const opened = fs.existsSync(app.opened) ? fs.readFileSync(app.opened, 'utf8') : '';
    assert.ok(opened.includes(`${foreign}popup`), opened);
    // The bridge still answers the page that stayed.
    assert.equal((await call(app.main, 'invoke', 'today')).ok, true);
  } finally {
    server.close();
  }
});

test('the page carries the content-security policy', async () => {
  const csp = await app.main.evaluate(
    () => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
  );
  assert.match(csp, /default-src 'self'; script-src 'self';/);
  // An inline script does not run.
  const ran = await app.main.evaluate(async () => {
    window.__inline = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inline = true';
    document.head.appendChild(s);
    await new Promise((r) => setTimeout(r, 100));
    return window.__inline;
  });
  assert.equal(ran, false);
});

// A path naming a file with "/" or "/." after it once made the fallback
// hand the file itself to the opener, which starts its default program.
test('reveal opens the folder that holds the file, never the file', async () => {
  const docs = path.join(app.dir, 'docs');
  fs.mkdirSync(path.join(docs, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(docs, 'report.md'), '# x\n');
  const file = path.join(docs, 'report.md');
  for (const p of [file, `${file}/`, `${file}/.`, `${file}//./`, `${docs}/sub/../report.md`, `${file}/inside`, `${docs}/sub/`]) {
    fs.rmSync(app.opened, { force: true });
    assert.deepEqual(await call(app.main, 'invoke', 'reveal', { path: p }), { ok: true, payload: 'null' }, p);
    await waitFor(() => fs.existsSync(app.opened) && fs.readFileSync(app.opened, 'utf8').endsWith('\n'), `the opener for ${p}`);
    assert.equal(fs.readFileSync(app.opened, 'utf8'), `${docs}\n`, p);
  }
});

// The app starts itself over once at launch, in place, to set up its memory
// allocator; what it starts gets the environment it was given.
test('the app runs with its allocator settings, and its children with the user\'s environment', async () => {
  const pid = app.app.child.pid;
  // Started again under the same pid (glibc cuts the tunables' text it
  // read, so only the saved setting is checked here). The heap no longer
  // asks for huge pages: each first touch zeroed a whole 2 MiB page, which
  // cost a cold usage report a fifth of its time and a third of its memory.
  const started = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
  // Under its own name, as started: not "exe" from /proc/self/exe.
  assert.equal(fs.readFileSync(`/proc/${pid}/comm`, 'utf8'), 'kelto\n');
  assert.equal(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0], app.app.child.spawnfile);
  assert.ok(started.includes('KELTO_USER_GLIBC_TUNABLES==glibc.malloc.perturb=0'), started.join(' '));
  const heap = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split(/\n(?=[0-9a-f]+-[0-9a-f]+ )/).find((m) => m.includes('[heap]'));
  assert.doesNotMatch(heap, /^VmFlags:.* hg/m);

  fs.rmSync(path.join(app.dir, 'codex-env.txt'), { force: true });
  const r = await call(app.main, 'invoke', 'codex_models');
  assert.deepEqual(r, { ok: true, payload: '[]' });
  const seen = fs.readFileSync(path.join(app.dir, 'codex-env.txt'), 'utf8').split('\n');
  assert.deepEqual(seen.filter((l) => l.includes('TUNABLES')), ['GLIBC_TUNABLES=glibc.malloc.perturb=0']);
});

test('a second launch hands over to the first and exits', async () => {
  // Close the main window: with a tray it only hides.
  await app.main.evaluate(() => window.close());
  await sleep(800);
  assert.equal(await app.main.evaluate(() => document.visibilityState), 'hidden');

  const second = launch(app.env, path.join(app.dir, 'second.log'));
  const timeout = sleep(20000).then(() => ({ code: 'timeout' }));
  const end = await Promise.race([second.exited, timeout]);
  assert.equal(end.code, 0);
  assert.match(fs.readFileSync(path.join(app.dir, 'second.log'), 'utf8'), /already running/);

  await sleep(800);
  assert.equal(await app.main.evaluate(() => document.visibilityState), 'visible');
  assert.equal(app.app.child.exitCode, null);
});

// Given to the dynamic loader, the program is not /proc/self/exe: it runs on
// without starting itself over (which would start the loader with kelto's
// arguments), and reaches the running app like any second launch.
test('started through the dynamic loader, the app runs as itself', async () => {
  const loader = ['/lib64/ld-linux-x86-64.so.2', '/lib/ld-linux-x86-64.so.2'].find((p) => fs.existsSync(p));
  assert.ok(loader, 'no dynamic loader found');
  const logName = path.join(app.dir, 'loader.log');
  const log = fs.openSync(logName, 'a');
  const child = spawn(loader, [app.app.child.spawnfile], { env: app.env, stdio: ['ignore', log, log] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const end = await Promise.race([exited, sleep(20000).then(() => ({ code: 'timeout' }))]);
  if (end.code === 'timeout') child.kill('SIGKILL');
  assert.equal(end.code, 0, fs.readFileSync(logName, 'utf8'));
  assert.match(fs.readFileSync(logName, 'utf8'), /already running/);
  assert.equal(app.app.child.exitCode, null);
});
