// The user's side of each tape: what is typed into the client's screen and
// when, and what the board must say after each piece of evidence (truth).
// Session refs "S1", "S2" are the sessions in the order the tape saw them.
import fs from 'node:fs';
import path from 'node:path';

export const CLAUDE = 'Claude Code 2.1.349';
export const CODEX = 'Codex 0.177.3';

const done = { state: 'turn_done', needs_ack: true };
const read = { state: 'turn_done', needs_ack: false };
const running = { state: 'running', needs_ack: false };
const permission = { state: 'permission', needs_ack: false };
const question = { state: 'question', needs_ack: false };

// ---- Claude Code -------------------------------------------------------------

async function claudeStart(c, extra = []) {
  c.open('claude', extra);
  await c.waitFor(/manual mode on|Make auto mode your default/, 30000);
  // 2.1.349 offers to make auto mode the default once the asking mode is
  // set: the user keeps the asking mode.
  if (/Make auto mode your default/.test(c.pane())) {
    await c.sleep(1000);
    c.keys('Down');
    await c.sleep(300);
    c.keys('Enter');
    c.user('answered "No, keep manual mode" to the auto-mode dialog');
    await c.waitFor(/manual mode on/, 30000);
  }
  await c.sleep(1000);
  c.user('the client shows its prompt');
}
async function claudeApprovalShown(c) {
  await c.waitFor(/Do you want to proceed\?/);
  await c.sleep(300);
}
async function claudeBgShell(c) {
  await c.type('BGSHELL start the dev server');
  c.user('typed a prompt that starts a background dev server');
  await claudeApprovalShown(c);
  await c.truth(1, { S1: permission });
  await c.sleep(1500);
  c.keys('Enter');
  c.user('approved the background Bash (Yes)');
  await c.truth(0, { S1: running });
  await c.waitEvent('Stop', 1);
  await c.truth(1, { S1: done });
}

export const sequences = {
  'claude-decline-bgshell': {
    client: 'claude',
    sequence: 'With a background dev server running, the user declines a Bash approval with Esc and stays at the prompt',
    async run(c) {
      await claudeStart(c);
      await claudeBgShell(c);
      await c.sleep(2000);
      c.ack('claude', 'S1');
      await c.truth(0, { S1: read });
      await c.type('APPROVE create a marker file');
      c.user('typed a prompt that asks for a Bash call');
      await c.truth(0, { S1: running });
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(2000);
      c.keys('Escape');
      c.user('pressed Esc on the approval (declined)');
      await c.waitFor(/What should Claude do instead\?/);
      await c.truth(0, { S1: read });
      await c.sleep(15000);
      c.user('still at the prompt, dev server still running');
    },
  },

  'claude-bgshell-turns': {
    client: 'claude',
    sequence: 'With a background dev server running, a turn finishes, then a second prompt is answered',
    async run(c) {
      await claudeStart(c);
      await claudeBgShell(c);
      await c.sleep(8000);
      await c.type('PLAIN and now a question');
      c.user('typed a second prompt');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 2);
      await c.truth(1, { S1: done });
      await c.sleep(8000);
      c.ack('claude', 'S1');
      await c.truth(0, { S1: read });
      await c.sleep(2000);
    },
  },

  'claude-decline-menus': {
    client: 'claude',
    sequence: 'The user declines an approval and opens /model within a second, holds it 20 s and closes it with Esc; then the same with /permissions',
    async run(c) {
      await claudeStart(c);
      for (const [i, menu] of ['/model', '/permissions'].entries()) {
        await c.type('APPROVE create a marker file');
        c.user('typed a prompt that asks for a Bash call');
        await c.truth(0, { S1: running });
        await claudeApprovalShown(c);
        await c.truth(1, { S1: permission });
        await c.sleep(1500);
        c.keys('Escape');
        c.user('pressed Esc on the approval (declined)');
        await c.truth(0, { S1: read });
        await c.sleep(250);
        await c.type(menu);
        c.user(`opened ${menu}`);
        await c.sleep(20000);
        c.keys('Escape');
        c.user(`closed ${menu} with Esc`);
        await c.sleep(4000);
        if (i === 0) c.user('back at the prompt');
      }
    },
  },

  'claude-approve-ask': {
    client: 'claude',
    sequence: 'The user approves a Bash call, then answers one AskUserQuestion and declines another with Esc',
    async run(c) {
      await claudeStart(c);
      await c.type('APPROVE create a marker file');
      c.user('typed a prompt that asks for a Bash call');
      await c.truth(0, { S1: running });
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(1500);
      c.keys('Enter');
      c.user('approved (Yes)');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(1500);
      c.ack('claude', 'S1');
      await c.truth(0, { S1: read });
      await c.type('ASK which color');
      c.user('typed a prompt that makes Claude ask a question');
      await c.truth(0, { S1: running });
      await c.waitFor(/Which color should the button be\?/);
      await c.truth(1, { S1: question });
      await c.sleep(2000);
      c.keys('Enter');
      c.user('picked the first option');
      await c.sleep(1000);
      if (/Submit/i.test(c.pane())) { c.keys('Enter'); c.user('submitted the answers'); }
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 2);
      await c.truth(1, { S1: done });
      await c.sleep(1500);
      c.ack('claude', 'S1');
      await c.truth(0, { S1: read });
      await c.type('ASK again which color');
      c.user('typed a prompt that makes Claude ask a question');
      await c.truth(0, { S1: running });
      await c.waitFor(/Which color should the button be\?/);
      await c.truth(1, { S1: question });
      await c.sleep(2000);
      c.keys('Escape');
      c.user('pressed Esc on the question (declined)');
      await c.sleep(1000);
      await c.truth(0, { S1: read });
      await c.sleep(8000);
    },
  },

  'claude-bg-subagent': {
    client: 'claude',
    sequence: 'A turn starts a background subagent and stops; the subagent finishes and Claude answers in a follow-up turn of its own',
    async run(c) {
      await claudeStart(c);
      await c.type('SUBAGENT check in the background');
      c.user('typed a prompt that starts a background subagent');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 2, 60000);
      await c.truth(1, { S1: done });
      await c.sleep(5000);
    },
  },

  'claude-oneshot-resume': {
    client: 'claude',
    sequence: 'A `claude -p` one-shot run, then `claude --resume <id>` of it in the terminal and one interactive turn',
    async run(c) {
      c.open('claude', ['-p', 'PLAIN a one-shot question']);
      c.user('ran claude -p');
      await c.waitEvent('SessionEnd', 1);
      await c.sleep(1500);
      await c.truth(0, { S1: 'gone' });
      await claudeStart(c, ['--resume', c.sessions[0]]);
      c.user('resumed the one-shot session with claude --resume <id>');
      await c.type('PLAIN follow-up in the terminal');
      c.user('typed a prompt');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 2);
      await c.truth(1, { S1: done });
      await c.sleep(5000);
    },
  },

  'claude-interactive-then-p': {
    client: 'claude',
    sequence: 'An interactive session answers a turn, is read and exited, then continued by `claude -p --resume <id>`',
    async run(c) {
      await claudeStart(c);
      await c.type('PLAIN first question');
      c.user('typed a prompt');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(1500);
      c.ack('claude', 'S1');
      await c.truth(0, { S1: read });
      await c.type('/exit');
      c.user('typed /exit');
      await c.waitEvent('SessionEnd', 1);
      await c.sleep(1500);
      await c.truth(0, { S1: 'gone' });
      c.open('claude', ['-p', '--resume', c.sessions[0], 'PLAIN continue in one shot']);
      c.user('ran claude -p --resume <id>');
      await c.waitEvent('SessionEnd', 2);
      await c.sleep(1500);
      const rows = {};
      for (const s of c.sessions) rows[s] = 'gone';
      await c.truth(0, rows);
      await c.sleep(2000);
    },
  },

  'claude-escape-new-prompt': {
    client: 'claude',
    sequence: 'The user presses Escape mid-turn, then types a new prompt that is answered',
    async run(c) {
      await claudeStart(c);
      await c.type('SLOW write a long answer');
      c.user('typed a prompt with a slow answer');
      await c.truth(0, { S1: running });
      await c.sleep(5000);
      c.keys('Escape');
      c.user('pressed Escape mid-turn');
      await c.waitFor(/Interrupted/);
      await c.truth(0, { S1: read });
      await c.sleep(6000);
      await c.type('PLAIN a new prompt');
      c.user('typed a new prompt');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(4000);
    },
  },

  'claude-escape-exit': {
    client: 'claude',
    sequence: 'The user presses Escape mid-turn, then /exit',
    async run(c) {
      await claudeStart(c);
      await c.type('SLOW write a long answer');
      c.user('typed a prompt with a slow answer');
      await c.truth(0, { S1: running });
      await c.sleep(5000);
      c.keys('Escape');
      c.user('pressed Escape mid-turn');
      await c.waitFor(/Interrupted/);
      await c.truth(0, { S1: read });
      await c.sleep(4000);
      await c.type('/exit');
      c.user('typed /exit');
      await c.waitEvent('SessionEnd', 1);
      await c.sleep(1000);
      await c.truth(0, { S1: 'gone' });
      await c.sleep(3000);
    },
  },

  'claude-plain-decline-model': {
    client: 'claude',
    sequence: 'A plain decline with no background work; later the user opens /model in the idle session and closes it',
    async run(c) {
      await claudeStart(c);
      await c.type('APPROVE create a marker file');
      c.user('typed a prompt that asks for a Bash call');
      await c.truth(0, { S1: running });
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(1500);
      c.keys('Escape');
      c.user('pressed Esc on the approval (declined)');
      await c.truth(0, { S1: read });
      await c.sleep(8000);
      await c.type('/model');
      c.user('opened /model in the idle session');
      await c.sleep(10000);
      c.keys('Escape');
      c.user('closed /model with Esc');
      await c.sleep(4000);
    },
  },

  'claude-exit': {
    client: 'claude',
    sequence: 'A turn is answered and left unread, then the user types /exit',
    async run(c) {
      await claudeStart(c);
      await c.type('PLAIN a question');
      c.user('typed a prompt');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(2000);
      await c.type('/exit');
      c.user('typed /exit');
      await c.waitEvent('SessionEnd', 1);
      await c.sleep(1000);
      await c.truth(1, { S1: { state: 'ended', needs_ack: true } });
      await c.sleep(2000);
      c.ack('claude', 'S1');
      await c.truth(0, { S1: 'gone' });
    },
  },
};

// ---- Codex -------------------------------------------------------------------

const CODEX_READY = /Ask Codex to do anything|for shortcuts/;

// Opens a Codex screen; on a CODEX_HOME whose hooks were never reviewed it
// answers the review the way a user does in /hooks: trust all, or trust
// each but SessionEnd.
async function codexStart(c, extra = [], { review = 'all', env } = {}) {
  c.open('codex', extra, env);
  await c.waitFor(CODEX_READY, 30000);
  c.user('the client shows its prompt');
  if (review === 'none') return;
  try { await c.waitFor(/Hooks need review/, 20000); } catch { return; }
  await c.sleep(800);
  if (review === 'all') {
    c.keys('2');
    await c.sleep(300);
    if (/Hooks need review/.test(c.pane())) c.keys('Enter');
    c.user('chose "Trust all and continue" in the hook review');
  } else {
    c.keys('Enter');  // 1. Review hooks
    await c.waitFor(/Event\s+Installed/);
    for (let i = 0; i < 14; i++) {
      await c.sleep(300);
      const row = (c.pane().match(/^› (\w+)/m) || [])[1];
      if (row && row !== 'SessionEnd') {
        c.keys('Enter');
        await c.sleep(600);
        if (/t trust/.test(c.pane())) { c.keys('t'); await c.sleep(500); }
        c.keys('Escape');
        await c.sleep(500);
      }
      c.keys('Down');
    }
    c.keys('Escape');
    c.user('trusted every kelto hook in /hooks but SessionEnd');
  }
  await c.sleep(1000);
  await c.waitFor(CODEX_READY);
}
async function codexApprovalShown(c) {
  await c.waitFor(/Would you like to run the following command\?/);
  await c.sleep(300);
}
const codexSeq = (o) => ({ client: 'codex', ...o });

Object.assign(sequences, {
  'codex-three-declines': codexSeq({
    sequence: 'Three approvals in a row declined with Esc, then a fourth approved',
    async run(c) {
      await codexStart(c);
      for (let i = 1; i <= 4; i++) {
        await c.type(`APPROVE create marker ${i}`);
        c.user('typed a prompt that asks for an escalated command');
        await c.truth(0, { S1: running });
        await codexApprovalShown(c);
        await c.truth(1, { S1: permission });
        await c.sleep(2000);
        if (i < 4) {
          c.keys('Escape');
          c.user('pressed Esc on the approval (declined)');
          await c.waitFor(/Conversation interrupted/);
          await c.truth(0, { S1: read });
          await c.sleep(4000);
        } else {
          c.keys('y');
          c.user('approved (y)');
          await c.truth(0, { S1: running });
          await c.waitEvent('Stop', 1);
          await c.truth(1, { S1: done });
          await c.sleep(4000);
        }
      }
    },
  }),

  'codex-ctrl-c': codexSeq({
    sequence: 'Ctrl-C mid-turn interrupts it; a second Ctrl-C at the prompt quits Codex; SessionEnd comes later from the daemon',
    settle: 2000,
    async run(c) {
      await codexStart(c);
      await c.type('SLOW write a long answer');
      c.user('typed a prompt with a slow answer');
      await c.truth(0, { S1: running });
      await c.sleep(5000);
      c.keys('C-c');
      c.user('pressed Ctrl-C mid-turn');
      await c.sleep(1500);
      await c.truth(0, { S1: read });
      await c.sleep(3000);
      c.keys('C-c');
      c.user('pressed Ctrl-C at the prompt');
      await c.sleep(800);
      if (/again to quit|Ctrl\+C again/i.test(c.pane())) { c.keys('C-c'); c.user('pressed Ctrl-C again'); }
      await c.sleep(2000);
      await c.truth(0, { S1: 'gone' });
      await c.waitEvent('SessionEnd', 1, 90000);
      await c.sleep(2000);
    },
  }),

  'codex-quit-sessionend': codexSeq({
    sequence: 'A turn is answered and left unread, the user types /quit; the daemon sends SessionEnd about a minute later',
    async run(c) {
      await codexStart(c);
      await c.type('PLAIN a question');
      c.user('typed a prompt');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(3000);
      await c.type('/quit');
      c.user('typed /quit');
      await c.sleep(2000);
      await c.truth(1, { S1: { state: 'ended', needs_ack: true } });
      await c.waitEvent('SessionEnd', 1, 90000);
      await c.sleep(2000);
      c.ack('codex', 'S1');
      await c.truth(0, { S1: 'gone' });
    },
  }),

  'codex-quit-untrusted-sessionend': codexSeq({
    sequence: 'With every kelto hook trusted but SessionEnd, a read session is quit with /quit: no SessionEnd ever comes',
    async run(c) {
      await codexStart(c, [], { review: 'all-but-session-end' });
      await c.type('PLAIN a question');
      c.user('typed a prompt');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(2000);
      c.ack('codex', 'S1');
      await c.truth(0, { S1: read });
      await c.type('/quit');
      c.user('typed /quit');
      await c.sleep(2000);
      await c.truth(0, { S1: 'gone' });
      await c.sleep(80000);
      c.user('80 s after /quit: no SessionEnd ran');
    },
  }),

  'codex-two-screens': codexSeq({
    sequence: 'Two Codex screens share one daemon; the first screen quits (the daemon moves under PID 1) and the second goes on with an approval',
    async run(c) {
      const first = await codexStart(c).then(() => c.screen);
      await c.type('PLAIN first screen question');
      c.user('typed a prompt in the first screen');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(1500);
      c.ack('codex', 'S1');
      await c.truth(0, { S1: read });
      await codexStart(c, [], { review: 'none' });
      c.user('opened a second Codex screen in the same folder');
      await c.type('PLAIN second screen question');
      c.user('typed a prompt in the second screen');
      await c.truth(0, { S1: read, S2: running });
      await c.waitEvent('Stop', 2);
      await c.truth(1, { S1: read, S2: done });
      await c.sleep(1500);
      c.ack('codex', 'S2');
      await c.truth(0, { S1: read, S2: read });
      const second = c.screen;
      c.screen = first;
      await c.type('/quit');
      c.user('typed /quit in the first screen');
      await c.sleep(3000);
      await c.truth(0, { S1: read, S2: read });
      c.screen = second;
      await c.type('APPROVE create a marker');
      c.user('typed a prompt in the second screen that asks for an escalated command');
      await c.truth(0, { S1: read, S2: running });
      await codexApprovalShown(c);
      await c.truth(1, { S1: read, S2: permission });
      await c.sleep(2000);
      c.keys('y');
      c.user('approved (y)');
      await c.truth(0, { S1: read, S2: running });
      await c.waitEvent('Stop', 3);
      await c.truth(1, { S1: read, S2: done });
      await c.waitEvent('SessionEnd', 1, 90000);
      await c.sleep(2000);
    },
  }),

  'codex-exec-resume': codexSeq({
    sequence: 'A `codex exec` one-shot run, then `codex resume <id>` of it and one interactive turn',
    async run(c) {
      // Trusting the hooks needs a screen; it is quit before the one-shot.
      await codexStart(c);
      await c.type('/quit');
      c.user('trusted the hooks in a first screen and quit it without a prompt');
      await c.sleep(3000);
      c.open('codex', ['exec', 'PLAIN a one-shot question']);
      c.user('ran codex exec');
      await c.waitEvent('Stop', 1, 60000);
      await c.sleep(3000);
      await c.truth(0, { S1: 'gone' });
      await codexStart(c, ['resume', c.sessions[0]], { review: 'none' });
      c.user('resumed the exec session with codex resume <id>');
      await c.type('PLAIN follow-up in the terminal');
      c.user('typed a prompt');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 2);
      await c.truth(1, { S1: done });
      await c.sleep(4000);
    },
  }),

  'codex-escape-new-prompt': codexSeq({
    sequence: 'The user presses Escape mid-turn, then types a new prompt that is answered',
    async run(c) {
      await codexStart(c);
      await c.type('SLOW write a long answer');
      c.user('typed a prompt with a slow answer');
      await c.truth(0, { S1: running });
      await c.sleep(5000);
      c.keys('Escape');
      c.user('pressed Escape mid-turn');
      await c.waitFor(/interrupted/i);
      await c.truth(0, { S1: read });
      await c.sleep(5000);
      await c.type('PLAIN a new prompt');
      c.user('typed a new prompt');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(4000);
    },
  }),
});

// ---- One session in two processes, homes however spelled, locks held -------

// Switches the sequence's keys to another screen opened earlier.
const on = (c, screen) => { c.screen = screen; };

Object.assign(sequences, {
  'claude-continue-while-waiting': {
    client: 'claude',
    sequence: 'Screen A waits on an approval; `claude -c` in screen B picks up the same session, and /exit in B; then A is approved',
    async run(c) {
      const a = await claudeStart(c).then(() => c.screen);
      await c.type('APPROVE create a marker file');
      c.user('typed a prompt that asks for a Bash call in screen A');
      await c.truth(0, { S1: running });
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(1500);
      await claudeStart(c, ['-c']);
      c.user('opened claude -c in screen B, same folder: the same session');
      await c.truth(1, { S1: permission });
      await c.sleep(5000);
      await c.type('/exit');
      c.user('typed /exit in screen B');
      await c.waitEvent('SessionEnd', 1);
      await c.sleep(1000);
      await c.truth(1, { S1: permission });
      await c.sleep(5000);
      on(c, a);
      c.keys('Enter');
      c.user('approved in screen A (Yes)');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(2000);
      await c.type('/exit');
      c.user('typed /exit in screen A');
      await c.waitEvent('SessionEnd', 2);
      await c.sleep(1000);
      await c.truth(1, { S1: { state: 'ended', needs_ack: true } });
    },
  },

  'claude-resume-idle-elsewhere': {
    client: 'claude',
    sequence: 'A finished turn left unread in screen A; `claude --resume <id>` in screen B, then /exit in B; A stays open',
    async run(c) {
      const a = await claudeStart(c).then(() => c.screen);
      await c.type('PLAIN a question');
      c.user('typed a prompt in screen A');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(1500);
      await claudeStart(c, ['--resume', c.sessions[0]]);
      c.user('opened claude --resume <id> in screen B');
      await c.truth(1, { S1: done });
      await c.sleep(4000);
      await c.type('/exit');
      c.user('typed /exit in screen B');
      await c.waitEvent('SessionEnd', 1);
      await c.sleep(1000);
      await c.truth(1, { S1: done });
      await c.sleep(4000);
      c.ack('claude', 'S1');
      await c.truth(0, { S1: read });
      on(c, a);
      await c.sleep(1500);
    },
  },

  'claude-continue-p-while-waiting': {
    client: 'claude',
    sequence: 'Screen A waits on an approval; `claude -c -p` in a second terminal runs a one-shot turn of the same session; then A is approved',
    async run(c) {
      const a = await claudeStart(c).then(() => c.screen);
      await c.type('APPROVE create a marker file');
      c.user('typed a prompt that asks for a Bash call in screen A');
      await c.truth(0, { S1: running });
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(1500);
      c.open('claude', ['-c', '-p', 'PLAIN a one-shot question from a second terminal']);
      c.user('ran claude -c -p in a second terminal');
      await c.waitEvent('SessionEnd', 1, 60000);
      await c.sleep(1000);
      await c.truth(1, { S1: permission });
      await c.sleep(4000);
      on(c, a);
      c.keys('Enter');
      c.user('approved in screen A (Yes)');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 2);
      await c.sleep(3000);
    },
  },

  'claude-bgshell-quit-dialog': {
    client: 'claude',
    sequence: 'With a background dev server running and the turn unread, /quit asks about the shell and the user stays; then /model is held open and closed',
    async run(c) {
      await claudeStart(c);
      await claudeBgShell(c);
      await c.sleep(3000);
      await c.type('/quit');
      c.user('typed /quit: Claude asks what to do with the running shell');
      await c.sleep(1000);
      await c.truth(1, { S1: done });
      await c.sleep(12000);
      c.keys('Escape');
      c.user('closed the question with Esc (stay)');
      await c.sleep(1000);
      await c.truth(1, { S1: done });
      await c.sleep(3000);
      await c.type('/model');
      c.user('opened /model');
      await c.sleep(1000);
      await c.truth(1, { S1: done });
      await c.sleep(12000);
      c.keys('Escape');
      c.user('closed /model with Esc');
      await c.sleep(1000);
      await c.truth(1, { S1: done });
      await c.sleep(3000);
    },
  },

  'codex-home-trailing-slash': codexSeq({
    sequence: 'A Codex screen started with CODEX_HOME spelled with a trailing slash asks for an approval held 15 s, then approved and read',
    async run(c) {
      await codexStart(c, [], { env: { CODEX_HOME: c.CODEX_HOME + '/' } });
      await codexApprovalHeld(c);
    },
  }),

  'codex-home-link': codexSeq({
    sequence: 'A Codex screen with CODEX_HOME a link (a home kept in dotfiles) asks for an approval held 15 s, then approved and read',
    prepare({ HOME, CODEX_HOME }) {
      fs.mkdirSync(path.join(HOME, 'dotfiles'), { recursive: true });
      fs.symlinkSync(CODEX_HOME, path.join(HOME, 'dotfiles/codex'));
    },
    async run(c) {
      await codexStart(c, [], { env: { CODEX_HOME: path.join(c.HOME, 'dotfiles/codex') } });
      await codexApprovalHeld(c);
    },
  }),

  'codex-dot-link-resume': codexSeq({
    sequence: '~/.codex is a link and CODEX_HOME unset: a turn, /quit, then `codex resume <id>` asks for an approval held 15 s',
    prepare({ HOME, CODEX_HOME }) {
      fs.renameSync(CODEX_HOME, path.join(HOME, 'codex-real'));
      fs.symlinkSync('codex-real', CODEX_HOME);
    },
    async run(c) {
      await codexStart(c, [], { env: { CODEX_HOME: null } });
      await codexFirstTurnRead(c);
      await c.type('/quit');
      c.user('typed /quit');
      await c.sleep(3000);
      await codexStart(c, ['resume', c.sessions[0]], { review: 'none', env: { CODEX_HOME: null } });
      c.user('resumed with codex resume <id>');
      await codexApprovalHeld(c, 2);
    },
  }),
});

// A first prompt answered, then read.
async function codexFirstTurnRead(c) {
  await c.type('PLAIN a question');
  c.user('typed a prompt');
  await c.waitEvent('Stop', 1);
  await c.truth(1, { S1: done });
  await c.sleep(1500);
  c.ack('codex', 'S1');
  await c.truth(0, { S1: read });
}

// An approval asked, held on screen 15 s, approved; the screen quit.
async function codexApprovalHeld(c, turn = 1) {
  await c.type('APPROVE create a marker');
  c.user('typed a prompt that asks for an escalated command');
  await c.truth(0, { S1: running });
  await codexApprovalShown(c);
  await c.truth(1, { S1: permission });
  await c.sleep(15000);
  c.keys('y');
  c.user('approved (y)');
  await c.truth(0, { S1: running });
  await c.waitEvent('Stop', turn);
  await c.truth(1, { S1: done });
  await c.sleep(3000);
  c.ack('codex', 'S1');
  await c.truth(0, { S1: read });
  await c.sleep(2000);
}

// ---- Sequences no tape had --------------------------------------------------

// The processes of this recording (its HOME) whose command line matches,
// newest first.
function pidsOf(c, pattern) {
  const out = [];
  for (const n of fs.readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${n}/cmdline`, 'utf8'); } catch { continue; }
    if (pattern.test(cmd)) {
      try { if (fs.readFileSync(`/proc/${n}/environ`, 'utf8').includes(`HOME=${c.HOME}\0`)) out.push(Number(n)); } catch {}
    }
  }
  return out.sort((a, b) => b - a);
}

Object.assign(sequences, {
  'claude-escape-running-bash': {
    client: 'claude',
    sequence: 'An approved Bash call runs a minute; the user presses Escape while it runs',
    async run(c) {
      await claudeStart(c);
      await c.type('LONGBASH wait a minute');
      c.user('typed a prompt that asks for a long Bash call');
      await c.truth(0, { S1: running });
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(1500);
      c.keys('Enter');
      c.user('approved (Yes): the command runs');
      await c.truth(0, { S1: running });
      await c.sleep(6000);
      c.keys('Escape');
      c.user('pressed Escape while the command ran');
      await c.sleep(1500);
      await c.truth(0, { S1: read });
      await c.sleep(5000);
    },
  },

  'claude-subagent-decline': {
    client: 'claude',
    sequence: 'A subagent in the foreground asks for a Bash call; the user declines it with Esc',
    async run(c) {
      await claudeStart(c);
      await c.type('DELEGATE let a helper do it');
      c.user('typed a prompt that starts a subagent');
      await c.truth(0, { S1: running });
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(2000);
      c.keys('Escape');
      c.user('pressed Esc on the subagent\'s approval (declined)');
      await c.sleep(2500);
      await c.truth(0, { S1: running });
      await c.sleep(6000);
    },
  },

  'claude-bg-agent-permission-after-stop': {
    client: 'claude',
    sequence: 'A background subagent asks for a Bash call after the main turn\'s Stop; the user approves it',
    async run(c) {
      await claudeStart(c);
      await c.type('BGDELEGATE let a helper do it in the background');
      c.user('typed a prompt that starts a background subagent');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(2000);
      // The background agent's question takes its answer by number.
      c.keys('1');
      c.user('approved the subagent\'s call (1. Yes)');
      await c.sleep(1000);
      await c.truth(0, {});
      await c.waitEvent('Stop', 2, 60000);
      await c.sleep(1500);
      await c.truth(1, { S1: done });
      await c.sleep(3000);
    },
  },

  'claude-plan-declined': {
    client: 'claude',
    sequence: 'In plan mode the model asks to leave it with a plan; the user declines the plan with Esc and stays at the prompt',
    async run(c) {
      await claudeStart(c);
      // Shift+Tab goes through the modes one at a time.
      for (let i = 0; i < 5 && !/plan mode on/i.test(c.pane()); i++) {
        c.keys('BTab');
        await c.sleep(800);
      }
      await c.waitFor(/plan mode on/i, 5000);
      c.user('switched to plan mode (Shift+Tab)');
      await c.type('PLANIT make a plan');
      c.user('typed a prompt the model answers with a plan');
      await c.truth(0, { S1: running });
      await c.waitFor(/Would you like to proceed|Exit plan mode\?|keep planning/i);
      await c.sleep(300);
      await c.truth(1, { S1: permission });
      await c.sleep(2000);
      c.keys('Escape');
      c.user('pressed Esc on the plan approval (declined)');
      await c.sleep(2500);
      await c.truth(0, { S1: read });
      await c.sleep(5000);
    },
  },

  'claude-clear': {
    client: 'claude',
    sequence: 'A turn is answered and read; /clear starts a new session in the same screen',
    async run(c) {
      await claudeStart(c);
      await c.type('PLAIN a question');
      c.user('typed a prompt');
      await c.truth(0, { S1: running });
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(1500);
      c.ack('claude', 'S1');
      await c.truth(0, { S1: read });
      await c.type('/clear');
      c.user('typed /clear');
      await c.waitEvent('SessionEnd', 1);
      await c.sleep(2000);
      await c.truth(0, { S1: 'gone', S2: read });
      await c.type('PLAIN a question in the new session');
      c.user('typed a prompt');
      await c.waitEvent('Stop', 2);
      await c.truth(1, { S1: 'gone', S2: done });
      await c.sleep(3000);
    },
  },

  'claude-kill9-waiting': {
    client: 'claude',
    sequence: 'Claude waits on an approval; its process is killed with kill -9 (no SessionEnd, the registry file left behind)',
    async run(c) {
      await claudeStart(c);
      await c.type('APPROVE create a marker file');
      c.user('typed a prompt that asks for a Bash call');
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(2000);
      for (const pid of pidsOf(c, /claude\.exe/)) process.kill(pid, 'SIGKILL');
      c.user('killed Claude with kill -9');
      await c.sleep(2000);
      await c.truth(0, { S1: 'gone' });
      await c.sleep(4000);
    },
  },

  'codex-kill9-screen': codexSeq({
    sequence: 'A Codex screen asks for an approval; the screen is killed with kill -9',
    settle: 3000,
    async run(c) {
      await codexStart(c);
      await c.type('APPROVE create a marker');
      c.user('typed a prompt that asks for an escalated command');
      await codexApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(2000);
      for (const pid of pidsOf(c, /\/codex\0(?!app-server)/)) process.kill(pid, 'SIGKILL');
      c.user('killed the Codex screen with kill -9');
      await c.sleep(5000);
      await c.truth(0, {});
      await c.sleep(5000);
    },
  }),

  'codex-new': codexSeq({
    sequence: 'A turn is answered and read; /new starts a new session in the same screen, which is answered too',
    async run(c) {
      await codexStart(c);
      await codexFirstTurnRead(c);
      await c.type('/new');
      c.user('typed /new');
      // In a git project /new first asks where the new conversation runs;
      // a prompt typed at once answers that question and is lost.
      await c.waitFor(/Where should the new conversation run\?/);
      await c.sleep(500);
      c.keys('Enter');
      c.user('chose "Use current Git worktree"');
      await c.sleep(1500);
      await c.waitFor(CODEX_READY);
      await c.type('PLAIN a question in the new session');
      c.user('typed a prompt');
      await c.waitEvent('Stop', 2);
      await c.sleep(1000);
      await c.truth(1, { S1: read, S2: done });
      await c.sleep(3000);
    },
  }),

  'codex-resume-interactive': codexSeq({
    sequence: 'A screen\'s turn is answered and read, the screen quit; `codex resume <id>` asks for an approval, approved',
    async run(c) {
      await codexStart(c);
      await codexFirstTurnRead(c);
      await c.type('/quit');
      c.user('typed /quit');
      await c.sleep(3000);
      await codexStart(c, ['resume', c.sessions[0]], { review: 'none' });
      c.user('resumed with codex resume <id>');
      await codexApprovalHeld(c, 2);
    },
  }),
});

Object.assign(sequences, {
  'claude-compact': {
    client: 'claude',
    sequence: 'A turn is answered and read; /compact summarises the conversation; then a new prompt is answered',
    async run(c) {
      await claudeStart(c);
      await c.type('PLAIN a question');
      c.user('typed a prompt');
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(1500);
      c.ack('claude', 'S1');
      await c.truth(0, { S1: read });
      await c.type('/compact');
      c.user('typed /compact');
      await c.waitEvent('PostCompact', 1, 60000).catch(() => {});
      await c.sleep(3000);
      c.user('the conversation is compacted');
      await c.type('PLAIN a question after compacting');
      c.user('typed a prompt');
      await c.waitEvent('Stop', 2);
      await c.sleep(1000);
      await c.truth(1, { S1: done });
      await c.sleep(3000);
    },
  },

  'codex-kill9-daemon': codexSeq({
    sequence: 'A screen\'s turn is answered, left unread; Codex\'s shared daemon is killed with kill -9',
    settle: 3000,
    async run(c) {
      await codexStart(c);
      await c.type('PLAIN a question');
      c.user('typed a prompt');
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await c.sleep(2000);
      for (const pid of pidsOf(c, /\0app-server\0/)) process.kill(pid, 'SIGKILL');
      c.user('killed the Codex daemon with kill -9');
      await c.sleep(6000);
      await c.truth(1, { S1: { needs_ack: true } });
      await c.sleep(4000);
    },
  }),

  'codex-two-homes': codexSeq({
    sequence: 'Two Codex screens on two homes at once, each answers a turn; the first is quit',
    prepare({ HOME, CODEX_HOME }) {
      const b = path.join(HOME, 'codexB');
      fs.mkdirSync(b, { recursive: true });
      fs.copyFileSync(path.join(CODEX_HOME, 'config.toml'), path.join(b, 'config.toml'));
    },
    async run(c) {
      const home2 = path.join(c.HOME, 'codexB');
      c.installHooks(home2);
      const first = await codexStart(c).then(() => c.screen);
      await c.type('PLAIN a question in the first home');
      c.user('typed a prompt in the first screen');
      await c.waitEvent('Stop', 1);
      await c.truth(1, { S1: done });
      await codexStart(c, [], { env: { CODEX_HOME: home2 } });
      c.user('opened a screen on the second home');
      await c.type('PLAIN a question in the second home');
      c.user('typed a prompt in the second screen');
      await c.waitEvent('Stop', 2);
      await c.sleep(1000);
      await c.truth(2, { S1: done, S2: done });
      c.ack('codex', 'S2');
      await c.truth(1, { S1: done, S2: read });
      const second = c.screen;
      on(c, first);
      await c.type('/quit');
      c.user('typed /quit in the first screen');
      await c.sleep(3000);
      await c.truth(1, { S1: { state: 'ended', needs_ack: true }, S2: read });
      on(c, second);
      await c.sleep(2000);
    },
  }),
});

// ---- A hook switched off, a home spelled through a link and `..` ------------

// In /hooks the event list only opens an event; in its details space
// switches the hook ("[x]" to "[ ]", saved at once, still trusted).
async function codexSwitchHookOff(c, event) {
  await c.type('/hooks');
  await c.waitFor(/Event\s+Installed/);
  let found = false;
  for (let i = 0; i < 14 && !found; i++) {
    await c.sleep(300);
    const row = (c.pane().match(/^› (\w+)/m) || [])[1];
    if (row === event) {
      c.keys('Enter');
      await c.sleep(800);
      c.keys('Space');
      await c.sleep(800);
      c.keys('Escape');
      await c.sleep(500);
      found = true;
    } else {
      c.keys('Down');
    }
  }
  if (!found) throw new Error(`no ${event} row in /hooks:\n${c.pane()}`);
  c.keys('Escape');
  await c.sleep(800);
  c.user(`switched kelto's ${event} hook off in /hooks (Enter on ${event}, then space)`);
  await c.waitFor(CODEX_READY);
}

// A turn that asks for an approval, held 5 s, approved, answered and read.
async function codexApprovalTurn(c, { stopHook = true } = {}) {
  await c.type('APPROVE create a marker');
  c.user('typed a prompt that asks for an escalated command');
  await c.truth(0, { S1: running });
  await codexApprovalShown(c);
  await c.truth(1, { S1: permission });
  await c.sleep(5000);
  c.keys('y');
  c.user('approved (y)');
  await c.truth(0, { S1: running });
  if (stopHook) await c.waitEvent('Stop', 1);
  else await c.waitFor(/Finished with that/, 30000);
  await c.sleep(1500);
  await c.truth(1, { S1: done });
  await c.sleep(2000);
  c.ack('codex', 'S1');
  await c.truth(0, { S1: read });
  await c.sleep(2000);
}

for (const event of ['SessionStart', 'UserPromptSubmit', 'PreToolUse', 'PermissionRequest', 'PostToolUse', 'Stop']) {
  const name = `codex-${event.replace(/([a-z])([A-Z])/g, '$1-$2').toLowerCase()}-switched-off`;
  sequences[name] = codexSeq({
    sequence: `Every kelto hook trusted; the user switches kelto's ${event} hook off in /hooks, then a turn asks for an approval held 5 s, approved, answered and read`,
    async run(c) {
      await codexStart(c);
      await codexSwitchHookOff(c, event);
      await codexApprovalTurn(c, { stopHook: event !== 'Stop' });
    },
  });
}

// `lnk` a link to a folder deeper in the home: to the kernel `lnk/..` is
// that folder's parent, to the words the home itself (whose own .codex is
// another Codex home, with kelto's hooks too).
function dotdotHome(relative) {
  return {
    prepare({ HOME, CODEX_HOME }) {
      fs.mkdirSync(path.join(HOME, 'dots/codex'), { recursive: true });
      fs.mkdirSync(path.join(HOME, 'dots/.codex'), { recursive: true });
      fs.copyFileSync(path.join(CODEX_HOME, 'config.toml'), path.join(HOME, 'dots/.codex/config.toml'));
      fs.symlinkSync(relative ? 'dots/codex' : path.join(HOME, 'dots/codex'), path.join(HOME, 'lnk'));
    },
    async run(c) {
      c.installHooks(path.join(c.HOME, 'dots/.codex'));
      // Spelled by hand: path.join would take `lnk/..` away as words do.
      const spelled = relative ? '../home/lnk/../.codex' : `${c.HOME}/lnk/../.codex`;
      await codexStart(c, [], { env: { CODEX_HOME: spelled } });
      await codexApprovalHeld(c);
    },
  };
}

Object.assign(sequences, {
  'codex-home-link-dotdot': codexSeq({
    sequence: 'A Codex screen with CODEX_HOME=$HOME/lnk/../.codex, lnk an absolute link to $HOME/dots/codex (so the home is $HOME/dots/.codex, not $HOME/.codex) asks for an approval held 15 s, then approved and read',
    ...dotdotHome(false),
  }),
  'codex-home-relative-dotdot': codexSeq({
    sequence: 'A Codex screen started in the project with CODEX_HOME=../home/lnk/../.codex, lnk a relative link to dots/codex (so the home is $HOME/dots/.codex) asks for an approval held 15 s, then approved and read',
    ...dotdotHome(true),
  }),
});

// ---- What one process of a session is in, while another process acts -------

// The Claude processes of this recording whose command line matches.
const claudeExe = (c, args) => pidsOf(c, new RegExp('claude\\.exe\\0' + args.join('\\0')));

async function waitGone(c, pids, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    // Ended, or a zombie no one has reaped yet.
    const gone = (p) => { try { return /^\S+ \(.*\) [ZX]/.test(fs.readFileSync(`/proc/${p}/stat`, 'utf8')); } catch { return true; } };
    if (pids.every(gone)) return;
    await c.sleep(100);
  }
  throw new Error('a one-shot Claude run did not end');
}

// Screen B (`claude -c`, then `claude --resume <id>`, then `claude -c -p`)
// goes through what a second process of the session can do, while screen A
// stays as it is: `keep` is the board's truth all along, `during` while B's
// own command runs, `after` once B has typed prompts of its own.
async function otherProcessActs(c, { count, keep, during, after }) {
  await claudeStart(c, ['-c']);
  c.user('opened claude -c in screen B: the same session');
  await c.sleep(1000);
  await c.truth(count, keep);
  await c.type('/model');
  c.user('opened /model in screen B');
  await c.sleep(2500);
  await c.truth(count, keep);
  c.keys('Escape');
  c.user('closed /model in screen B with Esc');
  await c.sleep(1500);
  await c.truth(count, keep);

  await c.type('APPROVE create a marker file');
  c.user('typed a prompt that asks for a Bash call in screen B');
  await claudeApprovalShown(c);
  await c.sleep(1000);
  c.keys('Escape');
  c.user("pressed Esc on screen B's approval (declined)");
  await c.waitFor(/What should Claude do instead\?|Interrupted/);
  await c.sleep(1500);
  await c.truth(after.count, after.rows);

  await c.type('LONGBASH wait a minute');
  c.user('typed a prompt that asks for a long Bash call in screen B');
  await claudeApprovalShown(c);
  await c.sleep(1000);
  c.keys('Enter');
  c.user("approved screen B's call (Yes): the command runs");
  await c.sleep(2500);
  await c.truth(during.count, during.rows);
  c.keys('Escape');
  c.user("pressed Esc while screen B's command ran");
  await c.sleep(2000);
  await c.truth(after.count, after.rows);

  await c.type('/exit');
  c.user('typed /exit in screen B');
  await c.sleep(2000);
  await c.truth(after.count, after.rows);

  await claudeStart(c, ['--resume', c.sessions[0]]);
  c.user('opened claude --resume <id> in screen B');
  await c.sleep(1000);
  await c.truth(after.count, after.rows);
  for (const pid of claudeExe(c, ['--resume'])) process.kill(pid, 'SIGKILL');
  c.user("killed screen B's Claude with kill -9");
  await c.sleep(2000);
  await c.truth(after.count, after.rows);

  c.open('claude', ['-c', '-p', 'PLAIN a one-shot question from a second terminal']);
  c.user('ran claude -c -p in a second terminal');
  await c.sleep(500);
  await waitGone(c, claudeExe(c, ['-c', '-p']));
  await c.sleep(1500);
  await c.truth(after.count, after.rows);
}

// A held in its state by `into`, B acting by otherProcessActs, then `out`
// (in A's screen) ending A's state.
function pairsSeq(sequence, into, truths, out) {
  return {
    client: 'claude',
    sequence,
    async run(c) {
      const a = await claudeStart(c).then(() => c.screen);
      await into(c);
      await otherProcessActs(c, truths);
      on(c, a);
      if (out) await out(c);
      await c.sleep(1500);
    },
  };
}
const BACTS = 'screen B of the same session starts with -c, opens /model, declines its own approval';
const BREST = 'approves and then stops a running command, exits, is started with --resume and killed, and runs -c -p';
// A's state holds whatever B does.
const held = (count, rows) => ({ count, keep: rows, during: { count, rows }, after: { count, rows } });
// A's unread turn, read once B types a prompt of its own.
const readByB = { count: 1, keep: { S1: done }, during: { count: 0, rows: { S1: running } }, after: { count: 0, rows: { S1: read } } };
async function endsWith(c, event, n, rows) {
  await c.waitEvent(event, n, 90000);
  await c.sleep(1000);
  await c.truth(1, rows);
}

Object.assign(sequences, {
  'claude-pairs-approval': pairsSeq(
    `Screen A waits on an approval while ${BACTS}, ${BREST}; then A is approved`,
    async (c) => {
      await c.type('APPROVE create a marker file');
      c.user('typed a prompt that asks for a Bash call in screen A');
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
    },
    held(1, { S1: permission }),
    async (c) => {
      c.keys('Enter');
      c.user('approved in screen A (Yes)');
      await endsWith(c, 'Stop', 2, { S1: done });
    },
  ),

  'claude-pairs-question': pairsSeq(
    `Screen A waits on a question while ${BACTS}, ${BREST}; then A answers`,
    async (c) => {
      await c.type('ASK which color');
      c.user('typed a prompt that asks a question in screen A');
      await c.waitFor(/Which color should the button be\?/);
      await c.sleep(300);
      await c.truth(1, { S1: question });
    },
    held(1, { S1: question }),
    async (c) => {
      c.keys('Enter');
      c.user('answered the question in screen A (Red)');
      await c.sleep(1000);
      if (/Submit/i.test(c.pane())) { c.keys('Enter'); c.user('submitted the answers'); }
      await endsWith(c, 'Stop', 2, { S1: done });
    },
  ),

  'claude-pairs-running': pairsSeq(
    `Screen A runs a turn (an approved command of a minute) while ${BACTS}, ${BREST}; then A's turn ends`,
    async (c) => {
      await c.type('LONGBASH wait a minute');
      c.user('typed a prompt that asks for a long Bash call in screen A');
      await claudeApprovalShown(c);
      await c.sleep(500);
      c.keys('Enter');
      c.user('approved in screen A (Yes): the command runs a minute');
      await c.sleep(1000);
      await c.truth(0, { S1: running });
    },
    held(0, { S1: running }),
    (c) => endsWith(c, 'Stop', 2, { S1: done }),
  ),

  'claude-pairs-unread': pairsSeq(
    `Screen A is idle with its finished turn unread while ${BACTS} (its prompt reads the session), ${BREST}`,
    async (c) => {
      await c.type('PLAIN a question');
      c.user('typed a prompt in screen A');
      await c.waitEvent('Stop', 1);
      await c.sleep(500);
      await c.truth(1, { S1: done });
    },
    readByB,
  ),

  'claude-pairs-bgshell': pairsSeq(
    `Screen A is idle with a background shell running and its turn unread while ${BACTS}, ${BREST}`,
    async (c) => {
      await claudeBgShell(c);
      await c.sleep(1000);
    },
    readByB,
  ),

  'claude-all-hooks-off': {
    client: 'claude',
    sequence: 'With "disableAllHooks": true in Claude Code\'s settings (kelto\'s hooks still there): a turn is answered, then an approval waits and is declined',
    prepare({ HOME }) {
      const file = path.join(HOME, '.claude/settings.json');
      const v = JSON.parse(fs.readFileSync(file, 'utf8'));
      v.disableAllHooks = true;
      fs.writeFileSync(file, JSON.stringify(v, null, 2) + '\n');
    },
    async run(c) {
      await claudeStart(c);
      await c.type('PLAIN a question');
      c.user('typed a prompt');
      await c.waitFor(/Hello from the stand-in/);
      await c.sleep(1500);
      // No hook runs: the registry's idle is all there is of the finished turn.
      await c.truth(0, { S1: read });
      await c.type('APPROVE create a marker file');
      c.user('typed a prompt that asks for a Bash call');
      await claudeApprovalShown(c);
      await c.truth(1, { S1: permission });
      await c.sleep(1500);
      c.keys('Escape');
      c.user('pressed Esc on the approval (declined)');
      await c.waitFor(/What should Claude do instead\?|Interrupted/);
      await c.sleep(1000);
      await c.truth(0, { S1: read });
      await c.sleep(1500);
    },
  },
});

Object.assign(sequences, {
  'claude-continue-while-writing': {
    client: 'claude',
    sequence: 'Screen A\'s model writes a long answer (no tool call); `claude -c` in screen B opens on the same session, opens /model and closes it, exits; `claude --resume <id>` in screen B, then /exit; A\'s turn ends',
    async run(c) {
      const a = await claudeStart(c).then(() => c.screen);
      await c.type('SLOW write a long answer');
      c.user('typed a prompt with a slow answer in screen A');
      await c.sleep(1500);
      await c.truth(0, { S1: running });
      await claudeStart(c, ['-c']);
      c.user('opened claude -c in screen B: the same session');
      await c.sleep(1000);
      await c.truth(0, { S1: running });
      await c.type('/model');
      c.user('opened /model in screen B');
      await c.sleep(2000);
      await c.truth(0, { S1: running });
      c.keys('Escape');
      c.user('closed /model in screen B with Esc');
      await c.sleep(1500);
      await c.truth(0, { S1: running });
      await c.type('/exit');
      c.user('typed /exit in screen B');
      await c.sleep(1500);
      await c.truth(0, { S1: running });
      await claudeStart(c, ['--resume', c.sessions[0]]);
      c.user('opened claude --resume <id> in screen B');
      await c.sleep(1000);
      await c.truth(0, { S1: running });
      await c.type('/exit');
      c.user('typed /exit in screen B');
      await c.sleep(1500);
      await c.truth(0, { S1: running });
      on(c, a);
      await c.waitEvent('Stop', 1, 60000);
      await c.sleep(1000);
      await c.truth(1, { S1: done });
      await c.sleep(1500);
    },
  },
});
