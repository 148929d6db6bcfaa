// Asks a TURN server for a UDP relay with a user name and password, as a
// browser does (RFC 5766 Allocate with long-term credentials, RFC 5389).
//
//   node turn-allocate.mjs HOST PORT USERNAME PASSWORD
//
// Prints "allocated ADDRESS:PORT" or "refused CODE" and exits 0; exits 1 when
// the server does not answer.
import { createHash, createHmac, randomBytes } from 'node:crypto';
import { createSocket } from 'node:dgram';

const [host, portText, username, password] = process.argv.slice(2);
const port = Number(portText);
const MAGIC = 0x2112a442;
const ALLOCATE = 0x0003;
const ATTR = { USERNAME: 0x0006, MESSAGE_INTEGRITY: 0x0008, ERROR_CODE: 0x0009, REALM: 0x0014, NONCE: 0x0015, XOR_RELAYED_ADDRESS: 0x0016, REQUESTED_TRANSPORT: 0x0019 };

function attribute(type, value) {
  const padded = Buffer.alloc(4 + Math.ceil(value.length / 4) * 4);
  padded.writeUInt16BE(type, 0);
  padded.writeUInt16BE(value.length, 2);
  value.copy(padded, 4);
  return padded;
}

function request(attributes, key) {
  const id = randomBytes(12);
  let body = Buffer.concat(attributes);
  const header = (length) => {
    const h = Buffer.alloc(20);
    h.writeUInt16BE(ALLOCATE, 0);
    h.writeUInt16BE(length, 2);
    h.writeUInt32BE(MAGIC, 4);
    id.copy(h, 8);
    return h;
  };
  if (key) {
    // The integrity covers the header with a length that already counts the integrity attribute.
    const mac = createHmac('sha1', key).update(Buffer.concat([header(body.length + 24), body])).digest();
    body = Buffer.concat([body, attribute(ATTR.MESSAGE_INTEGRITY, mac)]);
  }
  return Buffer.concat([header(body.length), body]);
}

function parse(message) {
  const type = message.readUInt16BE(0);
  const attributes = new Map();
  let offset = 20;
  while (offset + 4 <= message.length) {
    const kind = message.readUInt16BE(offset);
    const length = message.readUInt16BE(offset + 2);
    attributes.set(kind, message.subarray(offset + 4, offset + 4 + length));
    offset += 4 + Math.ceil(length / 4) * 4;
  }
  return { type, attributes };
}

const socket = createSocket('udp4');
function ask(message) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no answer')), 5000);
    socket.once('message', (answer) => {
      clearTimeout(timer);
      resolve(parse(answer));
    });
    socket.send(message, port, host);
  });
}

const transport = attribute(ATTR.REQUESTED_TRANSPORT, Buffer.from([17, 0, 0, 0]));
try {
  // The first request has no credentials; the server answers 401 with its realm and a nonce.
  const challenge = await ask(request([transport]));
  const realm = challenge.attributes.get(ATTR.REALM);
  const nonce = challenge.attributes.get(ATTR.NONCE);
  if (!realm || !nonce) throw new Error('no realm or nonce in the challenge');
  const key = createHash('md5').update(`${username}:${realm.toString()}:${password}`).digest();
  const answer = await ask(request([
    transport,
    attribute(ATTR.USERNAME, Buffer.from(username)),
    attribute(ATTR.REALM, realm),
    attribute(ATTR.NONCE, nonce),
  ], key));
  if (answer.type === 0x0103) {
    const relayed = answer.attributes.get(ATTR.XOR_RELAYED_ADDRESS);
    const relayPort = relayed.readUInt16BE(2) ^ (MAGIC >>> 16);
    const address = [0, 1, 2, 3].map((i) => relayed[4 + i] ^ ((MAGIC >>> (24 - 8 * i)) & 0xff)).join('.');
    console.log(`allocated ${address}:${relayPort}`);
  } else {
    const error = answer.attributes.get(ATTR.ERROR_CODE);
    console.log(`refused ${error ? error[2] * 100 + error[3] : 'without a code'}`);
  }
  process.exit(0);
} catch (error) {
  console.log(`failed: ${error.message}`);
  process.exit(1);
}
