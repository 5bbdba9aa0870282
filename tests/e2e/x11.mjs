// Resizes a top-level window of the test's own X server in place, the way a
// window manager would: one ConfigureWindow request over the server's socket
// (no window manager runs on the virtual display, so the server applies it
// and the app sees an ordinary resize).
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
