// A loopback stand-in for the two model APIs the clients call: Anthropic's
// Messages API (Claude Code, ANTHROPIC_BASE_URL) and OpenAI's Responses API
// (Codex, a [model_providers] entry with base_url). It answers from a
// script keyed on a word in the user's latest prompt, streams as the real
// APIs do, and logs every request it gets, one JSON line each.
//
//   node standin.mjs <port> <log.jsonl>
//
// Prompt words (anywhere in the prompt text):
//   DELEGATE    a subagent in the foreground whose own prompt is HELPERRUN (Claude only)
//   BGDELEGATE  the same subagent in the background (Claude only)
//   HELPERRUN   (the subagent's own prompt) after 3 s, a Bash call that needs approval
//   LONGBASH    a Bash call that needs approval and runs 60 s (`sleep 60`)
//   PLAIN       a short text answer
//   APPROVE     a shell command that needs the user's approval, then text
//   BGSHELL     a background `python3 -m http.server` on loopback, then text
//   ASK         AskUserQuestion (Claude only), then text
//   SUBAGENT    a background subagent (Claude only), then text
//   SLOW        a text answer streamed over about 40 s
//   SUBTASK     (the subagent's own prompt) a text answer after 8 s
//   MEDIUM      a text answer streamed over about 8 s
//   PLANIT      ExitPlanMode with a one-line plan (Claude only), then text
import http from 'node:http';
import fs from 'node:fs';

const port = Number(process.argv[2] || 8700);
const logPath = process.argv[3] || 'standin.log.jsonl';
const httpPort = Number(process.env.TAPE_HTTP_PORT || 8765);
let seq = 0;

const log = (o) => fs.appendFileSync(logPath, JSON.stringify({ t: Date.now(), ...o }) + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The words of the board's subagent and long-command tapes, looked for first
// (HELPERRUN holds no other word, BGDELEGATE holds DELEGATE).
function subagentKeyOf(prompt) {
  for (const k of ['HELPERRUN', 'BGDELEGATE', 'DELEGATE', 'LONGBASH']) if (prompt.includes(k)) return k;
  return null;
}

// ---- reading what the client asked -----------------------------------------

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((c) => (typeof c === 'string' ? c : c.text || c.content && textOf(c.content) || ''))
    .join('\n');
}

// Claude: the last user message; whether it carries a tool result; the
// latest prompt the user typed (a user message without tool results).
function claudeTurn(body) {
  const msgs = body.messages || [];
  const last = msgs[msgs.length - 1] || {};
  const typedText = (t) => !t.startsWith('<system-reminder>') && !t.startsWith('<local-command') && !t.startsWith('<command-') && !t.startsWith('[Request interrupted');
  // After a declined call the client sends the next prompt in the same user
  // message as the call's result: typed text there is a new prompt.
  const lastParts = Array.isArray(last.content) ? last.content : [{ type: 'text', text: String(last.content || '') }];
  const hasResult = lastParts.some((c) => c.type === 'tool_result') && !lastParts.some((c) => c.type === 'text' && typedText(c.text));
  let prompt = '';
  for (let i = msgs.length - 1; i >= 0; i--) {
    const m = msgs[i];
    if (m.role !== 'user') continue;
    const parts = Array.isArray(m.content) ? m.content : [{ type: 'text', text: m.content }];
    const texts = parts.filter((c) => c.type === 'text').map((c) => c.text);
    const typed = texts.filter(typedText);
    if (typed.length) { prompt = typed.join('\n'); break; }
  }
  const system = textOf(body.system);
  return { hasResult, prompt, system, lastText: textOf(last.content) };
}

function keyOf(prompt) {
  for (const k of ['SUBTASK', 'APPROVE', 'BGSHELL', 'ASK', 'SUBAGENT', 'PLANIT', 'MEDIUM', 'SLOW', 'PLAIN']) if (prompt.includes(k)) return k;
  return 'OTHER';
}

// ---- Anthropic Messages API ------------------------------------------------

function claudePlan(body) {
  const { hasResult, prompt, lastText } = claudeTurn(body);
  const key = subagentKeyOf(prompt) ?? keyOf(prompt);
  const tools = (body.tools || []).map((t) => t.name);
  // Side requests (titles, topic checks, quota probes) carry no tools.
  if (!tools.length) return { key: 'SIDE', blocks: [{ type: 'text', text: 'Recorded session' }] };
  // A notification that came in with a prompt typed (a second process of
  // the session hands on the notice of a shell it never ran): the prompt.
  if (lastText.includes('<task-notification>') && !(prompt && lastText.includes(prompt))) return { key: 'NOTIFIED', blocks: [{ type: 'text', text: 'The background work finished.' }] };
  if (hasResult) return { key: key + '+result', blocks: [{ type: 'text', text: 'Finished with that.' }] };
  const agentTool = tools.includes('Agent') ? 'Agent' : 'Task';
  switch (key) {
    case 'APPROVE':
      return { key, blocks: [{ type: 'tool_use', name: 'Bash', input: { command: 'touch approved-' + Date.now() + '.txt', description: 'Create a marker file' } }] };
    case 'DELEGATE':
    case 'BGDELEGATE':
      return { key, blocks: [{ type: 'tool_use', name: agentTool, input: { description: 'Helper with a command', prompt: 'HELPERRUN: create a marker file with Bash', subagent_type: 'general-purpose', run_in_background: key === 'BGDELEGATE' } }] };
    case 'HELPERRUN':
      // The subagent's conversation is its own: once it holds its call's
      // result (in whatever message the client put it, beside notes of
      // its own) the helper is done.
      if ((body.messages || []).some((m) => Array.isArray(m.content) && m.content.some((c) => c.type === 'tool_result')))
        return { key: key + '+result', blocks: [{ type: 'text', text: 'Finished with that.' }] };
      return { key, delay: 3000, blocks: [{ type: 'tool_use', name: 'Bash', input: { command: 'touch helper-' + Date.now() + '.txt', description: 'Create a marker file' } }] };
    case 'LONGBASH':
      return { key, blocks: [{ type: 'tool_use', name: 'Bash', input: { command: 'sleep 60 && touch slow-' + Date.now() + '.txt', description: 'Wait a minute, then create a marker file', timeout: 120000 } }] };
    case 'BGSHELL':
      return { key, blocks: [{ type: 'tool_use', name: 'Bash', input: { command: `python3 -m http.server ${httpPort} --bind 127.0.0.1`, description: 'Serve the folder on loopback', run_in_background: true } }] };
    case 'ASK':
      return { key, blocks: [{ type: 'tool_use', name: 'AskUserQuestion', input: { questions: [{ question: 'Which color should the button be?', header: 'Color', multiSelect: false, options: [{ label: 'Red', description: 'A red button' }, { label: 'Blue', description: 'A blue button' }] }] } }] };
    case 'SUBAGENT':
      return { key, blocks: [{ type: 'tool_use', name: agentTool, input: { description: 'Background check', prompt: 'SUBTASK: look around and report back', subagent_type: 'general-purpose', run_in_background: true } }] };
    case 'SUBTASK':
      return { key, delay: 8000, blocks: [{ type: 'text', text: 'Subtask report: nothing to see.' }] };
    case 'PLANIT':
      return { key, blocks: [{ type: 'tool_use', name: 'ExitPlanMode', input: { plan: '1. Add a greeting to README.md' } }] };
    case 'SLOW':
      return { key, slow: true, blocks: [{ type: 'text', text: 'Working slowly on it. ' }] };
    case 'MEDIUM':
      return { key, slow: 8, blocks: [{ type: 'text', text: 'Working on it. ' }] };
    default:
      return { key, blocks: [{ type: 'text', text: 'Hello from the stand-in.' }] };
  }
}

function sse(res, event, data) {
  res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
}

async function claudeMessages(req, res, body, id) {
  const plan = claudePlan(body);
  log({ id, api: 'messages', plan: plan.key });
  if (plan.delay) await sleep(plan.delay);
  const model = body.model || 'claude-sonnet-4-5';
  const usage = { input_tokens: 120, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  const blocks = plan.blocks.map((b) => (b.type === 'tool_use' ? { ...b, id: 'toolu_' + String(id).padStart(6, '0') + Math.random().toString(36).slice(2, 10) } : b));
  const stop = blocks.some((b) => b.type === 'tool_use') ? 'tool_use' : 'end_turn';
  const msgId = 'msg_standin_' + id;
  if (!body.stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ id: msgId, type: 'message', role: 'assistant', model, content: blocks, stop_reason: stop, stop_sequence: null, usage: { ...usage, output_tokens: 12 } }));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  let closed = false;
  res.on('close', () => { closed = true; });
  sse(res, 'message_start', { type: 'message_start', message: { id: msgId, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage } });
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i];
    if (b.type === 'text') {
      sse(res, 'content_block_start', { type: 'content_block_start', index: i, content_block: { type: 'text', text: '' } });
      const n = plan.slow ? (plan.slow === true ? 40 : plan.slow) : 1;
      for (let k = 0; k < n && !closed; k++) {
        sse(res, 'content_block_delta', { type: 'content_block_delta', index: i, delta: { type: 'text_delta', text: plan.slow ? `step ${k + 1}. ` : b.text } });
        if (plan.slow) await sleep(1000);
      }
    } else {
      sse(res, 'content_block_start', { type: 'content_block_start', index: i, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } });
      sse(res, 'content_block_delta', { type: 'content_block_delta', index: i, delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input) } });
    }
    if (closed) { log({ id, closed: true }); return; }
    sse(res, 'content_block_stop', { type: 'content_block_stop', index: i });
  }
  sse(res, 'message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 12 } });
  sse(res, 'message_stop', { type: 'message_stop' });
  res.end();
}

// ---- OpenAI Responses API --------------------------------------------------

function codexTurn(body) {
  const input = body.input || [];
  const last = input[input.length - 1] || {};
  const hasResult = last.type === 'function_call_output' || last.type === 'custom_tool_call_output';
  let prompt = '';
  for (let i = input.length - 1; i >= 0; i--) {
    const it = input[i];
    if (it.type === 'message' && it.role === 'user') {
      const t = textOf(it.content);
      if (t.startsWith('<environment_context>') || t.startsWith('<user_instructions>') || t.startsWith('# AGENTS.md')) continue;
      prompt = t;
      break;
    }
  }
  return { hasResult, prompt, tools: (body.tools || []).map((t) => t.name || t.type) };
}

function codexPlan(body) {
  const { hasResult, prompt, tools } = codexTurn(body);
  const key = keyOf(prompt);
  if (!tools.length) return { key: 'SIDE', text: 'Recorded session' };
  if (hasResult) return { key: key + '+result', text: 'Finished with that.' };
  const shellTool = tools.includes('exec_command') ? 'exec_command' : tools.includes('shell_command') ? 'shell_command' : 'shell';
  const args = (cmd, escalate) => {
    const a = shellTool === 'exec_command' ? { cmd } : shellTool === 'shell_command' ? { command: cmd } : { command: ['bash', '-lc', cmd] };
    if (escalate) Object.assign(a, { sandbox_permissions: 'require_escalated', justification: 'Create a marker file outside the sandbox?' });
    return a;
  };
  switch (key) {
    case 'APPROVE':
      return { key, call: { name: shellTool, arguments: JSON.stringify(args('touch approved-' + Date.now() + '.txt', true)) } };
    case 'SLOW':
      return { key, slow: true, text: 'Working slowly on it. ' };
    case 'MEDIUM':
      return { key, slow: 8, text: 'Working on it. ' };
    default:
      return { key, text: 'Hello from the stand-in.' };
  }
}

async function codexResponses(req, res, body, id) {
  const plan = codexPlan(body);
  log({ id, api: 'responses', plan: plan.key });
  const respId = 'resp_standin_' + id;
  const model = body.model || 'gpt-5';
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  let closed = false;
  res.on('close', () => { closed = true; });
  let n = 0;
  const ev = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: n++, ...data })}\n\n`);
  const base = { id: respId, object: 'response', created_at: Math.floor(Date.now() / 1000), model, status: 'in_progress', output: [] };
  ev('response.created', { response: base });
  ev('response.in_progress', { response: base });
  let item;
  if (plan.call) {
    item = { id: 'fc_' + id, type: 'function_call', status: 'completed', call_id: 'call_' + id + Math.random().toString(36).slice(2, 8), name: plan.call.name, arguments: plan.call.arguments };
    ev('response.output_item.added', { output_index: 0, item: { ...item, arguments: '', status: 'in_progress' } });
    ev('response.function_call_arguments.delta', { item_id: item.id, output_index: 0, delta: item.arguments });
    ev('response.function_call_arguments.done', { item_id: item.id, output_index: 0, arguments: item.arguments });
  } else {
    const msgId = 'msg_' + id;
    ev('response.output_item.added', { output_index: 0, item: { id: msgId, type: 'message', status: 'in_progress', role: 'assistant', content: [] } });
    ev('response.content_part.added', { item_id: msgId, output_index: 0, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } });
    let text = '';
    const steps = plan.slow ? (plan.slow === true ? 40 : plan.slow) : 1;
    for (let k = 0; k < steps && !closed; k++) {
      const d = plan.slow ? `step ${k + 1}. ` : plan.text;
      text += d;
      ev('response.output_text.delta', { item_id: msgId, output_index: 0, content_index: 0, delta: d });
      if (plan.slow) await sleep(1000);
    }
    if (closed) { log({ id, closed: true }); return; }
    ev('response.output_text.done', { item_id: msgId, output_index: 0, content_index: 0, text });
    item = { id: msgId, type: 'message', status: 'completed', role: 'assistant', content: [{ type: 'output_text', text, annotations: [] }] };
  }
  ev('response.output_item.done', { output_index: 0, item });
  ev('response.completed', { response: { ...base, status: 'completed', output: [item], usage: { input_tokens: 200, input_tokens_details: { cached_tokens: 0 }, output_tokens: 12, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 212 } } });
  res.end();
}

// ---- server ----------------------------------------------------------------

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const id = ++seq;
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try { body = raw ? JSON.parse(raw) : null; } catch { body = null; }
    log({ id, method: req.method, url: req.url, headers: req.headers, body: body ?? raw });
    try {
      const path = req.url.split('?')[0];
      if (req.method === 'POST' && path.endsWith('/messages/count_tokens')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ input_tokens: 120 }));
      } else if (req.method === 'POST' && path.endsWith('/messages') && body) {
        await claudeMessages(req, res, body, id);
      } else if (req.method === 'POST' && path.endsWith('/responses') && body) {
        await codexResponses(req, res, body, id);
      } else if (req.method === 'GET' && path.endsWith('/models')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ data: [], models: [] }));
      } else {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { type: 'not_found_error', message: 'stand-in: no such endpoint' } }));
      }
    } catch (e) {
      log({ id, error: String(e && e.stack || e) });
      try { res.end(); } catch {}
    }
  });
});
server.listen(port, '127.0.0.1', () => log({ listening: port }));
