'use strict';
// What the server takes from its clients: the argument checks of every client event, the
// member keys it keeps, and a guard that keeps one bad message from ending the process.
// Every check looks at flat values only and never walks into what a client nested, so a
// value nested thousands of levels deep costs nothing and never reaches a relay.

const limits = {
  text: 4096,          // room names, passwords, tokens, socket ids
  memberText: 256,     // member data strings
  transports: 16,      // entries of a member's "supportedTransports"
  transportText: 64,   // one of those entries
  signalText: 65536,   // one signalling payload, as JSON text
  signalDepth: 8,      // nesting of a signalling payload
  // Incoming WebSocket messages; a larger one ends that client's connection. An escaped
  // payload of signalText characters fits with room to spare.
  messageBytes: 256 * 1024,
};

const Security = { Open: 0, Password: 1, Rsvp: 2 };

function isText(value, max = limits.text) {
  return typeof value === 'string' && value.length <= max;
}

// A lone surrogate (a high half without its low half, or a low half without its high one)
// is no character: JSON.stringify writes it back as an escape that strict readers refuse,
// so one member's broken text would break every event that carries it. Each becomes U+FFFD,
// as a browser's text encoder does; a valid pair stays. The length does not change.
const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

function wellFormed(text) {
  return text.replace(loneSurrogate, '\ufffd');
}

// The same for what a JSON text says: every escape of a lone surrogate becomes the escape of
// U+FFFD. Read from the left, each backslash of JSON text starts one escape, so an escaped
// backslash ("\\ud800") is skipped whole and never taken for the start of another.
const jsonEscape = /\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}|\\u[dD][89a-fA-F][0-9a-fA-F]{2}|\\[^]/g;

function wellFormedJson(text) {
  return wellFormed(text).replace(jsonEscape, (escape) => (escape.length === 6 ? '\\ufffd' : escape));
}

function isPlainObject(value) {
  if (value === null || typeof value !== 'object') return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function own(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

const isMemberText = (v) => isText(v, limits.memberText);
const isFlag = (v) => typeof v === 'boolean';
const isTransportList = (v) =>
  Array.isArray(v) && v.length <= limits.transports && v.every((t) => isText(t, limits.transportText));

// Member data a client may set, with the type each key must have; every other key is dropped.
// Besides identity and settings, what a client says of its kind, so that the others can tell
// a plug-in from a browser and pick a transport both speak.
const memberKeys = {
  name: isMemberText,
  audioQuality: isMemberText,
  listener: isFlag,
  clientId: isMemberText,
  hasUnifiedPlan: isFlag,
  hasTransceiver: isFlag,
  client: isMemberText,
  clientFormat: isMemberText,
  supportedTransports: isTransportList,
};

// A kept value as the server stores it: texts well-formed, a list copied.
function keptValue(value) {
  if (typeof value === 'string') return wellFormed(value);
  if (Array.isArray(value)) return value.map(wellFormed);
  return value;
}

// The member keys of update that have their type, as a new object.
function memberData(update) {
  const kept = {};
  for (const [key, valid] of Object.entries(memberKeys))
    if (own(update, key) && valid(update[key])) kept[key] = keptValue(update[key]);
  return kept;
}

// Nesting of a value parsed from JSON, counted without recursion; stops past max.
function depthWithin(value, max) {
  let level = [value];
  for (let depth = 0; level.length > 0; depth++) {
    if (depth > max) return false;
    const next = [];
    for (const v of level)
      if (v !== null && typeof v === 'object') for (const child of Object.values(v)) next.push(child);
    level = next;
  }
  return true;
}

// A signalling payload: JSON text of an object holding a description {"sdp": {"type",
// "sdp"}} or a candidate {"ice": {"candidate", ...}}; the links read nothing else.
function isSignalPayload(text) {
  if (!isText(text, limits.signalText)) return false;
  let payload;
  try {
    payload = JSON.parse(text);
  } catch (e) {
    return false;
  }
  if (!isPlainObject(payload) || !depthWithin(payload, limits.signalDepth)) return false;
  const { sdp, ice } = payload;
  if (isPlainObject(sdp)) return typeof sdp.type === 'string' && typeof sdp.sdp === 'string';
  if (isPlainObject(ice))
    return typeof ice.candidate === 'string' && (ice.sdpMid === undefined || ice.sdpMid === null ||
                                                 typeof ice.sdpMid === 'string');
  return false;
}

// Client events: the arguments each takes, checked before the server acts on them.
const clientEvents = {
  'set-data': (args) => args.length === 1 && isPlainObject(args[0]),
  'join-room': ([room, security, password, token, ...rest]) =>
    rest.length === 0 && isText(room) && room.length > 0 &&
    Object.values(Security).includes(security) &&
    (password === undefined || isText(password)) &&
    (token === undefined || token === null || isText(token)),
  'leave-room': (args) => args.length === 0,
  'signal': (args) => args.length === 2 && isText(args[0]) && isSignalPayload(args[1]),
  'rsvp-accept': (args) => args.length === 1 && isText(args[0]),
};

// The texts of checked arguments as the server keeps and relays them ("set-data" keeps
// only what memberData gives).
const texts = (args) => args.map((a) => (typeof a === 'string' ? wellFormed(a) : a));
const cleanEvents = {
  'join-room': texts,
  'signal': ([target, payload]) => [wellFormed(target), wellFormedJson(payload)],
  'rsvp-accept': texts,
};

// Installs handler for event on socket behind the event's check and a guard: arguments
// that fail the check are refused unread (refused, when given, then answers the sender),
// those that pass are cleaned, and an error while handling is reported, never thrown out of
// the socket's event loop.
function listen(socket, event, handler, report,
                { check = clientEvents[event], clean = cleanEvents[event], refused } = {}) {
  socket.on(event, (...args) => {
    try {
      if (check && !check(args)) {
        report({ event: 'refused', id: socket.id, name: event });
        if (refused) refused();
        return;
      }
      handler(...(clean ? clean(args) : args));
    } catch (e) {
      process.stderr.write(`signalling-server: "${event}" from ${socket.id} failed: ${e && e.message}\n`);
      report({ event: 'failed', id: socket.id, name: event });
    }
  });
}

module.exports = { limits, Security, isText, isPlainObject, memberData, isSignalPayload, clientEvents, listen };
