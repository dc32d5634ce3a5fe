'use strict';
// Hooks for the tests, installed only with --test.
//
// A connection whose handshake query has refuse=1 is refused by a middleware. Events:
//   test:echo ...args           -> the server emits test:echo with the same arguments
//   test:emit {event, args}     -> the server emits event with the arguments in args
//   test:whoami                 -> test:whoami {id, query}
//   test:wait-pongs N           -> test:pongs <count> once N PONG packets have arrived
//   test:disconnect             -> the server disconnects the socket
//
// Room tests drive the server through JSON lines on stdin and read its events on stdout:
//   {"cmd":"drop","id":ID}              the server disconnects that socket
//   {"cmd":"emit","id":ID,"event":E,"args":[...]}   sends that socket any event
//   {"cmd":"refuse","on":B}             every new connection is refused while on
//   {"cmd":"accept","room":R,"id":ID}   lets a waiting RSVP asker in, as a member would
//   {"cmd":"hold-joins","on":B}         "join-room" answers wait while on; off answers them
//   {"cmd":"rooms"}                     -> {"event":"rooms","rooms":{...}}
// Each command ends with {"event":"done","cmd":...}. Events: {"event":"connect"|"disconnect","id"}
// and those of the rooms (joined, left, set-data, told, rsvp-pending, held).

const { listen } = require('./protocol');

const refusal = 'refused by test';

function commands(io, rooms, print) {
  const state = { refuseAll: false };
  const run = (command) => {
    switch (command.cmd) {
      case 'drop': {
        const socket = io.sockets.sockets.get(command.id);
        if (socket) socket.disconnect(true);
        break;
      }
      case 'emit': {
        const socket = io.sockets.sockets.get(command.id);
        if (socket) socket.emit(command.event, ...(command.args || []));
        break;
      }
      case 'refuse':
        state.refuseAll = !!command.on;
        break;
      case 'accept':
        print({ event: 'accepted', ok: rooms.accept(command.room, command.id) });
        break;
      case 'hold-joins':
        rooms.holdJoins = !!command.on;
        if (!rooms.holdJoins) rooms.releaseHeldJoins();
        break;
      case 'rooms':
        print({ event: 'rooms', rooms: rooms.describe() });
        break;
      default:
        print({ event: 'error', message: `unknown command ${command.cmd}` });
    }
    print({ event: 'done', cmd: command.cmd });
  };
  let pending = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    pending += chunk;
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, newline).trim();
      pending = pending.slice(newline + 1);
      if (!line) continue;
      try {
        run(JSON.parse(line));
      } catch (e) {
        print({ event: 'error', message: e.message });
      }
    }
  });
  // A test that goes away takes its server with it.
  process.stdin.on('end', () => process.exit(0));
  return state;
}

function install(io, rooms, print) {
  const state = commands(io, rooms, print);
  io.use((socket, next) => {
    if (state.refuseAll || socket.handshake.query.refuse === '1') next(new Error(refusal));
    else next();
  });

  io.on('connection', (socket) => {
    print({ event: 'connect', id: socket.id });
    socket.on('disconnect', () => print({ event: 'disconnect', id: socket.id }));

    let pongs = 0;
    let pongsWanted = Infinity;
    socket.conn.on('packet', (packet) => {
      if (packet.type !== 'pong') return;
      pongs++;
      if (pongs >= pongsWanted) {
        pongsWanted = Infinity;
        socket.emit('test:pongs', pongs);
      }
    });

    // Guarded like the room events: an echo of something unsendable must not end the server.
    const on = (event, handler) => listen(socket, event, handler, print, { check: () => true });
    on('test:echo', (...args) => socket.emit('test:echo', ...args));
    on('test:emit', (request) => socket.emit(request.event, ...(request.args || [])));
    on('test:whoami', () => socket.emit('test:whoami', { id: socket.id, query: socket.handshake.query }));
    on('test:wait-pongs', (wanted) => {
      if (pongs >= wanted) socket.emit('test:pongs', pongs);
      else pongsWanted = wanted;
    });
    on('test:disconnect', () => socket.disconnect(true));
  });
}

module.exports = { install };
