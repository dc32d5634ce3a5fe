#!/usr/bin/env node
// Loads peer.html (or --page FILE) in headless Chromium and relays JSON lines: each line
// on stdin goes to the page's handle(), each line the page emits goes to stdout. The
// lines are those of tests/rtc/rtc_peer_tool.cpp, so either can stand on the other side.
//
//   node driver.js [--page FILE] [--browser PATH]
// Leaves when stdin ends. Diagnostics go to stderr. QUORVANTA_BROWSER_FLAGS adds browser flags
// (space-separated), for example "--enable-logging=stderr --v=1" to see the browser's own log.
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const readline = require('readline');
const { chromium } = require('playwright-core');

const FLAGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required', '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  // Pages that make many connections in a row free the closed ones with gc().
  '--js-flags=--expose-gc',
];

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function main() {
  const page_ = path.resolve(arg('--page', path.join(__dirname, 'peer.html')));
  const browserPath = arg('--browser', '/usr/lib/chromium/chromium');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-browser-'));
  let context;
  const finish = async code => {
    try { if (context) await context.close(); } catch (e) { /* already gone */ }
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(code);
  };
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: browserPath,
      headless: true,
      args: FLAGS.concat((process.env.QUORVANTA_BROWSER_FLAGS || '').split(' ').filter(f => f)),
      ignoreDefaultArgs: ['--mute-audio'],
    });
    const page = context.pages()[0] || await context.newPage();
    page.on('console', m => process.stderr.write('page: ' + m.text() + '\n'));
    page.on('pageerror', e => process.stderr.write('page error: ' + e.message + '\n'));
    await page.exposeFunction('emitLine', line => { process.stdout.write(line + '\n'); });
    await page.goto('file://' + page_);
    await page.waitForFunction(() => typeof window.handle === 'function');
    process.stdout.write(JSON.stringify({ event: 'ready' }) + '\n');

    // Lines are handled one after the other, in order.
    let chain = Promise.resolve();
    const rl = readline.createInterface({ input: process.stdin });
    rl.on('line', line => {
      if (!line.trim()) return;
      let msg;
      try { msg = JSON.parse(line); } catch (e) {
        process.stdout.write(JSON.stringify({ event: 'error', message: 'bad line: ' + line }) + '\n');
        return;
      }
      chain = chain.then(() => page.evaluate(m => window.handle(m), msg)).catch(e => {
        process.stdout.write(JSON.stringify({ event: 'error', message: String(e.message || e) }) + '\n');
      });
    });
    rl.on('close', () => { chain.then(() => finish(0)); });
  } catch (e) {
    process.stderr.write('driver: ' + (e.stack || e) + '\n');
    process.stdout.write(JSON.stringify({ event: 'error', message: String(e.message || e) }) + '\n');
    await finish(1);
  }
}

main();
