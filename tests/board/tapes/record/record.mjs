// Records one tape: sets up a fresh folder (setup.sh), starts the API
// stand-in, drives the real client in tmux by the steps of the sequence
// (sequences.mjs), and meanwhile watches what the client writes: the
// registry files, transcripts and rollouts, the hook runs (stdin kept by
// hookcap.sh, paired with the event line kelto-hook wrote), and the
// client's processes. Writes tests/board/tapes/<name>.tape.jsonl.
//
//   node record.mjs <name> [--installer <program>] [--port <n>]
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { sequences, CLAUDE, CODEX } from './sequences.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../../..');
const args = process.argv.slice(2);
const name = args[0];
const opt = (k, d) => { const i = args.indexOf(k); return i >= 0 ? args[i + 1] : d; };
const installer = opt('--installer', path.join(root, 'build/rec/install_hooks'));
const port = Number(opt('--port', 8700 + Math.floor(Math.random() * 200)));
const seqDef = sequences[name];
if (!seqDef) { console.error('no such sequence: ' + name); process.exit(2); }

const clients = path.join(root, 'build/clients/node_modules');
const claudeBin = path.join(clients, '@anthropic-ai/claude-code/bin/claude.exe');
const codexBin = path.join(clients, '@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex');

// Codex's daemon outlives its screens and holds a control socket named
// after CODEX_HOME: one left from an earlier recording of this tape would
// answer the new screens. Only daemons of this recording folder are ended.
function endDaemons(folder) {
  for (const n of fs.readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${n}/cmdline`, 'utf8'); } catch { continue; }
    if (cmd.startsWith(folder + '/') && cmd.includes('\0app-server')) { try { process.kill(Number(n)); } catch {} }
  }
}
endDaemons(path.join(root, 'build/rec', name));
const rec = execFileSync(path.join(here, 'setup.sh'), [name, String(port), installer], { encoding: 'utf8' }).trim();
const HOME = path.join(rec, 'home');
const CODEX_HOME = path.join(HOME, '.codex');
const PROJECT = path.join(rec, 'project');
const PROJECT_KEY = PROJECT.replace(/[^a-zA-Z0-9]/g, '-');
const KELTO = path.join(HOME, '.local/share/kelto');
const CAPTURE = path.join(rec, 'capture');
fs.mkdirSync(path.join(HOME, 'tmp'), { recursive: true });
if (seqDef.prepare) seqDef.prepare({ HOME, CODEX_HOME, PROJECT, rec });

const env = {
  PATH: `${path.dirname(codexBin)}:${path.join(clients, '.bin')}:/usr/local/bin:/usr/bin:/bin`,
  HOME, CODEX_HOME, KELTO_HOME: KELTO, TAPE_CAPTURE: CAPTURE, TMPDIR: path.join(HOME, 'tmp'),
  TERM: 'xterm-256color', LANG: 'C.UTF-8', USER: 'rec',
  ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`, ANTHROPIC_API_KEY: 'sk-ant-standin-0000000000000000000000',
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1', DISABLE_TELEMETRY: '1',
  STANDIN_API_KEY: 'standin', TAPE_HTTP_PORT: String(port + 1000),
};

// ---- placeholders -----------------------------------------------------------

function placeholder(s) {
  return s.split(CODEX_HOME).join('${CODEX_HOME}').split(HOME).join('${HOME}')
    .split(PROJECT).join('${PROJECT}').split(PROJECT_KEY).join('${PROJECT_KEY}');
}
function placeholderDeep(v) {
  if (typeof v === 'string') return placeholder(v);
  if (Array.isArray(v)) return v.map(placeholderDeep);
  if (v && typeof v === 'object') { const o = {}; for (const [k, x] of Object.entries(v)) o[placeholder(k)] = placeholderDeep(x); return o; }
  return v;
}

// ---- the tape ---------------------------------------------------------------

const t0 = Date.now();
const steps = [];
const push = (t, step) => steps.push({ t: t - t0, ...step });
const sessions = [];  // in the order first seen
const noteSession = (id) => { if (id && !sessions.includes(id)) sessions.push(id); };
const raw = { transcripts: new Map() };  // file -> whole text, for fixtures

// ---- watchers ---------------------------------------------------------------

function walk(dir, out = []) {
  let ents;
  try { ents = fs.readdirSync(dir, { withFileTypes: true }); } catch { return out; }
  for (const e of ents) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out); else if (e.name.endsWith('.jsonl')) out.push(p);
  }
  return out;
}

const registry = new Map();  // pid -> text
function pollRegistry(now) {
  const dir = path.join(HOME, '.claude/sessions');
  let names = [];
  try { names = fs.readdirSync(dir).filter((n) => /^\d+\.json$/.test(n)); } catch {}
  const seen = new Set();
  for (const n of names) {
    const pid = Number(n.slice(0, -5));
    seen.add(pid);
    let text;
    try { text = fs.readFileSync(path.join(dir, n), 'utf8'); } catch { continue; }
    if (registry.get(pid) !== text) {
      // A half-written file shows up as invalid JSON: wait for the whole.
      try { const o = JSON.parse(text); noteSession(o.sessionId); } catch { continue; }
      registry.set(pid, text);
      push(now, { registry: { pid, text: placeholder(text) } });
    }
  }
  for (const pid of [...registry.keys()]) {
    if (!seen.has(pid) && registry.get(pid) !== null) { registry.set(pid, null); push(now, { registry: { pid, text: null } }); }
  }
}

// Every Codex home a sequence uses: CODEX_HOME and any folder of HOME that
// holds one (a second home), each once whatever links lead to it.
// Folders of HOME and of its folders (a home kept deeper, reached through a
// link and `..`), but the clients' own.
function homeFolders() {
  const out = [];
  const skip = new Set(['.local', '.claude', '.cache', 'tmp', '.npm', 'sessions', 'thread-writer-locks', 'packages']);
  const list = (d) => { try { return fs.readdirSync(d, { withFileTypes: true }).filter((e) => e.isDirectory() && !skip.has(e.name)); } catch { return []; } };
  for (const e of list(HOME)) {
    const d = path.join(HOME, e.name);
    out.push(d);
    for (const f of list(d)) out.push(path.join(d, f.name));
  }
  return out;
}
function codexHomes() {
  const homes = new Map();  // real path -> the path as the sequence spells it
  for (const d of [CODEX_HOME, ...homeFolders()]) {
    try { if (fs.statSync(path.join(d, 'sessions')).isDirectory() && !homes.has(fs.realpathSync(d))) homes.set(fs.realpathSync(d), d); } catch {}
  }
  return [...homes.values()];
}

const tails = new Map();  // file -> {size, rest}
function pollTranscripts(now) {
  const files = [...walk(path.join(HOME, '.claude/projects')), ...codexHomes().flatMap((h) => walk(path.join(h, 'sessions')))];
  for (const f of files) {
    let st;
    try { st = fs.statSync(f); } catch { continue; }
    const cur = tails.get(f) || { size: 0, rest: '' };
    if (st.size === cur.size) continue;
    if (st.size < cur.size) { cur.size = 0; cur.rest = ''; }
    const fd = fs.openSync(f, 'r');
    const buf = Buffer.alloc(st.size - cur.size);
    fs.readSync(fd, buf, 0, buf.length, cur.size);
    fs.closeSync(fd);
    cur.size = st.size;
    const text = cur.rest + buf.toString('utf8');
    const cut = text.lastIndexOf('\n') + 1;
    cur.rest = text.slice(cut);
    tails.set(f, cur);
    if (cut > 0) {
      const whole = text.slice(0, cut);
      raw.transcripts.set(f, (raw.transcripts.get(f) || '') + whole);
      push(now, { append: { file: placeholder(f), text: placeholder(whole) } });
    }
  }
}

// Hook runs: the stdin and arguments hookcap.sh kept, paired with the line
// kelto-hook wrote by the parent process both name.
const hookFiles = new Set();
const pendingHooks = [];  // {base, ppid, agent, event, stdin, seenAt}
const eventTail = { size: new Map(), rest: new Map() };
const pendingLines = [];
function pollHooks(now) {
  const dir = path.join(CAPTURE, 'hooks');
  let names = [];
  try { names = fs.readdirSync(dir).filter((n) => n.endsWith('.args')); } catch {}
  for (const n of names.sort()) {
    if (hookFiles.has(n)) continue;
    const base = n.slice(0, -5);
    let argsText, stdin;
    try { argsText = fs.readFileSync(path.join(dir, n), 'utf8'); stdin = fs.readFileSync(path.join(dir, base + '.in'), 'utf8'); } catch { continue; }
    const a = argsText.split('\n');
    if (a.length < 2 || !argsText.endsWith('\n')) continue;
    hookFiles.add(n);
    const get = (k) => { const i = a.indexOf(k); return i >= 0 ? a[i + 1] : null; };
    pendingHooks.push({ base, ppid: Number(a[0]), agent: get('--agent'), event: get('--event'), stdin, startedAt: Number(base.split('-')[0]), seenAt: now });
  }
  const edir = path.join(KELTO, 'events');
  let efiles = [];
  try { efiles = fs.readdirSync(edir).filter((n) => n.endsWith('.jsonl')).sort(); } catch {}
  for (const n of efiles) {
    const f = path.join(edir, n);
    let st; try { st = fs.statSync(f); } catch { continue; }
    const size = eventTail.size.get(f) || 0;
    if (st.size <= size) continue;
    const fd = fs.openSync(f, 'r');
    const buf = Buffer.alloc(st.size - size);
    fs.readSync(fd, buf, 0, buf.length, size);
    fs.closeSync(fd);
    eventTail.size.set(f, st.size);
    const text = (eventTail.rest.get(f) || '') + buf.toString('utf8');
    const cut = text.lastIndexOf('\n') + 1;
    eventTail.rest.set(f, text.slice(cut));
    for (const l of text.slice(0, cut).split('\n').filter(Boolean)) pendingLines.push({ text: l, obj: JSON.parse(l), seenAt: now });
  }
  for (let i = 0; i < pendingHooks.length; i++) {
    const h = pendingHooks[i];
    const j = pendingLines.findIndex((l) => l.obj.ppid === h.ppid && l.obj.agent === h.agent);
    const stale = now - h.seenAt > 4000;
    if (j < 0 && !stale) continue;
    const line = j >= 0 ? pendingLines.splice(j, 1)[0] : null;
    pendingHooks.splice(i--, 1);
    let stdin;
    try { stdin = JSON.parse(h.stdin); } catch { stdin = h.stdin; }
    if (stdin && stdin.session_id) noteSession(stdin.session_id);
    const t = line ? line.obj.t : h.startedAt;
    push(t, { hook: { agent: h.agent, event: h.event, stdin: placeholderDeep(stdin), line: line ? JSON.parse(placeholder(line.text)) : null } });
  }
  // Lines no wrapper run explains (none expected): kept, so nothing hides.
  for (let i = 0; i < pendingLines.length; i++) {
    if (now - pendingLines[i].seenAt > 4000) {
      const l = pendingLines.splice(i--, 1)[0];
      push(l.obj.t, { hook: { agent: l.obj.agent, event: l.obj.event, stdin: null, line: JSON.parse(placeholder(l.text)) } });
    }
  }
}

// The client's processes: everything below the tmux panes, and what moved
// away from them (Codex's daemon), by role.
const procs = new Map();  // pid -> {start, ppid, role}
let panePids = new Set();
function readStat(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    if (f[0] === 'Z' || f[0] === 'X') return null;
    return { ppid: Number(f[1]), start: f[19] };
  } catch { return null; }
}
function roleOf(pid) {
  let cmd;
  try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean); } catch { return null; }
  if (!cmd.length) return null;
  const exe = path.basename(cmd[0]);
  const all = cmd.join(' ');
  if (all.includes('http.server')) return exe.startsWith('python') ? 'shell' : null;
  if (exe === 'claude.exe' || exe === 'claude') return 'claude';
  if (exe === 'codex') {
    if (cmd[1] === 'app-server') return cmd.includes('--managed-daemon') ? 'codex app-server daemon' : null;
    return cmd[1] === 'exec' ? 'codex exec' : 'codex tui';
  }
  return null;
}
// The homes a client process was given, as the user spelled them: Codex
// reports the real folder in its hooks while its environment keeps the
// spelling (a trailing slash, a link).
function homesOf(pid) {
  let env;
  try { env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0'); } catch { return {}; }
  const out = {};
  for (const k of ['HOME', 'CODEX_HOME']) {
    const e = env.find((x) => x.startsWith(k + '='));
    if (e !== undefined) out[k] = placeholder(e.slice(k.length + 1));
  }
  return { env: out };
}
// Where the process runs (the kernel's own reading, links resolved) and
// its command line, the program named by its file name alone.
function placeOf(pid) {
  const out = {};
  try { out.cwd = placeholder(fs.readlinkSync(`/proc/${pid}/cwd`)); } catch {}
  try {
    const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    if (argv.length && argv[argv.length - 1] === '') argv.pop();
    if (argv.length) out.argv = [path.basename(argv[0]), ...argv.slice(1).map(placeholder)];
  } catch {}
  return out;
}

// Codex's thread locks: each CODEX_HOME's thread-writer-locks, looked up in
// the kernel's table. The table is handed out a page per read and can tear
// while others lock: a lock counts as held when either of two reads shows it.
const threadLocks = new Map();  // real path -> {held, kind}
function lockHomes() {
  const homes = new Set();
  const tryHome = (d) => { try { if (fs.statSync(path.join(d, 'thread-writer-locks')).isDirectory()) homes.add(fs.realpathSync(d)); } catch {} };
  tryHome(CODEX_HOME);
  for (const d of homeFolders()) tryHome(d);
  return [...homes];
}
function lockTable() {
  const held = new Map();  // "maj:min:ino" -> kind
  for (let i = 0; i < 2; i++) {
    let text = '';
    try { text = fs.readFileSync('/proc/locks', 'utf8'); } catch { return held; }
    for (const l of text.split('\n')) {
      const w = l.trim().split(/\s+/);
      if (w.length < 6 || w[1] === '->') continue;
      held.set(w[5], w[1]);
    }
  }
  return held;
}
function pollLocks(now) {
  const homes = lockHomes();
  if (!homes.length) return;
  const table = lockTable();
  const seen = new Set();
  for (const home of homes) {
    const dir = path.join(home, 'thread-writer-locks');
    let names = [];
    try { names = fs.readdirSync(dir); } catch { continue; }
    for (const n of names) {
      const f = path.join(dir, n);
      let st;
      try { st = fs.statSync(f); } catch { continue; }
      seen.add(f);
      const major = Math.floor(st.dev / 256) & 0xfff, minor = (st.dev & 0xff) | (Math.floor(st.dev / 4096) & 0xfff00);
      const dev = `${major.toString(16).padStart(2, '0')}:${minor.toString(16).padStart(2, '0')}:${st.ino}`;
      const kind = table.get(dev) || null;
      const known = threadLocks.get(f);
      if (known && known.held === !!kind) continue;
      threadLocks.set(f, { held: !!kind, kind });
      push(now, { lock: { file: placeholder(f), held: !!kind, ...(kind ? { kind } : {}) } });
    }
  }
  for (const [f, k] of threadLocks) {
    if (seen.has(f)) continue;
    threadLocks.delete(f);
    push(now, { lock: { file: placeholder(f), held: false, removed: true } });
  }
}

// Codex's own settings of each home, whole at every change: which hooks
// the user trusted and switched off in /hooks (config.toml), and the hooks
// installed (hooks.json).
const settings = new Map();  // file -> text
function pollSettings(now) {
  for (const home of codexHomes()) {
    for (const n of ['hooks.json', 'config.toml']) {
      let f = path.join(home, n);
      try { f = path.join(fs.realpathSync(home), n); } catch {}
      let text;
      try { text = fs.readFileSync(f, 'utf8'); } catch { continue; }
      if (settings.get(f) === text) continue;
      settings.set(f, text);
      push(now, { write: { file: placeholder(f), text: placeholder(text) } });
    }
  }
}

function pollProcs(now) {
  let pids;
  try { pids = fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number); } catch { return; }
  const stats = new Map();
  for (const p of pids) { const s = readStat(p); if (s) stats.set(p, s); }
  const under = (p) => { for (let i = 0; i < 64 && p > 1; i++) { if (panePids.has(p) || procs.has(p)) return true; p = stats.get(p)?.ppid; if (!p) return false; } return false; };
  for (const [p, s] of stats) {
    const known = procs.get(p);
    if (known) {
      if (known.start !== s.start) continue;
      if (known.ppid !== s.ppid) { known.ppid = s.ppid; push(now, { process: { pid: p, start: s.start, alive: true, role: known.role, ppid: s.ppid } }); }
      continue;
    }
    if (!under(s.ppid) && !panePids.has(p)) continue;
    const role = roleOf(p);
    if (!role) continue;
    // A fork of a client process, before it runs another program, still
    // carries the parent's command line: not a process of its own role.
    if (procs.get(s.ppid)?.role === role) continue;
    procs.set(p, { start: s.start, ppid: s.ppid, role });
    push(now, { process: { pid: p, start: s.start, alive: true, role, ppid: s.ppid, ...homesOf(p), ...placeOf(p) } });
  }
  for (const [p, k] of procs) {
    const s = stats.get(p);
    if (!s || s.start !== k.start) { procs.delete(p); push(now, { process: { pid: p, start: k.start, alive: false, role: k.role, ppid: k.ppid } }); }
  }
}

// ---- tmux -------------------------------------------------------------------

const sock = ['-L', process.env.TAPE_TMUX_SOCKET || 'kelto-tapes'];
const tmux = (...a) => execFileSync('tmux', [...sock, ...a], { encoding: 'utf8' });
const screens = [];
function openScreen(cmd, envOver = {}) {
  const s = `${name}-${screens.length + 1}`;
  const envArgs = Object.entries({ ...env, ...envOver }).filter(([, v]) => v !== null).map(([k, v]) => `${k}=${v}`);
  tmux('new-session', '-d', '-s', s, '-x', '160', '-y', '48', '-c', PROJECT, 'env', '-i', ...envArgs, ...cmd);
  const pid = Number(tmux('display-message', '-p', '-t', s, '#{pane_pid}').trim());
  panePids.add(pid);
  screens.push(s);
  return s;
}
const pane = (s) => { try { return tmux('capture-pane', '-p', '-t', s); } catch { return ''; } };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- running ----------------------------------------------------------------

const standinLog = path.join(rec, 'standin.jsonl');
const standin = spawn('node', [path.join(here, 'standin.mjs'), String(port), standinLog], { stdio: 'ignore', env: { ...process.env, TAPE_HTTP_PORT: env.TAPE_HTTP_PORT } });
await sleep(400);

let polling = true;
function pollAll(now) {
  pollRegistry(now);
  pollTranscripts(now);
  pollHooks(now);
}
(async () => {
  let k = 0;
  while (polling) {
    pollAll(Date.now());
    if (k++ % 5 === 0) { pollProcs(Date.now()); pollLocks(Date.now()); pollSettings(Date.now()); }
    await sleep(15);
  }
})();

const sid = (ref) => (typeof ref === 'string' && /^S\d+$/.test(ref) ? sessions[Number(ref.slice(1)) - 1] : ref);
const clientCmd = (which, extra = []) => (which === 'codex' ? [codexBin, ...extra] : [claudeBin, ...extra]);

const ctx = {
  screen: null, HOME, CODEX_HOME, PROJECT, rec, sessions,
  // `envOver`: the user's own spelling of a home (null leaves a name out).
  open: (which, extra, envOver) => { ctx.screen = openScreen(clientCmd(which, extra), envOver); return ctx.screen; },
  // The install copies kelto-hook into kelto's folder again: the capturing
  // wrapper goes back in its place, as setup.sh put it.
  installHooks: (codexHome) => {
    execFileSync(installer, [path.join(root, 'build/kelto-hook')], { env: { ...process.env, HOME, CODEX_HOME: codexHome, KELTO_HOME: KELTO } });
    fs.renameSync(path.join(KELTO, 'bin/kelto-hook'), path.join(KELTO, 'bin/kelto-hook.real'));
    fs.copyFileSync(path.join(here, 'hookcap.sh'), path.join(KELTO, 'bin/kelto-hook'));
    fs.chmodSync(path.join(KELTO, 'bin/kelto-hook'), 0o755);
  },
  keys: (...k) => tmux('send-keys', '-t', ctx.screen, ...k),
  type: async (text) => { tmux('send-keys', '-t', ctx.screen, '-l', text); await sleep(300); tmux('send-keys', '-t', ctx.screen, 'Enter'); },
  pane: () => pane(ctx.screen),
  waitFor: async (re, ms = 30000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) { if (re.test(pane(ctx.screen))) return true; await sleep(100); }
    throw new Error(`waited ${ms} ms for ${re} on ${ctx.screen}:\n${pane(ctx.screen)}`);
  },
  sleep,
  user: (text) => push(Date.now(), { user: text }),
  // A truth rests on what the client wrote: the screen may show a change a
  // moment before the file has it, so the files are read once more first.
  truth: async (count, rows) => {
    await sleep(250);
    pollAll(Date.now());
    push(Date.now(), { truth: { count, rows } });
  },
  ack: (agent, s) => push(Date.now(), { ack: { agent, session: s } }),
  run: (cmd, opts = {}) => execFileSync(cmd[0], cmd.slice(1), { cwd: PROJECT, env, encoding: 'utf8', ...opts }),
  // Waits until the n-th hook run of that event has written its line.
  waitEvent: async (event, n, ms = 30000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (steps.filter((x) => x.hook && x.hook.event === event).length >= n) return;
      await sleep(50);
    }
    throw new Error(`waited ${ms} ms for ${event} #${n} on ${ctx.screen}:\n${pane(ctx.screen)}`);
  },
};

let failure = null;
try {
  await seqDef.run(ctx);
} catch (e) {
  failure = e;
  console.error(String(e.stack || e));
}
await sleep(seqDef.settle ?? 1500);
polling = false;
await sleep(100);
pollHooks(Date.now() + 10000);
for (const s of screens) { try { fs.writeFileSync(path.join(rec, `${s}.pane.txt`), pane(s)); } catch {} }
if (!seqDef.keepRunning) {
  for (const s of screens) { try { tmux('kill-session', '-t', s); } catch {} }
}
standin.kill();
if (!seqDef.keepRunning) endDaemons(rec);

// At one instant the evidence comes before what the user did and the truth
// that rests on it.
const late = (x) => (x.truth || x.ack || x.user ? 1 : 0);
steps.sort((a, b) => a.t - b.t || late(a) - late(b));
// Session refs are named once the tape has seen the sessions.
for (const x of steps) {
  if (x.ack) x.ack.session = sid(x.ack.session);
  if (x.truth) { const r = {}; for (const [k, v] of Object.entries(x.truth.rows)) r[sid(k) ?? k] = v; x.truth.rows = r; }
}
// Links the sequence made in HOME (a home kept in dotfiles): the replay
// makes them again.
const links = [];
(function findLinks(dir, depth) {
  let ents = [];
  try { ents = fs.readdirSync(dir, { withFileTypes: true }); } catch { return; }
  for (const e of ents) {
    const p = path.join(dir, e.name);
    if (e.isSymbolicLink()) links.push({ path: placeholder(p), to: placeholder(fs.readlinkSync(p)) });
    else if (e.isDirectory() && depth > 0 && !['.local', '.claude', '.cache', 'tmp', '.npm'].includes(e.name) && !e.name.startsWith('.codex')) findLinks(p, depth - 1);
  }
})(HOME, 1);
const header = { tape: name, client: seqDef.client === 'codex' ? CODEX : CLAUDE, sequence: seqDef.sequence, recorded: true, t0, ...(links.length ? { links } : {}) };
const out = [header, ...steps].map((o) => JSON.stringify(o)).join('\n') + '\n';
const dest = failure ? path.join(rec, `${name}.tape.jsonl`) : path.join(root, 'tests/board/tapes', `${name}.tape.jsonl`);
fs.writeFileSync(dest, out);
for (const [f, text] of raw.transcripts) {
  const copy = path.join(rec, 'transcripts', placeholder(f).replace(/^\$\{[A-Z_]+\}\//, '').replace(/[${}]/g, ''));
  fs.mkdirSync(path.dirname(copy), { recursive: true });
  fs.writeFileSync(copy, placeholder(text));
}
console.log(`${failure ? 'FAILED, kept in' : 'wrote'} ${dest}: ${steps.length} steps, sessions ${sessions.join(' ')}`);
process.exit(failure ? 1 : 0);
