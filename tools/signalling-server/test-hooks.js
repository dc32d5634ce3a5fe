'use strict';
// Hooks for the client tests, installed only with --test.
//
// A connection whose handshake query has refuse=1 is refused by a middleware. Events:
//   test:echo ...args           -> the server emits test:echo with the same arguments
//   test:emit {event, args}     -> the server emits event with the arguments in args
//   test:whoami                 -> test:whoami {id, query}
//   test:wait-pongs N           -> test:pongs <count> once N PONG packets have arrived
//   test:disconnect             -> the server disconnects the socket

const refusal = 'refused by test';

function install(io) {
  io.use((socket, next) => {
    if (socket.handshake.query.refuse === '1') next(new Error(refusal));
    else next();
  });

  io.on('connection', (socket) => {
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

    socket.on('test:echo', (...args) => socket.emit('test:echo', ...args));
    socket.on('test:emit', (request) => socket.emit(request.event, ...(request.args || [])));
    socket.on('test:whoami', () => socket.emit('test:whoami', { id: socket.id, query: socket.handshake.query }));
    socket.on('test:wait-pongs', (wanted) => {
      if (pongs >= wanted) socket.emit('test:pongs', pongs);
      else pongsWanted = wanted;
    });
    socket.on('test:disconnect', () => socket.disconnect(true));
  });
}

module.exports = { install };
