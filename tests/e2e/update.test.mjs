// Self-update in the real app: a loopback HTTPS server with a certificate
// and a minisign key pair made for this test serves the manifest and the
// package. Refused packages leave the installed folder byte for byte as it
// was; a good one is installed and the app restarts into it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { appEnv, attachBridge, buildDir, call, display, freePort, pageOf, root, scratch, sleep } from './harness.mjs';

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });

// Every file under a folder with its bytes and mode.
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of fs.readdirSync(d).sort()) {
      const p = path.join(d, name);
      const st = fs.lstatSync(p);
      const rel = path.relative(dir, p);
      if (st.isDirectory()) {
        out[rel] = 'dir';
        walk(p);
      } else if (st.isSymbolicLink()) out[rel] = `-> ${fs.readlinkSync(p)}`;
      else out[rel] = `${st.mode.toString(8)} ${crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex')}`;
    }
  };
  walk(dir);
  return out;
}

let dir, install, server, app, browser, disp, mode, marker, port, pubkey;
const packages = {};

// The list of its own files a package carries, and that marks the folder it
// is unpacked into as kelto's own install.
const fileList = (names) => `# kelto package files\n${names.join('\n')}\n`;

// A package as the release makes it: one top folder "kelto" with the files
// and their list.
function makePackage(name, files, tarArgs = []) {
  const src = path.join(dir, `pkg-${name}`);
  const top = path.join(src, 'kelto');
  fs.mkdirSync(top, { recursive: true });
  for (const [file, [body, fileMode]] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(top, file)), { recursive: true });
    fs.writeFileSync(path.join(top, file), body, { mode: fileMode });
  }
  fs.writeFileSync(path.join(top, 'kelto-files.txt'), fileList(Object.keys(files)));
  const out = path.join(dir, `${name}.tar.gz`);
  run('tar', ['-czf', out, '-C', src, ...tarArgs, ...[...Object.keys(files), 'kelto-files.txt'].map((f) => `kelto/${f}`)]);
  return out;
}

// The version is signed with the package, in the trusted comment.
function sign(file, version = '9.9.9') {
  run('minisign', ['-S', '-s', path.join(dir, 'release.key'), '-m', file, '-t', `version:${version} platform:linux-x86_64`]);
  return fs.readFileSync(`${file}.minisig`, 'utf8');
}

before(async () => {
  dir = scratch('update');
  marker = path.join(dir, 'restarted.txt');
  // The installed app: a copy of the built program in a folder of its own.
  install = path.join(dir, 'install', 'kelto-app');
  fs.mkdirSync(install, { recursive: true });
  for (const name of ['kelto', 'kelto-hook']) fs.copyFileSync(path.join(buildDir, name), path.join(install, name));
  fs.chmodSync(path.join(install, 'kelto'), 0o755);
  fs.chmodSync(path.join(install, 'kelto-hook'), 0o755);
  fs.writeFileSync(path.join(install, 'kelto-files.txt'), fileList(['kelto', 'kelto-hook']));

  run('minisign', ['-G', '-W', '-f', '-p', path.join(dir, 'release.pub'), '-s', path.join(dir, 'release.key')]);
  pubkey = Buffer.from(fs.readFileSync(path.join(dir, 'release.pub'))).toString('base64');
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(dir, 'tls.key'), '-out', path.join(dir, 'tls.crt')]);

  // The new version: a program that writes down that it was started.
  const newKelto = `#!/bin/sh\necho "9.9.9 $*" > '${marker}'\n`;
  // The good package comes from the release script itself.
  const staging = path.join(dir, 'staging');
  fs.mkdirSync(staging, { recursive: true });
  fs.writeFileSync(path.join(staging, 'kelto'), newKelto, { mode: 0o755 });
  fs.writeFileSync(path.join(staging, 'kelto-hook'), 'hook', { mode: 0o755 });
  run('bash', [path.join(root, 'scripts', 'package.sh'), staging, path.join(dir, 'release'), path.join(dir, 'release.key'),
    'https://downloads.example/kelto', '9.9.9', '- 더 빨라졌습니다']);
  const good = path.join(dir, 'release', 'Kelto-linux-x86_64.tar.gz');
  packages.good = { file: good, sig: fs.readFileSync(`${good}.minisig`, 'utf8') };
  const released = JSON.parse(fs.readFileSync(path.join(dir, 'release', 'latest.json'), 'utf8'));
  assert.equal(released.version, '9.9.9');
  assert.deepEqual(released.platforms['linux-x86_64'], {
    url: 'https://downloads.example/kelto/Kelto-linux-x86_64.tar.gz',
    signature: Buffer.from(packages.good.sig).toString('base64'),
  });
  assert.match(packages.good.sig, /trusted comment: version:9\.9\.9 platform:linux-x86_64 /);
  // The package carries the launcher and the icon in every theme size too.
  const sizes = [16, 24, 32, 48, 64, 128, 256, 512];
  const listed = run('tar', ['-tzf', good], { encoding: 'utf8' }).split('\n').filter((l) => l && !l.endsWith('/')).sort();
  assert.deepEqual(listed, ['kelto/kelto', 'kelto/kelto-files.txt', 'kelto/kelto-hook',
    'kelto/share/applications/kelto.desktop',
    ...sizes.map((n) => `kelto/share/icons/hicolor/${n}x${n}/apps/kelto.png`),
    'kelto/share/icons/hicolor/scalable/apps/kelto.svg'].sort());
  const other = makePackage('other', { kelto: ['#!/bin/sh\necho other\n', 0o755] });
  packages.badsig = { file: good, sig: sign(other) };
  const bytes = fs.readFileSync(good);
  fs.writeFileSync(path.join(dir, 'cut.tar.gz'), bytes.subarray(0, Math.floor(bytes.length / 2)));
  packages.truncated = { file: path.join(dir, 'cut.tar.gz'), sig: packages.good.sig, length: bytes.length };
  const climbing = makePackage('climb', { kelto: [newKelto, 0o755], 'x/evil': ['evil', 0o644] }, ['--transform', 's,^kelto/x/,../,']);
  packages.climb = { file: climbing, sig: sign(climbing) };
  const absolute = makePackage('abs', { kelto: [newKelto, 0o755], 'x/evil': ['evil', 0o644] },
    ['--absolute-names', '--transform', `s,^kelto/x/,${dir}/abs-evil/,`]);
  packages.absolute = { file: absolute, sig: sign(absolute) };
  // An older release, signed with the same key, offered as 9.9.9 by the
  // manifest: its signed version gives it away.
  const older = makePackage('older', { kelto: [newKelto, 0o755], 'kelto-hook': ['old hook', 0o755] });
  packages.downgrade = { file: older, sig: sign(older, '0.0.1') };
  packages.mismatch = { file: older, sig: sign(older, '9.9.8') };

  port = await freePort();
  server = https.createServer(
    { key: fs.readFileSync(path.join(dir, 'tls.key')), cert: fs.readFileSync(path.join(dir, 'tls.crt')) },
    (req, res) => {
      const pkg = packages[mode] ?? packages.good;
      if (req.url === '/latest.json') {
        res.setHeader('content-type', 'application/json');
        res.end(JSON.stringify({
          version: mode === 'older' ? '0.0.1' : '9.9.9',
          notes: '- 더 빨라졌습니다\n- 고쳤습니다',
          platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${port}/kelto.tar.gz`, signature: Buffer.from(pkg.sig).toString('base64') } },
        }));
      } else if (req.url === '/kelto.tar.gz') {
        const body = fs.readFileSync(pkg.file);
        // A cut transfer: the length promised is longer than what comes.
        res.writeHead(200, { 'content-length': pkg.length ?? body.length });
        res.write(body);
        if (pkg.length) res.socket.destroy();
        else res.end();
      } else {
        res.statusCode = 404;
        res.end();
      }
    },
  );
  await new Promise((r) => server.listen(port, '127.0.0.1', r));

  disp = await display();
  const devPort = await freePort();
  const env = updaterAppEnv(dir, devPort);
  mode = 'older';
  const log = fs.openSync(path.join(dir, 'kelto.log'), 'a');
  // With Qt's own arguments, which the restart into the new version keeps.
  app = spawn(path.join(install, 'kelto'), startArgs, { env, stdio: ['ignore', log, log] });
  app.exited = new Promise((resolve) => app.once('exit', (code) => resolve(code)));
  await waitForDevTools(devPort);
  browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${devPort}`, defaultViewport: null });
});

const startArgs = ['-platform', 'xcb', '-style', 'fusion'];

// An app's environment in `home` (past the first-run page), pointed at the
// loopback update server.
function updaterAppEnv(home, devPort) {
  const { env } = appEnv(home, disp.name, devPort);
  fs.mkdirSync(path.join(home, 'data'), { recursive: true });
  fs.writeFileSync(path.join(home, 'data', 'settings.json'), '{"onboarded":true}\n');
  return Object.assign(env, {
    KELTO_UPDATE_ENDPOINT: `https://127.0.0.1:${port}/latest.json`,
    KELTO_UPDATE_PUBKEY: pubkey,
    KELTO_UPDATE_CA_FILE: path.join(dir, 'tls.crt'),
  });
}

async function waitForDevTools(devPort) {
  const end = Date.now() + 60000;
  for (;;) {
    try {
      if ((await fetch(`http://127.0.0.1:${devPort}/json/version`)).ok) return;
    } catch {}
    if (Date.now() > end) throw new Error('no DevTools port');
    await sleep(200);
  }
}

after(async () => {
  browser?.disconnect();
  app?.kill('SIGKILL');
  server?.close();
  disp?.stop();
});

const dialogText = (page) => page.$eval('[data-view="update-dialog"]', (e) => e.textContent);
const shots = path.join(buildDir, 'screenshots');

// A failed install put aside with "닫기" stays in the sidebar above the
// settings, and a click there brings the dialog back.
async function closeAndReopenFromSidebar(page) {
  assert.equal(await page.$('[data-nav="update"]'), null, 'no entry while the dialog is open');
  await page.evaluate(() => [...document.querySelectorAll('[data-view="update-dialog"] button')].find((b) => b.textContent === '닫기').click());
  await page.waitForSelector('[data-nav="update"]', { timeout: 10000 });
  assert.equal(await page.$('[data-view="update-dialog"]'), null);
  const entry = await page.$eval('[data-nav="update"]', (e) => ({
    texts: [...e.querySelectorAll('span')].map((s) => s.textContent).filter(Boolean),
    next: e.nextElementSibling?.dataset.nav,
    dot: !!e.querySelector('.bg-accent'),
  }));
  assert.deepEqual(entry, { texts: ['업데이트 실패', 'v9.9.9'], next: 'settings', dot: true });
  fs.mkdirSync(shots, { recursive: true });
  const nav = await page.$('nav');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    await nav.screenshot({ path: path.join(shots, `e2e-sidebar-update-${scheme}.png`) });
  }
  await page.emulateMediaFeatures([]);
  await page.click('[data-nav="update"]');
  await page.waitForSelector('[data-view="update-dialog"] [data-status="failed"]', { timeout: 10000 });
  assert.equal(await page.$('[data-nav="update"]'), null);
}

test('an older version is not offered; the about tab says the app is up to date', async () => {
  const page = await pageOf(browser, 'main');
  await page.waitForSelector('[data-view="main"]', { timeout: 30000 });
  await page.evaluate(() => {
    const b = [...document.querySelectorAll('nav button')].find((x) => x.textContent.includes('설정'));
    b?.click();
  });
  await page.waitForSelector('[data-tab="about"]', { timeout: 10000 });
  await page.click('[data-tab="about"]');
  await page.waitForSelector('[data-view="version-row"]', { timeout: 10000 });
  assert.match(await page.$eval('[data-version]', (e) => e.textContent), /^v\d+\.\d+\.\d+$/);
  await page.evaluate(() => [...document.querySelectorAll('[data-view="version-row"] button')][0].click());
  await page.waitForSelector('[data-message]', { timeout: 10000 });
  assert.equal(await page.$eval('[data-message]', (e) => e.textContent), '최신 버전입니다.');
  assert.equal(await page.$('[data-view="update-dialog"]'), null);
});

test('the offer holds the keyboard: Tab stays in it, no shortcut or Escape reaches the screen behind', async () => {
  const page = await pageOf(browser, 'main');
  mode = 'badsig';
  await page.reload();
  await page.waitForSelector('[data-view="update-dialog"] [data-status="available"]', { timeout: 30000 });
  const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
  await page.waitForFunction(() => !!document.activeElement?.closest('[role="dialog"]'), { timeout: 10000 });
  const screen = () => page.$eval('[data-view="main"]', (e) => e.dataset.screen);
  const first = await screen();
  const visited = new Set();
  for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab']) {
    await page.keyboard.press(key);
    assert.equal(await inDialog(), true, 'Tab');
    visited.add(await page.evaluate(() => document.activeElement.textContent));
  }
  await page.keyboard.down('Shift');
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await inDialog(), true, 'Shift+Tab');
  }
  await page.keyboard.up('Shift');
  assert.ok(visited.has('나중에') && visited.has('지금 업데이트') && visited.size === 2, [...visited].join());
  for (const digit of ['2', '3', '4']) {
    await page.keyboard.down('Control');
    await page.keyboard.press(digit);
    await page.keyboard.up('Control');
  }
  await page.keyboard.press('Escape');
  await sleep(300);
  assert.equal(await screen(), first);
  assert.ok(await page.$('[data-view="update-dialog"] [data-status="available"]'), 'Escape leaves it open');
});

test('a bad signature, a cut download, a package that climbs out and an older release are refused and change nothing', async () => {
  const page = await pageOf(browser, 'main');
  const before = snapshot(path.dirname(install));
  // The dialog says what failed first: the signature, the download or the writing.
  const reasons = {
    badsig: /^새 버전의 서명을 확인하지 못해 설치하지 않았습니다: /,
    truncated: /^새 버전을 내려받지 못했습니다: /,
    climb: /^내려받은 새 버전을 설치하지 못했습니다: /,
    absolute: /^내려받은 새 버전을 설치하지 못했습니다: /,
    downgrade: /^새 버전의 서명을 확인하지 못해 설치하지 않았습니다: /,
    mismatch: /^새 버전의 서명을 확인하지 못해 설치하지 않았습니다: /,
  };
  for (const m of ['badsig', 'truncated', 'climb', 'absolute', 'downgrade', 'mismatch']) {
    mode = m;
    await page.reload();
    await page.waitForSelector('[data-view="update-dialog"] [data-status="available"]', { timeout: 30000 });
    assert.match(await dialogText(page), /새 버전이 나왔습니다.*v9\.9\.9|v9\.9\.9.*새 버전이 나왔습니다/s);
    await page.evaluate(() => [...document.querySelectorAll('[data-view="update-dialog"] button')].find((b) => b.textContent === '지금 업데이트').click());
    await page.waitForSelector('[data-view="update-dialog"] [data-status="failed"]', { timeout: 30000 });
    assert.match(await dialogText(page), /업데이트하지 못했습니다/);
    assert.match(await page.$eval('[data-reason]', (e) => e.textContent), reasons[m], m);
    assert.deepEqual(snapshot(path.dirname(install)), before, m);
    if (m === 'badsig') await closeAndReopenFromSidebar(page);
  }
  assert.equal(fs.existsSync(path.join(dir, 'abs-evil')), false);
  assert.equal(fs.existsSync(path.join(dir, 'install', 'evil')), false);
});

// The dialog of a copy that cannot replace itself: the offer, why not, and
// where the package is; "직접 받기" in place of "지금 업데이트".
async function expectManualOffer(page, reason) {
  await page.waitForSelector('[data-view="update-dialog"] [data-status="available"] [data-manual]', { timeout: 30000 });
  const text = await page.$eval('[data-manual]', (e) => e.textContent);
  assert.match(text, /^이 kelto는 스스로 업데이트할 수 없습니다: /);
  assert.ok(text.includes(reason), text);
  assert.ok(text.includes(`https://127.0.0.1:${port}/Kelto-linux-x86_64.tar.gz`), text);
  const buttons = await page.$$eval('[data-view="update-dialog"] button', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(buttons, ['나중에', '직접 받기']);
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'e2e-update-manual.png') });
  await page.setViewport({ width: 720, height: 480 });
  await page.screenshot({ path: path.join(shots, 'e2e-update-manual-720x480.png') });
  await page.setViewport(null);
}

test("with a file of the user's in its folder the app will not update itself, and the file stays", async () => {
  const page = await pageOf(browser, 'main');
  fs.writeFileSync(path.join(install, 'notes.txt'), 'my notes');
  const before = snapshot(path.dirname(install));
  mode = 'good';
  await page.reload();
  await expectManualOffer(page, 'notes.txt');
  // Asked all the same, the native side refuses before downloading anything.
  await attachBridge(page);
  const r = await call(page, 'native', 'updater.download_and_install');
  assert.equal(r.ok, false);
  assert.match(r.payload, /^이 kelto는 스스로 업데이트할 수 없습니다: .*notes\.txt/);
  assert.deepEqual(snapshot(path.dirname(install)), before);
  fs.rmSync(path.join(install, 'notes.txt'));
});

test('run from a folder it shares with other programs, the app will not update itself and changes nothing', async () => {
  // ~/.local/bin as a user may have it: kelto beside their own things.
  const shared = path.join(dir, 'home-bin');
  fs.mkdirSync(path.join(shared, 'helpers'), { recursive: true });
  for (const name of ['kelto', 'kelto-hook']) fs.copyFileSync(path.join(buildDir, name), path.join(shared, name));
  fs.chmodSync(path.join(shared, 'kelto'), 0o755);
  fs.writeFileSync(path.join(shared, 'mytool'), '#!/bin/sh\n', { mode: 0o755 });
  fs.writeFileSync(path.join(shared, 'notes.txt'), 'my notes');
  fs.writeFileSync(path.join(shared, 'helpers', 'run.sh'), 'echo hi\n');
  const before = snapshot(shared);
  const devPort = await freePort();
  const env = updaterAppEnv(path.join(dir, 'second'), devPort);
  mode = 'good';
  const log = fs.openSync(path.join(dir, 'second.log'), 'a');
  const second = spawn(path.join(shared, 'kelto'), [], { env, stdio: ['ignore', log, log] });
  let other;
  try {
    await waitForDevTools(devPort);
    other = await puppeteer.connect({ browserURL: `http://127.0.0.1:${devPort}`, defaultViewport: null });
    const page = await pageOf(other, 'main');
    await expectManualOffer(page, `${shared} 폴더에는 kelto 패키지의 파일 목록(kelto-files.txt)이 없습니다`);
    await attachBridge(page);
    const r = await call(page, 'native', 'updater.download_and_install');
    assert.equal(r.ok, false);
    assert.deepEqual(snapshot(shared), before);
  } finally {
    other?.disconnect();
    second.kill('SIGKILL');
  }
});

test('a good package installs with progress and the app restarts as the new version', async () => {
  const page = await pageOf(browser, 'main');
  mode = 'good';
  await page.reload();
  await page.waitForSelector('[data-view="update-dialog"] [data-status="available"]', { timeout: 30000 });
  assert.match(await dialogText(page), /더 빨라졌습니다/);
  await page.evaluate(() => [...document.querySelectorAll('[data-view="update-dialog"] button')].find((b) => b.textContent === '지금 업데이트').click());
  await page.waitForSelector('[data-view="update-dialog"] [data-status="working"]', { timeout: 10000 });
  const code = await Promise.race([app.exited, sleep(30000).then(() => 'still running')]);
  assert.equal(code, 0);
  const end = Date.now() + 10000;
  while (!fs.existsSync(marker) && Date.now() < end) await sleep(100);
  assert.equal(fs.readFileSync(marker, 'utf8'), `9.9.9 ${startArgs.join(' ')}\n`);
  assert.equal(fs.readFileSync(path.join(install, 'kelto-hook'), 'utf8'), 'hook');
  assert.deepEqual(fs.readdirSync(install).sort(), ['kelto', 'kelto-files.txt', 'kelto-hook', 'share']);
  assert.ok(fs.existsSync(path.join(install, 'share/applications/kelto.desktop')));
  assert.deepEqual(fs.readdirSync(path.dirname(install)), ['kelto-app']);
});
