'use strict';
// Rooms: membership, the three admission modes, member data and the relay of signals.
// Choices the client protocol leaves to the server are listed in README.md.

const crypto = require('crypto');
const { Security, memberData, listen } = require('./protocol');

const maxMembers = 64;

class Rooms {
  constructor(io, options = {}) {
    this.io = io;
    this.rooms = new Map(); // name -> {security, password, members: Set<id>, pending: Map<asker key, socket id>, tokens: Set}
    this.where = new Map(); // socket id -> room name
    this.data = new Map();  // socket id -> member data object
    this.onEvent = options.onEvent || (() => {});
    this.holdJoins = false; // test hook: "join-room" answers wait while set
    this.heldJoins = [];
  }

  attach(socket) {
    const query = socket.handshake.query || {};
    const fromQuery = { audioQuality: query.audioQuality };
    if (typeof query.listener === 'string') fromQuery.listener = query.listener === 'true';
    this.data.set(socket.id, memberData(fromQuery));

    const on = (event, handler, options) => listen(socket, event, handler, this.onEvent, options);
    on('set-data', (update) => this.setData(socket, update));
    // A refused request is answered, so that the asker does not wait for a room forever.
    on('join-room', (room, security, password, token) => {
      const request = { room, security, password, token };
      if (this.holdJoins) {
        this.heldJoins.push({ socket, request });
        this.onEvent({ event: 'held', room, id: socket.id });
      } else this.joinRoom(socket, request);
    }, { refused: () => this.tell(socket, null, 'join-refused') });
    on('leave-room', () => this.leave(socket.id));
    on('signal', (target, payload) => this.signal(socket, target, payload));
    on('rsvp-accept', (asker) => this.acceptFrom(socket.id, asker));
    on('disconnect', () => {
      this.leave(socket.id);
      this.data.delete(socket.id);
    });
  }

  // Only the member keys with their types are kept, so a member's data holds well-formed
  // texts, booleans and one list of texts, and every room event built from it stays a plain
  // text event.
  setData(socket, update) {
    const data = this.data.get(socket.id);
    if (!data) return;
    const changed = memberData(update);
    Object.assign(data, changed);
    if (Object.keys(changed).length === 0) return;
    this.onEvent({ event: 'set-data', id: socket.id, data: changed });
    const room = this.where.get(socket.id);
    if (room !== undefined) socket.to(room).emit('update-data', socket.id, changed);
  }

  releaseHeldJoins() {
    const held = this.heldJoins;
    this.heldJoins = [];
    for (const { socket, request } of held) if (socket.connected) this.joinRoom(socket, request);
  }

  // The request's arguments have passed the "join-room" check.
  joinRoom(socket, { room, security, password, token }) {
    const pass = password === undefined ? '' : password;
    let entry = this.rooms.get(room);
    if (entry && !entry.members.has(socket.id)) {
      // Before admission, and before the asker leaves the room it is in.
      if (entry.members.size >= maxMembers) {
        this.tell(socket, room, 'room-full');
        return;
      }
      const refusal = this.admission(entry, socket, pass, typeof token === 'string' ? token : null);
      if (refusal) {
        this.tell(socket, room, refusal);
        return;
      }
    }
    const previous = this.where.get(socket.id);
    if (previous !== undefined && previous !== room) this.leave(socket.id);
    if (!entry) {
      entry = { security, password: pass, members: new Set(), pending: new Map(), tokens: new Set() };
      this.rooms.set(room, entry);
    }
    entry.members.add(socket.id);
    entry.pending.delete(this.askerKey(socket.id));
    this.where.set(socket.id, room);
    socket.join(room);

    const members = [...entry.members].map((id) => ({ ...this.data.get(id), socketId: id }));
    const joiner = members.find((m) => m.socketId === socket.id);
    this.io.to(room).emit('user-joined', socket.id, room, joiner, entry.members.size, members);
    this.onEvent({ event: 'joined', room, id: socket.id, count: entry.members.size });
  }

  // null when the socket may enter, else the refusal message.
  admission(entry, socket, password, token) {
    if (entry.security === Security.Password) {
      if (password === '') return 'room-need-password';
      return password === entry.password ? null : 'room-wrong-password';
    }
    if (entry.security === Security.Rsvp) {
      if (token !== null && entry.tokens.has(token)) return null;
      // An asker is known by its client id, so asking again from a new connection is a repeat.
      const key = this.askerKey(socket.id);
      const already = entry.pending.has(key);
      entry.pending.set(key, socket.id);
      if (already) return 'rsvp-already-sent';
      for (const member of entry.members)
        this.io.to(member).emit('broadcast-message', null, { message: 'rsvp-request', socketId: socket.id });
      this.onEvent({ event: 'rsvp-pending', id: socket.id });
      return 'rsvp-sent';
    }
    return null;
  }

  askerKey(id) {
    const data = this.data.get(id) || {};
    return typeof data.clientId === 'string' && data.clientId !== '' ? `client:${data.clientId}` : `socket:${id}`;
  }

  tell(socket, room, message, extra = {}) {
    socket.emit('broadcast-message', room, { message, ...extra });
    this.onEvent({ event: 'told', id: socket.id, message });
  }

  // A member of the room lets a waiting asker in: the asker gets a token for "join-room".
  acceptFrom(memberId, asker) {
    const room = this.where.get(memberId);
    if (room === undefined) return false;
    return this.accept(room, asker);
  }

  // asker: the socket id of the asker's latest request.
  accept(room, asker) {
    const entry = this.rooms.get(room);
    if (!entry) return false;
    const found = [...entry.pending].find(([, id]) => id === asker);
    if (!found) return false;
    entry.pending.delete(found[0]);
    const token = crypto.randomBytes(16).toString('hex');
    entry.tokens.add(token);
    const socket = this.io.sockets.sockets.get(asker);
    if (socket) this.tell(socket, room, 'rsvp-for-me', { rsvpToken: token });
    return true;
  }

  signal(socket, target, payload) {
    const room = this.where.get(socket.id);
    // Only between members of one room: nobody signals into a room from outside.
    if (room === undefined || this.where.get(target) !== room) return;
    this.io.to(target).emit('signal', socket.id, payload);
  }

  leave(id) {
    const room = this.where.get(id);
    if (room === undefined) return;
    this.where.delete(id);
    const entry = this.rooms.get(room);
    const socket = this.io.sockets.sockets.get(id);
    if (socket) socket.leave(room);
    if (!entry) return;
    entry.members.delete(id);
    this.io.to(room).emit('user-left', id);
    this.onEvent({ event: 'left', room, id });
    if (entry.members.size === 0) this.rooms.delete(room);
  }

  describe() {
    const out = {};
    for (const [name, entry] of this.rooms)
      out[name] = { security: entry.security, members: [...entry.members], pending: [...entry.pending.values()] };
    return out;
  }
}

module.exports = { Rooms, Security };
