// The test's own X server: its windows as xwininfo lists them, and resizing
// a top-level window in place, the way a window manager would: one
// ConfigureWindow request over the server's socket (no window manager runs
// on the virtual display, so the server applies it and the app sees an
// ordinary resize).
import { execFileSync } from 'node:child_process';
import net from 'node:net';

/** The id of the top-level window whose name is `title`. */
export function windowId(display, title) {
  const tree = execFileSync('xwininfo', ['-root', '-children', '-display', display], { encoding: 'utf8' });
  for (const line of tree.split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "(.*)":/);
    if (m && m[2] === title) return parseInt(m[1], 16);
  }
  throw new Error(`no window named ${title} on ${display}`);
}

function readExactly(sock, n, state) {
  return new Promise((resolve, reject) => {
    const take = () => {
      if (state.buf.length >= n) {
        const out = state.buf.subarray(0, n);
        state.buf = state.buf.subarray(n);
        sock.off('data', on_data);
        sock.off('error', reject);
        resolve(out);
        return true;
      }
      return false;
    };
    const on_data = (d) => {
      state.buf = Buffer.concat([state.buf, d]);
      take();
    };
    if (take()) return;
    sock.on('data', on_data);
    sock.once('error', reject);
  });
}

/** Sets the window's size and waits until the server has done it. */
export async function resizeWindow(display, id, width, height) {
  const num = display.replace(/^.*:/, '').split('.')[0];
  const sock = net.createConnection(`/tmp/.X11-unix/X${num}`);
  await new Promise((resolve, reject) => {
    sock.once('connect', resolve);
    sock.once('error', reject);
  });
  const state = { buf: Buffer.alloc(0) };
  try {
    // Connection set-up, little-endian, protocol 11.0, no authorisation.
    const setup = Buffer.alloc(12);
    setup.write('l', 0, 'latin1');
    setup.writeUInt16LE(11, 2);
    sock.write(setup);
    const head = await readExactly(sock, 8, state);
    if (head[0] !== 1) throw new Error('the X server refused the connection');
    await readExactly(sock, head.readUInt16LE(6) * 4, state);
    // ConfigureWindow (12) with width and height; then GetInputFocus (43),
    // whose reply says every request before it was carried out.
    const req = Buffer.alloc(24);
    req[0] = 12;
    req.writeUInt16LE(5, 2);
    req.writeUInt32LE(id, 4);
    req.writeUInt16LE(0x4 | 0x8, 8);
    req.writeUInt32LE(width, 12);
    req.writeUInt32LE(height, 16);
    req[20] = 43;
    req.writeUInt16LE(1, 22);
    sock.write(req);
    const reply = await readExactly(sock, 32, state);
    if (reply[0] === 0) throw new Error(`the X server answered error ${reply[1]}`);
  } finally {
    sock.destroy();
  }
}

/** A program run against the display `display`; its output. */
export const x = (display, cmd, args) => execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
// The largest window named exactly `name` (the tray icon's window bears the
// app's name too), frames looked through.
// `width`, when given, tells apart windows of one name (the main window and
// the popover are both "kelto").
export function windowGeometry(display, name, width = null) {
  const tree = x(display, 'xwininfo', ['-root', '-tree']);
  let best = null;
  for (const m of tree.matchAll(/^\s*(0x[0-9a-f]+) "([^"]*)":.*?\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$/gm)) {
    if (m[2] !== name || (width !== null && Number(m[3]) !== width)) continue;
    const g = { id: m[1], x: Number(m[5]), y: Number(m[6]), width: Number(m[3]), height: Number(m[4]) };
    if (!best || g.width * g.height > best.width * best.height) best = g;
  }
  if (!best) throw new Error(`no window ${name}`);
  return best;
}

// Mapped override-redirect windows on the root: menus and tooltips.
export function popups(display) {
  const tree = x(display, 'xwininfo', ['-root', '-children']);
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]);
  return ids.filter((id) => {
    let info;
    try {
      info = x(display, 'xwininfo', ['-id', id, '-stats']);
    } catch {
      // Gone between the listing and the look (a tooltip or menu closing):
      // no popup now.
      return false;
    }
    return /Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info);
  });
}

/** The desktop's work area: the screen less the panels the window manager keeps out. */
export function workArea(display) {
  const [left, top, width, height] = x(display, 'xprop', ['-root', '_NET_WORKAREA']).split('=')[1].split(',').map(Number);
  return { left, top, right: left + width, bottom: top + height, height };
}

/**
 * The main window and what the window manager's frame adds: the largest
 * "kelto" (the popover, 380 x 520, is smaller on every screen the app fits).
 */
export function mainWindow(display) {
  const g = windowGeometry(display, 'kelto');
  const text = x(display, 'xprop', ['-id', g.id, '_NET_FRAME_EXTENTS']);
  const m = /=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)/.exec(text);
  const [left, right, top, bottom] = m ? m.slice(1).map(Number) : [0, 0, 0, 0];
  return { ...g, frame: { left, right, top, bottom } };
}

/** Whether the window with its frame lies wholly inside `area`. */
export function frameInside(w, area) {
  return (
    w.x - w.frame.left >= area.left &&
    w.y - w.frame.top >= area.top &&
    w.x + w.width + w.frame.right <= area.right &&
    w.y + w.height + w.frame.bottom <= area.bottom
  );
}
