// Agent sessions laid out for the real app: events through the real
// kelto-hook, the live file through its status-line mode, Claude Code's
// session registry naming a live process, and transcripts with replies.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { hookBin } from './harness.mjs';

function hook(env, args, input) {
  const r = spawnSync(hookBin, args, {
    input: JSON.stringify(input),
    env: { PATH: env.PATH, HOME: env.HOME, KELTO_HOME: env.KELTO_HOME, TZ: env.TZ },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`kelto-hook ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

export const hookEvent = (env, agent, event, input) => hook(env, ['--agent', agent, '--event', event], input);
export const statusLine = (env, input) => hook(env, ['statusline'], input);

/** A process that stands for a running agent until the test ends. */
export function liveProcess() {
  const child = spawn('sleep', ['3600'], { stdio: 'ignore' });
  return { pid: child.pid, stop: () => child.kill('SIGKILL') };
}

/** `status` holds the registry's status members (status, waitingFor, statusUpdatedAt) when given. */
export function registerClaudeSession(env, { pid, sessionId, cwd, logPath, name, status }) {
  const dir = path.join(env.HOME, '.claude', 'sessions');
  fs.mkdirSync(dir, { recursive: true });
  const entry = { pid, sessionId, cwd, logPath, updatedAt: Date.now(), ...status };
  if (name) entry.name = name;
  fs.writeFileSync(path.join(dir, `${pid}.json`), JSON.stringify(entry));
}

/** A transcript of one prompt and its replies. */
export function claudeTranscript(env, project, sessionId, prompt, replies) {
  const file = path.join(env.HOME, '.claude', 'projects', project, `${sessionId}.jsonl`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const lines = [JSON.stringify({ type: 'user', message: { role: 'user', content: prompt } })];
  for (const text of replies) {
    lines.push(
      JSON.stringify({
        type: 'assistant',
        message: { role: 'assistant', stop_reason: 'end_turn', content: [{ type: 'text', text }] },
      }),
    );
  }
  fs.writeFileSync(file, lines.join('\n') + '\n');
  return file;
}

/** `trees` work trees of `perTree` Codex sessions each, every other one waiting. */
export function boardSessions(dir, env, trees, perTree) {
  env.GIT_CEILING_DIRECTORIES = dir;
  for (let t = 0; t < trees; t++) {
    const cwd = path.join(dir, 'work', `tree-${t}`);
    fs.mkdirSync(cwd, { recursive: true });
    for (let s = 0; s < perTree; s++) {
      const base = { session_id: `bench-${t}-${s}`, cwd };
      hookEvent(env, 'codex', 'UserPromptSubmit', { ...base, prompt: `작업 ${t}-${s}: 테스트를 고쳐 줘` });
      if (s % 2 === 1) hookEvent(env, 'codex', 'Stop', base);
    }
  }
}

/**
 * A stand-in for a Codex process. Codex runs every command of an event's
 * groups in its hooks.json through a shell of its own (`$SHELL -lc`), with
 * the event's payload on standard input; the stand-in does the same with the
 * commands kelto installed, one event at a time, until it is killed (the
 * user quits Codex).
 */
export function codexProcess(env, name) {
  const spool = path.join(path.dirname(env.KELTO_HOME), 'codex-spool', name);
  fs.mkdirSync(spool, { recursive: true });
  const child = spawn(
    '/bin/sh',
    ['-c', 'while IFS= read -r e; do /bin/sh -c "$(cat "$e.cmd")" <"$e.json"; echo "$e"; done; exec sleep 3600'],
    { env: { PATH: env.PATH, HOME: env.HOME, KELTO_HOME: env.KELTO_HOME, TZ: env.TZ }, stdio: ['pipe', 'pipe', 'ignore'] },
  );
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let out = '';
  let waiters = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    out += d;
    waiters = waiters.filter((w) => !(out.includes(`${w.file}\n`) && (w.resolve(), true)));
  });
  let n = 0;
  const hooksFile = path.join(env.HOME, '.codex', 'hooks.json');
  return {
    pid: child.pid,
    /** Runs the installed commands of `event`; fails when kelto installed none. */
    async fire(event, input) {
      const groups = JSON.parse(fs.readFileSync(hooksFile, 'utf8')).hooks?.[event];
      if (!groups?.length) throw new Error(`no hook installed for Codex's ${event}`);
      for (const group of groups) {
        for (const h of group.hooks) {
          const file = path.join(spool, String(n++));
          fs.writeFileSync(`${file}.cmd`, h.command);
          fs.writeFileSync(`${file}.json`, JSON.stringify({ ...input, hook_event_name: event }));
          const done = new Promise((resolve) => waiters.push({ file, resolve }));
          child.stdin.write(`${file}\n`);
          await done;
        }
      }
    },
    async quit() {
      child.kill('SIGKILL');
      await exited;
    },
  };
}

/** A Codex rollout of one turn up to a command waiting for approval. */
export function codexRollout(env, sessionId, cwd, prompt) {
  const file = path.join(env.HOME, '.codex', 'sessions', '2026', '12', '16', `rollout-2026-12-16T09-00-00-${sessionId}.jsonl`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const timestamp = new Date().toISOString();
  const lines = [
    { timestamp, type: 'session_meta', payload: { id: sessionId, timestamp, cwd, originator: 'codex_cli_rs', cli_version: '0.177.3' } },
    { timestamp, type: 'turn_context', payload: { cwd, approval_policy: 'on-request', model: 'gpt-5.3-codex' } },
    { timestamp, type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: prompt }] } },
    { timestamp, type: 'event_msg', payload: { type: 'user_message', message: prompt, images: [] } },
    {
      timestamp,
      type: 'response_item',
      payload: { type: 'function_call', name: 'shell', arguments: '{"command":["bash","-lc","rm -rf dist"]}', call_id: 'call_1' },
    },
  ];
  fs.writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  return file;
}

/** What Codex writes when the user declines its approval or stops the turn (Esc, Ctrl-C). */
export function codexInterrupted(file) {
  const line = { timestamp: new Date().toISOString(), type: 'event_msg', payload: { type: 'turn_aborted', turn_id: 'turn-1', reason: 'interrupted' } };
  fs.appendFileSync(file, JSON.stringify(line) + '\n');
}

/**
 * Today's one Claude Code request in the project folder work/shop, the
 * settings with the daily summary due at midnight (so a run is due at once),
 * and a Claude Code stand-in that answers a day summary of that work; sets
 * KELTO_CLAUDE_BIN and returns the stand-in's folder. With `hold`, every run
 * writes a line to `runs` (see agentRuns) and answers only once the file
 * "hold" in that folder is gone.
 */
export function scheduledDay(dir, env, { sessionId, notify, hold = false }) {
  // The scratch folder lies inside this repository's build folder: without
  // the ceiling the day would count this repository's commits as the shop's.
  env.GIT_CEILING_DIRECTORIES = dir;
  const cwd = path.join(dir, 'work', 'shop');
  fs.mkdirSync(cwd, { recursive: true });
  const start = new Date(new Date().toISOString().slice(0, 10) + 'T00:00:00Z').getTime();
  const at = (ms) => new Date(Math.min(start + ms, Date.now() - 1000)).toISOString();
  const base = { parentUuid: null, isSidechain: false, userType: 'external', cwd, sessionId, version: '2.1.3', gitBranch: 'main' };
  const lines = [
    { ...base, type: 'user', uuid: 'u0', timestamp: at(60_000), message: { role: 'user', content: '결제 화면 고쳐줘' } },
    {
      ...base, type: 'assistant', uuid: 'u1', timestamp: at(120_000), requestId: 'req_1',
      message: {
        model: 'claude-sonnet-4-5-20250929', id: 'm1', type: 'message', role: 'assistant',
        content: [{ type: 'text', text: '고쳤습니다' }], stop_reason: null, stop_sequence: null,
        usage: { input_tokens: 3, output_tokens: 1 },
      },
    },
  ];
  const transcripts = path.join(env.HOME, '.claude', 'projects', '-work-shop');
  fs.mkdirSync(transcripts, { recursive: true });
  fs.writeFileSync(path.join(transcripts, `${sessionId}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');

  const settings = {
    provider: 'claude', model: 'sonnet', codex_model: null, auto_summary_at: '00:00', onboarded: true,
    monthly_budget: null, show_cost: true, analytics: false, mirror_dir: null, obsidian_vault: null,
    mirror_daily: 'daily', mirror_weekly: 'weekly', mirror_monthly: 'monthly', notify, notify_open: 'kelto',
  };
  fs.mkdirSync(env.KELTO_HOME, { recursive: true });
  fs.writeFileSync(path.join(env.KELTO_HOME, 'settings.json'), JSON.stringify(settings));

  const summary = {
    headline: '결제 화면 정리',
    time: [{ label: '결제 화면', project: 'shop', turns: ['t1'], note: '꾸준히' }],
    blockers: [], visuals: [], open_updates: [],
    projects: [{ name: 'shop', summary: '결제 화면을 고쳤다.', done: ['결제 화면'], in_progress: [], next: [] }],
  };
  const bin = path.join(dir, 'agent');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'answer.json'), JSON.stringify({ type: 'result', is_error: false, result: JSON.stringify(summary) }));
  const script = path.join(bin, 'claude');
  if (hold) {
    fs.writeFileSync(path.join(bin, 'hold'), '');
    fs.writeFileSync(
      script,
      `#!/bin/sh\necho run >> '${bin}/runs'\ncat > /dev/null\nwhile [ -e '${bin}/hold' ]; do sleep 0.1; done\ncat '${bin}/answer.json'\n`,
      { mode: 0o755 },
    );
  } else {
    fs.writeFileSync(script, `#!/bin/sh\ncat > /dev/null\ncat '${bin}/answer.json'\n`, { mode: 0o755 });
  }
  env.KELTO_CLAUDE_BIN = script;
  return bin;
}

/** How many runs a holding stand-in of scheduledDay has started. */
export function agentRuns(bin) {
  try {
    return fs.readFileSync(path.join(bin, 'runs'), 'utf8').split('\n').filter(Boolean).length;
  } catch {
    return 0;
  }
}
