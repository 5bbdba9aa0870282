// The status board in Chromium with a fake command transport, used with the
// mouse and the keyboard the way a person would.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, browser_suite, open_page, screenshot_path, set_theme, text_of } from './harness.mjs';
import { sample_board, counters, entry, NOW } from './fixtures/board.mjs';

const suite = browser_suite();

const REPLIES = ['결제 모듈을 세 파일로 나눴습니다.\n테스트 42개가 통과합니다.', '마지막으로 README를 고쳤습니다.'];

async function open_board(answers = {}) {
  const opened = await open_page(suite.browser, suite.origin, {
    answers: { board_now: sample_board(), session_tail: REPLIES, ack_session: null, waiting: 2, ...answers },
  });
  const { page } = opened;
  await page.setViewport({ width: 1080, height: 760 });
  await page.waitForSelector('[data-view="main"]');
  await page.click('[data-nav="status"]');
  await page.waitForSelector('[data-screen-body="status"] h1');
  return opened;
}

const rows = (page) => page.$$eval('[data-row]', (els) => els.map((e) => e.dataset.row));
const selected = (page) => page.$$eval('[data-row][data-selected]', (els) => els.map((e) => e.dataset.row));
const open_tails = (page) => page.$$eval('[data-tail]', (els) => els.map((e) => e.dataset.tail));
const names = async (page) => (await calls(page)).map(([, name]) => name);

describe('status board', () => {
  it('shows every session by work tree with its state, wait, context and time', async () => {
    const { page, errors } = await open_board();
    assert.equal(await text_of(page, '[data-screen-body="status"] h1'), '나를 기다리는 세션 2개');
    const body = await text_of(page, '[data-screen-body="status"]');
    // The ended session is listed until it is read, counted with the rows
    // as ended, no longer open.
    assert.ok(body.includes('떠 있는 세션 4·끝난 세션 1·작업 폴더 2·↑↓ 이동 · Enter 펼치기 · 펼쳐서 읽으면 본 것으로 칩니다'), body);
    assert.deepEqual(await page.$$eval('[data-group-name]', (els) => els.map((e) => e.textContent)), ['web', 'api']);
    assert.ok(body.includes('feature/login'));
    assert.ok(body.includes('변경 3'));
    assert.deepEqual(await rows(page), [
      'claude:a1b2c3d4e5f6',
      'claude:done0001abcd',
      'claude:run00001abcd',
      'codex:cdx00001abcd',
      'claude:end00001abcd',
    ]);
    const row = (key, sel) => page.$eval(`[data-row="${key}"] ${sel}`, (e) => e.textContent);
    assert.equal(await row('claude:a1b2c3d4e5f6', '[data-state]'), '허락 필요');
    assert.equal(await row('claude:a1b2c3d4e5f6', '[data-wait]'), '12분째');
    assert.equal(await row('claude:a1b2c3d4e5f6', '[data-detail]'), '허락 요청 npm test -- --watch=false');
    assert.equal(await row('claude:a1b2c3d4e5f6', '[data-context]'), 'sonnet 4.5 · 창 82%');
    assert.equal(await row('claude:a1b2c3d4e5f6', '[data-stressed]'), '창 82%');
    assert.equal(await row('claude:done0001abcd', '[data-state]'), '완료 · 안 읽음');
    assert.equal(await row('claude:done0001abcd', '[data-detail]'), '요청 테스트가 모두 통과하는지 확인해 줘');
    assert.equal(await row('claude:run00001abcd', '[data-wait]'), '3분째 · 오류 2번');
    assert.equal(await row('claude:run00001abcd', '[data-context]'), '창 45K');
    assert.ok((await text_of(page, '[data-row="claude:run00001abcd"]')).includes('하위 2'));
    assert.equal(await row('codex:cdx00001abcd', '[data-time]'), '소식 3시간 전');
    // A Codex session on the board: every row names its agent.
    assert.equal(await row('claude:end00001abcd', '[data-agent]'), 'claude');
    assert.deepEqual(errors, []);

    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.click('[data-row="claude:run00001abcd"]');
      await page.waitForSelector('[data-tail] p');
      await page.screenshot({ path: screenshot_path(`status-board-${theme}`) });
      await page.click('[data-row="claude:run00001abcd"]');
    }
    await page.close();
  });

  it('arrows select, Enter opens and acknowledges once after the replies, the board is read at once', async () => {
    const { page } = await open_board({ ack_session: { $hold: true } });
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await selected(page), ['claude:a1b2c3d4e5f6']);
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selected(page), ['claude:done0001abcd']);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__held().includes('ack_session'));
    const all = await calls(page);
    const tail_at = all.findIndex(([, n]) => n === 'session_tail');
    const ack_at = all.findIndex(([, n]) => n === 'ack_session');
    assert.ok(tail_at >= 0 && tail_at < ack_at, 'the replies are read before the acknowledgement');
    assert.deepEqual(all[tail_at][2], { log: '/home/dev/.claude/projects/-home-dev-web/done0001abcd.jsonl' });
    assert.deepEqual(all[ack_at][2], { agent: 'claude', session: 'done0001abcd' });
    assert.deepEqual(
      await page.$$eval('[data-reply]', (els) => els.map((e) => e.textContent)),
      ['결제 모듈을 세 파일로 나눴습니다.\n테스트 42개가 통과합니다.', '마지막으로 README를 고쳤습니다.'],
    );
    assert.equal(await text_of(page, '[data-tail] div'), '~/web · done0001');

    const boards_before = (await names(page)).filter((n) => n === 'board_now').length;
    await page.evaluate((b) => {
      window.__answers.board_now = b;
      window.__release('ack_session', null);
    }, sample_board({ acked: true }));
    await page.waitForFunction(
      () => document.querySelector('[data-row="claude:done0001abcd"] [data-state]').textContent === '완료',
    );
    const after = await names(page);
    assert.ok(after.filter((n) => n === 'board_now').length > boards_before);
    assert.equal(after.filter((n) => n === 'ack_session').length, 1);
    assert.equal(await text_of(page, '[data-screen-body="status"] h1'), '나를 기다리는 세션 1개');

    // Enter again closes; Escape closes without moving the selection.
    await page.keyboard.press('Enter');
    assert.deepEqual(await open_tails(page), []);
    await page.keyboard.press('Enter');
    assert.deepEqual(await open_tails(page), ['claude:done0001abcd']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await open_tails(page), []);
    assert.deepEqual(await selected(page), ['claude:done0001abcd']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selected(page), ['claude:end00001abcd']);
    await page.close();
  });

  it('Tab reaches every row as the arrows do: the focus and the selection move together', async () => {
    const { page } = await open_board();
    const all = await rows(page);
    const focused = () => page.evaluate(() => document.activeElement?.dataset?.row ?? null);
    // From the page's start Tab walks through the sidebar to the rows.
    const reached = [];
    for (let i = 0; i < 40 && reached.length < all.length; i++) {
      await page.keyboard.press('Tab');
      const row = await focused();
      if (row !== null && !reached.includes(row)) reached.push(row);
    }
    assert.deepEqual(reached, all);
    assert.deepEqual(await selected(page), [all.at(-1)]);
    await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    await page.keyboard.up('Shift');
    assert.equal(await focused(), all.at(-2));
    assert.deepEqual(await selected(page), [all.at(-2)]);
    await page.keyboard.press('Enter');
    assert.deepEqual(await open_tails(page), [all.at(-2)]);
    // The arrows take the focus along, so Tab goes on from the selected row.
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), all.at(-3));
    assert.deepEqual(await selected(page), [all.at(-3)]);
    await page.close();
  });

  it('Space opens and closes the selected row as Enter does; on another control both keys are that control\'s', async () => {
    const { page, errors } = await open_board();
    const screen = () => page.$eval('[data-view="main"]', (e) => e.dataset.screen);
    // A row reached by the keyboard (its focus selects it).
    await page.focus('[data-row="claude:a1b2c3d4e5f6"]');
    await page.keyboard.press('Space');
    assert.deepEqual(await open_tails(page), ['claude:a1b2c3d4e5f6']);
    assert.equal(await page.$eval('[data-row="claude:a1b2c3d4e5f6"]', (e) => e.getAttribute('aria-expanded')), 'true');
    await page.keyboard.press('Space');
    assert.deepEqual(await open_tails(page), []);
    // The screen opened with a click in the sidebar: the arrows bring the
    // focus to the rows, so Space then acts on the row, not on that button.
    await page.click('[data-nav="status"]');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.row), 'claude:done0001abcd');
    await page.keyboard.press('Space');
    assert.deepEqual(await open_tails(page), ['claude:done0001abcd']);
    await page.keyboard.press('Space');
    assert.deepEqual(await open_tails(page), []);
    // Space did not scroll the page as well.
    assert.equal(await page.$eval('main', (m) => m.scrollTop), 0);
    // With a row still selected, Enter and Space on a sidebar button press that button.
    await page.focus('[data-nav="usage"]');
    await page.keyboard.press('Enter');
    assert.equal(await screen(), 'usage');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a row that needs no acknowledgement is only read, and one without a log not even that', async () => {
    const { page } = await open_board();
    await page.click('[data-row="claude:a1b2c3d4e5f6"]');
    await page.waitForSelector('[data-tail] p');
    assert.equal(await text_of(page, '[data-tail] p'), '마지막 응답이 없습니다.');
    assert.equal(await text_of(page, '[data-tail] div'), '~/web · a1b2c3d4 · tmux');
    // Opening another row closes the first.
    await page.click('[data-row="codex:cdx00001abcd"]');
    assert.deepEqual(await open_tails(page), ['codex:cdx00001abcd']);
    const n = await names(page);
    assert.ok(!n.includes('session_tail'));
    assert.ok(!n.includes('ack_session'));
    await page.close();
  });

  it('keys typed into a text field are left alone', async () => {
    const { page } = await open_board();
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'typing';
      document.querySelector('[data-screen-body="status"]').append(input);
    });
    await page.focus('#typing');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.deepEqual(await selected(page), []);
    assert.deepEqual(await open_tails(page), []);
    await page.close();
  });

  it('a failed read replaces the screen; the next read brings the board and the open row back', async () => {
    const { page } = await open_board();
    await page.click('[data-row="codex:cdx00001abcd"]');
    await page.evaluate(() => (window.__answers.board_now = { $reject: '이벤트 로그를 읽지 못했습니다' }));
    await page.waitForFunction(
      () => document.querySelector('[data-screen-body="status"]').textContent ===
        '현황을 읽지 못했습니다: 이벤트 로그를 읽지 못했습니다',
    );
    await page.evaluate((b) => (window.__answers.board_now = b), sample_board({ acked: true }));
    await page.waitForSelector('[data-tail="codex:cdx00001abcd"]');
    // The open row outlives the screen; the selection does not.
    await page.click('[data-nav="summary"]');
    await page.click('[data-nav="status"]');
    await page.waitForSelector('[data-tail="codex:cdx00001abcd"]');
    assert.deepEqual(await selected(page), []);
    await page.close();
  });

  // The ended session's turn needs reading; its acknowledgement takes it
  // off the board, which lists no ended session once it is seen.
  const ENDED = 'claude:end00001abcd';
  const with_ended = (unread) => {
    const b = sample_board({ acked: !unread });
    const entries = b.worktrees[1].entries;
    if (unread) {
      entries[1] = { ...entries[1], needs_ack: true, log: '/home/dev/.claude/projects/-home-dev-api/end00001abcd.jsonl' };
    } else {
      entries.splice(1, 1);
    }
    return b;
  };
  for (const how of ['Enter', 'click']) {
    it(`an ended row opened by ${how} stays open with its replies after its acknowledgement, until it is closed`, async () => {
      const { page, errors } = await open_board({ board_now: with_ended(true), ack_session: { $hold: true } });
      const press = async () => {
        if (how === 'click') {
          await page.click(`[data-row="${ENDED}"]`);
        } else {
          await page.focus(`[data-row="${ENDED}"]`);
          await page.keyboard.press('Enter');
        }
      };
      await press();
      await page.waitForFunction(() => window.__held().includes('ack_session'));
      const board_reads = async () => (await names(page)).filter((n) => n === 'board_now').length;
      const reads = await board_reads();
      await page.evaluate((b) => {
        window.__answers.board_now = b;
        window.__release('ack_session', null);
      }, with_ended(false));
      // The read after the acknowledgement, and one poll after it.
      await page.waitForFunction((n) => window.__calls.filter(([, c]) => c === 'board_now').length >= n + 2, {}, reads);
      await page.waitForFunction(() => document.querySelector('[data-screen-body="status"]').textContent.includes('떠 있는 세션 4'));
      assert.deepEqual(await open_tails(page), [ENDED]);
      assert.equal((await rows(page)).at(-1), ENDED);
      assert.deepEqual(await page.$$eval('[data-reply]', (els) => els.map((e) => e.textContent)), REPLIES);
      // Read now: no longer shown unread.
      assert.equal(await text_of(page, `[data-row="${ENDED}"] [data-state]`), '종료됨');
      assert.equal((await names(page)).filter((n) => n === 'ack_session').length, 1);
      // Closed the way it was opened, it goes as the board says.
      await press();
      assert.deepEqual(await open_tails(page), []);
      assert.equal((await rows(page)).includes(ENDED), false);
      // The focus stays in the list, on the row now in its place (it was the
      // last: the one before it), and ↑ goes on from there.
      const left = await rows(page);
      const focused_row = () => page.evaluate(() => document.activeElement?.dataset.row ?? null);
      assert.equal(await focused_row(), left.at(-1));
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused_row(), left.at(-2));
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  it('End, Home, PageDown and PageUp move the focus and the selection through 34 sessions; ↓ goes on from there', async () => {
    const many = (root, from, count) => ({
      root,
      branch: 'main',
      dirty: 0,
      entries: Array.from({ length: count }, (_, i) =>
        entry({ session: `s${String(from + i).padStart(2, '0')}`, title: `세션 ${from + i + 1}`, last_event_at: NOW - (from + i) * 60_000 }),
      ),
    });
    const board = { now: NOW, worktrees: [many('/home/dev/web', 0, 20), many('/home/dev/api', 20, 14)], counters };
    const { page, errors } = await open_board({ board_now: board });
    const all = await rows(page);
    assert.equal(all.length, 34);
    // Where the focus is, whether the selection is with it, and whether the
    // row lies wholly in the column's sight, below its sticky bar.
    const where = () =>
      page.evaluate(() => {
        const row = document.activeElement;
        const main = document.querySelector('main').getBoundingClientRect();
        const r = row.getBoundingClientRect();
        return {
          row: row.dataset.row ?? null,
          selected: [...document.querySelectorAll('[data-row][data-selected]')].map((e) => e.dataset.row),
          seen: r.top >= main.top + 36 - 0.5 && r.bottom <= main.bottom + 0.5,
        };
      });
    const at = async (index, key) => {
      await page.keyboard.press(key);
      assert.deepEqual(await where(), { row: all[index], selected: [all[index]], seen: true }, key);
    };
    await at(0, 'ArrowDown');
    await at(33, 'End');
    await at(33, 'ArrowDown');
    await at(32, 'ArrowUp');
    await at(0, 'Home');
    await at(1, 'ArrowDown');
    await page.keyboard.press('PageDown');
    const paged = all.indexOf((await where()).row);
    assert.ok(paged > 5 && paged < 33, `PageDown reached ${paged}`);
    assert.deepEqual(await where(), { row: all[paged], selected: [all[paged]], seen: true });
    await at(paged + 1, 'ArrowDown');
    await page.keyboard.press('PageUp');
    assert.ok(all.indexOf((await where()).row) < paged);
    await at(33, 'End');
    // Enter opens the row the focus reached.
    await page.keyboard.press('Enter');
    assert.deepEqual(await open_tails(page), [all[33]]);
    for (const theme of ['light', 'dark']) {
      await set_theme(page, theme);
      await page.screenshot({ path: screenshot_path(`status-board-end-key-${theme}`) });
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('an opened row reads its question or request whole; closed, the row keeps to one line', async () => {
    const question = '스테이징에 먼저 올릴까요, 아니면 바로 프로덕션에 올릴까요? 두 방법 모두 장단점이 있어서 어느 쪽이 나은지 정해 주셔야 합니다';
    const request = '결제 모듈의 테스트를 전부 다시 돌리고 실패한 것만 골라서 원인을 한 줄씩 적어 주고 고칠 수 있는 것은 고쳐 줘';
    const board = sample_board();
    board.worktrees[0].entries = [
      entry({ session: 'ask00001abcd', state: 'question', title: '배포 방식 고르기', ask: question }),
      entry({ session: 'req00001abcd', state: 'running', title: '테스트 정리', last_prompt: request, turn_started_at: NOW - 60_000 }),
    ];
    board.worktrees.length = 1;
    const { page, errors } = await open_board({ board_now: board, waiting: 1 });
    await page.setViewport({ width: 720, height: 480 });
    const detail = (key) =>
      page.$eval(`[data-row="${key}"] [data-detail]`, (e) => ({
        text: e.textContent,
        cut: e.scrollWidth > e.clientWidth,
        lines: Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)),
      }));
    for (const [key, prefix, text] of [
      ['claude:ask00001abcd', '질문 ', question],
      ['claude:req00001abcd', '요청 ', request],
    ]) {
      const closed = await detail(key);
      assert.equal(closed.text, prefix + text);
      assert.deepEqual([closed.cut, closed.lines], [true, 1], key);
      await page.focus(`[data-row="${key}"]`);
      await page.keyboard.press('Enter');
      await page.waitForSelector(`[data-tail="${key}"]`);
      const opened = await detail(key);
      assert.equal(opened.cut, false, key);
      assert.ok(opened.lines > 1, `${key}: ${opened.lines}`);
      await page.keyboard.press('Enter');
      await page.waitForFunction((k) => !document.querySelector(`[data-tail="${k}"]`), {}, key);
      assert.deepEqual([(await detail(key)).cut, (await detail(key)).lines], [true, 1], key);
    }
    for (const theme of ['light', 'dark']) {
      await page.focus('[data-row="claude:ask00001abcd"]');
      await page.keyboard.press('Enter');
      await set_theme(page, theme);
      await page.screenshot({ path: screenshot_path(`status-question-open-${theme}`) });
      await page.keyboard.press('Enter');
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('an empty board says so', async () => {
    const { page } = await open_board({ board_now: { now: 1, worktrees: [], counters } });
    assert.equal(await text_of(page, '[data-screen-body="status"] h1'), '기다리는 세션이 없습니다');
    const body = await text_of(page, '[data-screen-body="status"]');
    assert.ok(body.includes('떠 있는 세션 0·작업 폴더 0'), body);
    assert.ok(body.endsWith('떠 있는 세션이 없습니다.'), body);
    await page.close();
  });
});
