// Draws the PNG sizes of the app icon from its SVG with Debian's Chromium,
// into icons/hicolor/<n>x<n>/apps/kelto.png. Run it again after changing
// the SVG (from tests/e2e, whose node_modules hold puppeteer-core):
//   node ../../app/desktop/make_icons.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const svg = fs.readFileSync(path.join(here, 'icons/hicolor/scalable/apps/kelto.svg'), 'utf8');
export const SIZES = [16, 24, 32, 48, 64, 128, 256, 512];

const browser = await puppeteer.launch({
  executablePath: process.env.KELTO_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--headless=new', '--disable-gpu', '--force-color-profile=srgb'],
  userDataDir: path.join(here, '../../build/icon-chromium-profile'),
});
try {
  const page = await browser.newPage();
  for (const n of SIZES) {
    await page.setViewport({ width: n, height: n, deviceScaleFactor: 1 });
    const body = svg.replace('width="64" height="64"', `width="${n}" height="${n}"`);
    await page.setContent(`<html><body style="margin:0;background:transparent">${body}</body></html>`);
    const out = path.join(here, `icons/hicolor/${n}x${n}/apps/kelto.png`);
    fs.mkdirSync(path.dirname(out), { recursive: true });
    await page.screenshot({ path: out, omitBackground: true, clip: { x: 0, y: 0, width: n, height: n } });
    console.log(out);
  }
} finally {
  await browser.close();
}
