#!/usr/bin/env node
// Runs browser_loop.html in headless Chromium and prints one line of JSON: click lags (frames at
// 48 kHz) through the page's own media-stream loop ("graph") and through two peer connections
// on loopback ("rtc").
//
//   node browser_latency.js [--clicks N] [--period-ms MS] [--browser PATH]
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const { chromium } = require(path.join(__dirname, '../../tests/browser/node_modules/playwright-core'));

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function main() {
  const clicks = Number(arg('--clicks', '200'));
  const periodMs = Number(arg('--period-ms', '100'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bench-browser-'));
  let context;
  let code = 0;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: arg('--browser', '/usr/lib/chromium/chromium'),
      headless: true,
      args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--autoplay-policy=no-user-gesture-required', '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns', '--disable-quic',
        '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
      ignoreDefaultArgs: ['--mute-audio'],
    });
    const page = context.pages()[0] || await context.newPage();
    page.on('console', m => process.stderr.write('page: ' + m.text() + '\n'));
    page.on('pageerror', e => process.stderr.write('page error: ' + e.message + '\n'));
    await page.goto('file://' + path.join(__dirname, 'browser_loop.html'));
    const result = await page.evaluate(([n, p]) => window.runBench(n, p), [clicks, periodMs]);
    process.stdout.write(JSON.stringify(result) + '\n');
  } catch (e) {
    process.stderr.write('browser bench: ' + (e.stack || e) + '\n');
    code = 1;
  }
  try { if (context) await context.close(); } catch (e) { /* already gone */ }
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(code);
}

main();
