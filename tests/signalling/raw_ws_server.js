'use strict';
// A bare WebSocket server for the client tests, driven line by line over stdin/stdout.
// Listens on 127.0.0.1 on a free port and prints {"ev":"listening","port":N}.
// Commands (one JSON object per line on stdin), applied to every open connection:
//   {"op":"send","text":T}            one text message
//   {"op":"binary","hex":H}           one binary message
//   {"op":"flood","count":N,"text":T} N text messages "T<i>"
//   {"op":"close","code":C}           close handshake with code C
//   {"op":"sized","bytes":N,"frames":F,"binary":B}
//                                     one message of N bytes ("x" each), in F frames (default 1)
// Reports (one JSON object per line on stdout):
//   {"ev":"connection","url":U}  {"ev":"message","binary":B,"text":T|"hex":H}  {"ev":"close","code":C}
// each with "conn", the number of its connection (1, 2, ...).
// With --echo every received message is sent straight back.
// The ws package comes from the signalling server's node_modules (NODE_PATH).

const readline = require('readline');
const { WebSocketServer } = require('ws');

const echo = process.argv.includes('--echo');
const report = (object) => process.stdout.write(JSON.stringify(object) + '\n');
const sockets = new Set();
let connections = 0;

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 }, () => {
  report({ ev: 'listening', port: server.address().port });
});

server.on('connection', (socket, request) => {
  const conn = ++connections;
  sockets.add(socket);
  report({ ev: 'connection', conn, url: request.url });
  socket.on('message', (data, isBinary) => {
    if (isBinary) report({ ev: 'message', conn, binary: true, hex: Buffer.from(data).toString('hex') });
    else report({ ev: 'message', conn, binary: false, text: data.toString('utf8') });
    if (echo) socket.send(data, { binary: isBinary });
  });
  socket.on('close', (code) => {
    sockets.delete(socket);
    report({ ev: 'close', conn, code });
  });
  socket.on('error', () => {});
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  for (const socket of sockets) {
    switch (command.op) {
      case 'send': socket.send(command.text); break;
      case 'binary': socket.send(Buffer.from(command.hex, 'hex'), { binary: true }); break;
      case 'flood':
        for (let i = 0; i < command.count; i++) socket.send(command.text + i);
        break;
      case 'close': socket.close(command.code); break;
      case 'sized': {
        const payload = Buffer.alloc(command.bytes, 'x');
        const frames = command.frames || 1;
        const step = Math.ceil(command.bytes / frames);
        for (let i = 0; i < frames; i++) {
          socket.send(payload.subarray(i * step, Math.min((i + 1) * step, command.bytes)),
            { binary: !!command.binary, fin: i === frames - 1 });
        }
        break;
      }
    }
  }
});
process.stdin.on('end', () => process.exit(0));
