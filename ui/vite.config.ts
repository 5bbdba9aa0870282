import { defineConfig } from 'vitest/config';

// The page runs inside the Chromium that Debian 12's QtWebEngine 6.4 carries
// (Chromium 102); nothing newer may be assumed.
export const BROWSER_TARGET = 'chrome102';

// Analytics is a build setting: without KELTO_ANALYTICS_KEY the page never
// loads the client and sends nothing.
const analyticsKey = process.env.KELTO_ANALYTICS_KEY ?? '';
const analyticsHost = process.env.KELTO_ANALYTICS_HOST || 'https://us.i.posthog.com';
if (analyticsKey !== '' && !/^phc_[A-Za-z0-9]+$/.test(analyticsKey)) {
  throw new Error('KELTO_ANALYTICS_KEY is not an analytics project key (phc_ and letters and digits)');
}
if (!/^https:\/\/[A-Za-z0-9.-]+(:\d+)?$/.test(analyticsHost)) {
  throw new Error('KELTO_ANALYTICS_HOST must be an https origin');
}

export default defineConfig({
  define: {
    __KELTO_ANALYTICS_KEY__: JSON.stringify(analyticsKey),
    __KELTO_ANALYTICS_HOST__: JSON.stringify(analyticsHost),
  },
  // Served by the shell from kelto://app/, so absolute /assets/... paths work.
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    target: BROWSER_TARGET,
    cssTarget: BROWSER_TARGET,
    outDir: 'dist',
    emptyOutDir: true,
    // The shell embeds every file; inlining would put script in the page.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      // The analytics client loads only when the user allows it.
      output: { manualChunks: { analytics: ['posthog-js'] } },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    // West of Greenwich, so a date read as UTC shows up as the day before.
    env: { TZ: 'America/New_York' },
  },
});
