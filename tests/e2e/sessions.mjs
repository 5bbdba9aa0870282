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
