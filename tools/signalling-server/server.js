'use strict';
// Local Socket.IO signalling server, bound to 127.0.0.1 only.
//
//   node server.js [--port N] [--test] [--ping-interval MS] [--ping-timeout MS]
//                  [--cert FILE --key FILE]
//
// The port comes from --port, else $PORT, else 0 (any free port). Once listening it prints
// one line "listening <port>" on stdout. --cert/--key serve TLS (wss://). --test adds the
// hooks the tests drive (test-hooks.js); the room protocol (rooms.js) never depends on them.

const fs = require('fs');
const http = require('http');
const https = require('https');
const { Server } = require('socket.io');
const { Rooms } = require('./rooms');
const { limits } = require('./protocol');

function parseArgs(argv) {
  const options = { port: process.env.PORT || '0', test: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--port': options.port = value(); break;
      case '--test': options.test = true; break;
      case '--ping-interval': options.pingInterval = Number(value()); break;
      case '--ping-timeout': options.pingTimeout = Number(value()); break;
      case '--cert': options.cert = value(); break;
      case '--key': options.key = value(); break;
      default: throw new Error(`unknown argument ${arg}`);
    }
  }
  const port = Number(options.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`bad port ${options.port}`);
  options.port = port;
  if (!!options.cert !== !!options.key) throw new Error('--cert and --key go together');
  return options;
}

function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`signalling-server: ${e.message}`);
    process.exit(2);
  }

  const httpServer = options.cert
    ? https.createServer({ cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key) })
    : http.createServer();

  // A message larger than any room event ends its sender's connection before it is parsed.
  const serverOptions = { cors: { origin: '*' }, maxHttpBufferSize: limits.messageBytes };
  if (options.pingInterval) serverOptions.pingInterval = options.pingInterval;
  if (options.pingTimeout) serverOptions.pingTimeout = options.pingTimeout;
  const io = new Server(httpServer, serverOptions);

  const printEvent = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
  const rooms = new Rooms(io, options.test ? { onEvent: printEvent } : {});
  if (options.test) require('./test-hooks').install(io, rooms, printEvent);
  io.on('connection', (socket) => rooms.attach(socket));

  httpServer.listen(options.port, '127.0.0.1', () => {
    process.stdout.write(`listening ${httpServer.address().port}\n`);
  });

  const stop = () => {
    io.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
