'use strict';
// How often an engine host dies on its way out when it quits right at a room event.
//
//   node tools/exit-race/exit-race.js --host PATH [--event E] [--rounds N] [--parallel P]
//                                     [--time-limit S]
//
// One local signalling server; per round, one engine host (Ann) in a room of its own with a
// hand-made member (Bob). Ann is told to quit at a time drawn from -1 to +3 ms around the
// event:
//   left   the server tells Ann that Bob left (Bob stays connected)
//   leave  Bob really leaves
//   drop   the server drops Ann's own socket (her reconnect path)
//   build  Bob joins, so Ann builds her link to him
//   all    each of the four in turn (the default)
// Every round is bounded (20 s to quit, else the host is killed and counted as a hang), and so
// is the whole run (--time-limit, 900 s by default). Prints one line per event: how many exits
// died on SIGSEGV, on another signal, ended with a status other than 0, or hung.

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const WebSocket = require(path.join(__dirname, '..', 'signalling-server', 'node_modules', 'ws'));

const events = ['left', 'leave', 'drop', 'build'];

function parseArgs(argv) {
  const o = { host: '', event: 'all', rounds: 100, parallel: 4, timeLimit: 900 };
  for (let i = 0; i < argv.length; i++) {
    const value = () => argv[++i];
    switch (argv[i]) {
      case '--host': o.host = value(); break;
      case '--event': o.event = value(); break;
      case '--rounds': o.rounds = Number(value()); break;
      case '--parallel': o.parallel = Number(value()); break;
      case '--time-limit': o.timeLimit = Number(value()); break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (!o.host) throw new Error('--host is needed');
  if (o.event !== 'all' && !events.includes(o.event)) throw new Error(`unknown event ${o.event}`);
  return o;
}

// A child that speaks JSON lines, with waits over what it said.
function lineChild(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let stderr = '';
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let j;
    try { j = JSON.parse(line); } catch (e) { j = { raw: line }; }
    lines.push(j);
    for (const w of waiters.slice()) if (lines.length > w.from && w.match(j)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(j); }
  });
  child.stderr.on('data', (d) => { if (stderr.length < 65536) stderr += d; });
  child.stdin.on('error', () => {});
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    ended,
    stderr: () => stderr,
    send: (j) => { try { child.stdin.write(JSON.stringify(j) + '\n'); } catch (e) { /* gone */ } },
    size: () => lines.length,
    // The first line at or after from that matches.
    waitFor: (match, from = 0, ms = 30000) => new Promise((resolve, reject) => {
      const found = lines.slice(from).find(match);
      if (found) return resolve(found);
      const w = { match, resolve, from };
      waiters.push(w);
      setTimeout(() => { const at = waiters.indexOf(w); if (at >= 0) { waiters.splice(at, 1); reject(new Error('timed out')); } }, ms);
    }),
  };
}

// A Socket.IO member spoken by hand: handshake, pings, events.
function rawMember(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/socket.io/?EIO=4&transport=websocket`);
    const member = {
      id: '',
      emit: (name, ...args) => ws.send('42' + JSON.stringify([name, ...args])),
      close: () => { try { ws.terminate(); } catch (e) { /* gone */ } },
    };
    ws.on('message', (data) => {
      const text = data.toString();
      if (text[0] === '0') ws.send('40');
      else if (text === '2') ws.send('3');
      else if (text.startsWith('40')) { member.id = JSON.parse(text.slice(2)).sid; resolve(member); }
    });
    ws.on('error', reject);
    setTimeout(() => reject(new Error('member did not connect')), 10000);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits d ms precisely enough for a few milliseconds.
function spin(ms) {
  const until = process.hrtime.bigint() + BigInt(Math.round(ms * 1e6));
  while (process.hrtime.bigint() < until) { /* spin */ }
}

async function round(o, server, event, index) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvanta-exit-race-'));
  const config = path.join(home, 'config.json');
  fs.writeFileSync(config, JSON.stringify({ signalingHost: `http://127.0.0.1:${server.port}`, iceServers: [] }));
  const env = { ...process.env, HOME: home, QUORVANTA_CONFIG: config };
  delete env.XDG_CONFIG_HOME;
  const room = `race-${event}-${index}`;
  const ann = lineChild(o.host, [], env);
  let bob = null;
  let outcome = 'clean';
  try {
    ann.send({ cmd: 'join', room, name: 'Ann' });
    await ann.waitFor((j) => j.event === 'status' && j.status === 'in room');
    ann.send({ cmd: 'state' });
    const state = await ann.waitFor((j) => j.event === 'state' && j.socketId);
    bob = await rawMember(server.port);
    const offset = -1 + Math.random() * 4;
    const fire = () => {
      if (event === 'build') bob.emit('join-room', room, 0, '', null);
      else if (event === 'leave') bob.emit('leave-room');
      else if (event === 'left') server.send({ cmd: 'emit', id: state.socketId, event: 'user-left', args: [bob.id] });
      else server.send({ cmd: 'drop', id: state.socketId });
    };
    if (event !== 'build') {
      bob.emit('join-room', room, 0, '', null);
      for (let i = 0; ; i++) {
        if (i >= 200) throw new Error('no link to the member');
        const from = ann.size();
        ann.send({ cmd: 'state' });
        const s = await ann.waitFor((j) => j.event === 'state', from);
        if ((s.peers || []).some((p) => p.socketId === bob.id && p.link)) break;
        await sleep(20);
      }
    }
    const quit = () => ann.send({ cmd: 'quit' });
    if (offset < 0) { quit(); spin(-offset); fire(); } else { fire(); spin(offset); quit(); }
  } catch (e) {
    outcome = 'setup';
    ann.send({ cmd: 'quit' });
  }
  const timer = setTimeout(() => ann.child.kill('SIGKILL'), 20000);
  const end = await ann.ended;
  clearTimeout(timer);
  if (bob) bob.close();
  fs.rmSync(home, { recursive: true, force: true });
  if (outcome === 'setup') return 'setup';
  if (end.signal === 'SIGKILL') return 'hang';
  if (end.signal === 'SIGSEGV') return 'segv';
  if (end.signal) return 'signal';
  if (end.code !== 0) return 'status';
  return 'clean';
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const deadline = Date.now() + o.timeLimit * 1000;
  const node = lineChild(process.execPath,
    [path.join(__dirname, '..', 'signalling-server', 'server.js'), '--test', '--port', '0'], process.env);
  const listening = await new Promise((resolve) => {
    readline.createInterface({ input: node.child.stdout }).on('line', (l) => { if (l.startsWith('listening ')) resolve(l); });
  });
  const server = { port: Number(listening.slice(10)), send: node.send };

  const list = o.event === 'all' ? events : [o.event];
  for (const event of list) {
    const counts = { clean: 0, segv: 0, signal: 0, status: 0, hang: 0, setup: 0 };
    let next = 0;
    const worker = async () => {
      while (next < o.rounds && Date.now() < deadline) {
        const index = next++;
        counts[await round(o, server, event, index)]++;
      }
    };
    await Promise.all(Array.from({ length: o.parallel }, worker));
    const done = Object.values(counts).reduce((a, b) => a + b, 0) - counts.setup;
    console.log(`${event}: ${counts.segv} of ${done} died on SIGSEGV; other signals ${counts.signal}, ` +
      `status not 0 ${counts.status}, hangs ${counts.hang}, rounds not set up ${counts.setup}`);
  }
  node.child.kill('SIGTERM');
}

main().catch((e) => { console.error(`exit-race: ${e.message}`); process.exit(1); });
