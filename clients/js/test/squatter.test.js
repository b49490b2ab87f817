// Another program on the agent's port: the client that paired with the real agent gives it
// no token, no document and no pairing code, and says that another program holds the port.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';

import { PortHeldError, QuillmarAgent } from '../quillmar-agent.js';
import { AGENT_PORT, AgentProcess, removeDir, tempDir, waitFor } from './support.js';

const CODE = '123456';

class MapStorage {
  items = new Map();
  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
  setItem(key, value) { this.items.set(key, String(value)); }
  removeItem(key) { this.items.delete(key); }
}

// A WebSocket server of its own on the agent's port, as little as it takes to look like
// the agent: it answers the upgrade, keeps every text message it gets, and answers each
// with what `answer` makes of it.
class Squatter {
  received = [];
  #server;
  #sockets = new Set();

  constructor(answer) { this.answer = answer; }

  listen() {
    this.#server = net.createServer((socket) => this.#serve(socket));
    return new Promise((resolve, reject) => {
      this.#server.once('error', reject);
      this.#server.listen(AGENT_PORT, '127.0.0.1', resolve);
    });
  }

  close() {
    for (const s of this.#sockets) s.destroy();
    return new Promise((resolve) => this.#server.close(resolve));
  }

  #serve(socket) {
    this.#sockets.add(socket);
    socket.on('close', () => this.#sockets.delete(socket));
    socket.on('error', () => {});
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const request = buffer.subarray(0, end).toString();
        buffer = buffer.subarray(end + 4);
        const key = /Sec-WebSocket-Key: *(.*)/i.exec(request)[1].trim();
        const accept = crypto.createHash('sha1')
          .update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
        socket.write('HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n' +
          `Upgrade: websocket\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
        upgraded = true;
      }
      for (;;) {
        const frame = this.#frame(buffer);
        if (!frame) return;
        buffer = buffer.subarray(frame.size);
        if (frame.opcode === 0x8) {
          socket.end();
          return;
        }
        if (frame.opcode !== 0x1) continue;
        const text = frame.payload.toString();
        this.received.push(text);
        const reply = this.answer(JSON.parse(text));
        if (reply !== undefined) socket.write(this.#text(JSON.stringify(reply)));
      }
    });
  }

  // A whole masked client frame at the start of buffer, or null.
  #frame(buffer) {
    if (buffer.length < 2) return null;
    let length = buffer[1] & 0x7f;
    let at = 2;
    if (length === 126) {
      if (buffer.length < 4) return null;
      length = buffer.readUInt16BE(2);
      at = 4;
    } else if (length === 127) {
      if (buffer.length < 10) return null;
      length = Number(buffer.readBigUInt64BE(2));
      at = 10;
    }
    if (buffer.length < at + 4 + length) return null;
    const mask = buffer.subarray(at, at + 4);
    const payload = Buffer.from(buffer.subarray(at + 4, at + 4 + length));
    for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i & 3];
    return { opcode: buffer[0] & 0x0f, payload, size: at + 4 + length };
  }

  #text(text) {
    const payload = Buffer.from(text);
    const head = payload.length < 126 ? Buffer.from([0x81, payload.length])
      : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
    return Buffer.concat([head, payload]);
  }
}

// What a program on the port may answer a Prove with; none of it is the proof.
const SQUATTERS = [
  ['answers as an older agent would', (m) => ({ type: 'Error', message:
    `malformed request: unknown variant \`${m.type}\`, expected one of \`Pair\`, \`Print\`, ` +
    '`ListPrinters`, `Status` at line 1 column 10' })],
  ['answers with a proof of its own', () => ({ type: 'Proof', proof: '0'.repeat(64) })],
  ['answers Prove as not paired', () => ({ type: 'Error', message: 'not paired' })],
  ['answers everything as printed', (m) => ({ type: 'Printed', job_id: m.job_id ?? '' })],
];

describe('another program on the agent\'s port', () => {
  const storage = new MapStorage();
  let token;

  before(async () => {
    // Paired once with the real agent, which then stops (as at a logout).
    const home = await tempDir();
    const agent = new AgentProcess(home);
    await agent.seedPairing(CODE);
    await agent.start();
    const c = new QuillmarAgent({ WebSocket, reconnect: false, storage });
    token = await c.pair(CODE);
    assert.deepEqual(await c.status(), { paired: true, version: '0.2.2' });
    c.close();
    await agent.stop();
    await removeDir(home);
  });

  for (const [name, answer] of SQUATTERS) {
    test(`gets nothing secret and no document, and is reported, when it ${name}`, async () => {
      const squatter = new Squatter(answer);
      await squatter.listen();
      after(() => squatter.close());
      const c = new QuillmarAgent({ WebSocket, reconnect: false, storage });
      const document = Buffer.from('%PDF-1.4 names and addresses %%EOF').toString('base64');
      const outcomes = await Promise.allSettled([
        c.print({ format: 'pdf', data: document, jobId: 'label-1' }),
        c.status(),
        c.listPrinters(),
        c.pair(CODE),
      ]);
      for (const outcome of outcomes) {
        assert.equal(outcome.status, 'rejected');
        assert.ok(outcome.reason instanceof PortHeldError, String(outcome.reason));
        assert.equal(outcome.reason.code, 'port-held-by-another-program');
      }
      assert.ok(c.lastError instanceof PortHeldError);
      c.close();
      await squatter.close();
      // It got one Prove, with a fresh nonce and nothing else.
      await waitFor(() => squatter.received.length > 0, () => 'the Prove');
      const sent = squatter.received.join('\n');
      assert.equal(sent.includes(token), false);
      assert.equal(sent.includes(document), false);
      assert.equal(sent.includes(CODE), false);
      assert.equal(sent.includes(storage.getItem('quillmar-agent.session-token.proof-key')), false);
      for (const text of squatter.received) {
        const message = JSON.parse(text);
        assert.deepEqual(Object.keys(message), ['type', 'nonce']);
        assert.equal(message.type, 'Prove');
        assert.match(message.nonce, /^[0-9a-f]{64}$/);
      }
      // The page keeps its token for the real agent.
      assert.equal(c.token, token);
    });
  }
});
