// The client against the real agent: pairing, status, refusals, ordering, reconnection.
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import {
  AGENT_TEXTS,
  AgentUnreachableError,
  ConnectionLostError,
  DEFAULT_STORAGE_KEY,
  InvalidCodeError,
  LocalNetworkDeniedError,
  NotPairedError,
  PairingLockedError,
  PrintFailedError,
  QuillmarAgent,
  QuillmarAgentError,
  TooManyAttemptsError,
  connect,
} from '../quillmar-agent.js';
import { AgentProcess, removeDir, tempDir, waitFor } from './support.js';

const CODE = '123456';
const URL = 'ws://127.0.0.1:47777';
const UNREACHABLE = `cannot reach the Quillmar Agent at ${URL}: it is not running, ` +
  "or it refused this page's origin";

// Web Storage stand-in that the tests can look into.
class MapStorage {
  items = new Map();
  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
  setItem(key, value) { this.items.set(key, String(value)); }
  removeItem(key) { this.items.delete(key); }
}

// Node's WebSocket sends no Origin; a browser page on `origin` would send this one.
function webSocketFrom(origin) {
  return class extends WebSocket {
    constructor(url) {
      super(url, { headers: { Origin: origin } });
    }
  };
}

function client(options = {}) {
  return new QuillmarAgent({ WebSocket, reconnect: false, ...options });
}

// Settles every promise and gives back { ok | error } in the order they settled.
async function settleOrder(entries) {
  const order = [];
  await Promise.all(entries.map(([name, promise]) => promise.then(
    (value) => order.push({ name, value }),
    (error) => order.push({ name, error }))));
  return order;
}

let home;
let agent;
const clients = [];

function track(c) {
  clients.push(c);
  return c;
}

async function freshAgent({ code = CODE, paired = false } = {}) {
  home = await tempDir();
  agent = new AgentProcess(home);
  await agent.seedPairing(code, paired);
  await agent.start();
}

async function stopAgent() {
  for (const c of clients.splice(0)) c.close();
  await agent?.stop();
  await removeDir(home);
}

describe('a fresh agent', () => {
  before(() => freshAgent());
  after(stopAgent);

  test('reports itself unpaired and pairs with its code', async () => {
    const storage = new MapStorage();
    const c = track(client({ storage }));
    await c.connect();
    assert.equal(c.state, 'open');
    assert.deepEqual(await c.status(), { paired: false, version: '0.2.2' });
    assert.equal(c.token, null);

    const token = await c.pair(CODE);
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.equal(c.token, token);
    assert.equal(storage.getItem(DEFAULT_STORAGE_KEY), token);
    assert.deepEqual(await c.status(), { paired: true, version: '0.2.2' });

    // Another client on the same storage is paired without pairing.
    const other = track(client({ storage }));
    assert.deepEqual(await other.status(), { paired: true, version: '0.2.2' });
  });

  test('connect() gives a connected client and uses the global WebSocket by default', async () => {
    const c = track(await connect({ reconnect: false }));
    assert.equal(c.state, 'open');
    assert.equal(c.url, URL);
    assert.deepEqual(await c.status(), { paired: false, version: '0.2.2' });
  });

  test('keeps the token under the key the page chooses and announces changes', async () => {
    const storage = new MapStorage();
    const c = track(client({ storage, storageKey: 'labels.token' }));
    let changes = 0;
    c.addEventListener('tokenchange', () => { changes += 1; });
    const token = await c.pair(CODE);
    // Beside the token, the agent's proof key (for the squatter test's proof).
    assert.deepEqual([...storage.items.keys()].sort(), ['labels.token', 'labels.token.proof-key']);
    assert.equal(storage.items.get('labels.token'), token);
    assert.match(storage.items.get('labels.token.proof-key'), /^[0-9a-f]{64}$/);
    c.forgetToken();
    assert.equal(c.token, null);
    assert.equal(storage.items.size, 0);
    assert.equal(changes, 2);
  });

  test('trims spaces around a typed code', async () => {
    const c = track(client());
    assert.match(await c.pair(`  ${CODE}\n`), /^[0-9a-f]{64}$/);
  });

  test('requests without a token are refused as not paired', async () => {
    const c = track(client());
    const cases = [
      ['listPrinters', () => c.listPrinters()],
      ['print', () => c.print({ format: 'pdf', data: new Uint8Array([1, 2, 3]) })],
    ];
    for (const [name, call] of cases) {
      await assert.rejects(call(), (error) => {
        assert.ok(error instanceof NotPairedError, name);
        assert.ok(error instanceof QuillmarAgentError, name);
        assert.equal(error.code, 'not-paired');
        assert.equal(error.message, 'not paired');
        assert.equal(error.agentMessage, 'not paired');
        return true;
      });
    }
    assert.deepEqual(await c.status(), { paired: false, version: '0.2.2' });
  });

  test('print failures carry the agent\'s text', async () => {
    const c = track(client());
    await c.pair(CODE);
    const cases = [
      { request: { format: 'tiff', data: 'aGk=' },
        text: 'unsupported format \'tiff\' (expected one of ["png", "pdf"])' },
      { request: { format: 'PDF', data: new Uint8Array([1]) },
        text: 'unsupported format \'PDF\' (expected one of ["png", "pdf"])' },
      { request: { format: 'pdf', data: 'aGk' }, text: 'invalid base64 payload: Invalid padding' },
      { request: { format: 'pdf', data: 'aG\nk=' },
        text: 'invalid base64 payload: Invalid symbol 10, offset 2.' },
    ];
    for (const { request, text } of cases) {
      await assert.rejects(c.print({ ...request, jobId: 'j-1' }), (error) => {
        assert.ok(error instanceof PrintFailedError);
        assert.equal(error.code, 'print-failed');
        assert.equal(error.message, text);
        assert.equal(error.agentMessage, text);
        assert.equal(error.jobId, 'j-1');
        return true;
      });
    }
  });

  test('a wrong code is an invalid code', async () => {
    const c = track(client());
    await assert.rejects(c.pair('000000'), (error) => {
      assert.ok(error instanceof InvalidCodeError);
      assert.equal(error.code, 'invalid-code');
      assert.equal(error.message, 'invalid pairing code');
      return true;
    });
    assert.equal(c.token, null);
  });

  test('promises settle in request order, big documents included', async () => {
    const c = track(client());
    await c.pair(CODE);
    const big = new Uint8Array(3 * 1024 * 1024 + 1).map((_, i) => i * 7);
    const order = await settleOrder([
      ['print', c.print({ format: 'tiff', data: big })],
      ['status', c.status()],
      ['pair', c.pair('999999')],
      ['printers', c.listPrinters()],
      ['bad-argument', c.print({ format: 'pdf', data: 42 })],
      ['last', c.status()],
    ]);
    assert.deepEqual(order.map((entry) => entry.name),
      ['print', 'status', 'pair', 'printers', 'bad-argument', 'last']);
    assert.ok(order[0].error instanceof PrintFailedError);
    assert.deepEqual(order[1].value, { paired: true, version: '0.2.2' });
    assert.ok(order[2].error instanceof InvalidCodeError);
    assert.ok(Array.isArray(order[3].value));
    assert.ok(order[4].error instanceof TypeError);
  });

  test('requests made while a pairing is under way carry its token', async () => {
    const c = track(client());
    const [token, status, printers] = await Promise.all([c.pair(CODE), c.status(), c.listPrinters()]);
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.deepEqual(status, { paired: true, version: '0.2.2' });
    assert.ok(Array.isArray(printers));
  });

  test('a page on a refused origin finds the agent unreachable, and the agent logs it', async () => {
    const c = track(client({ WebSocket: webSocketFrom('http://localhost:3001') }));
    await assert.rejects(c.connect(), (error) => {
      assert.ok(error instanceof AgentUnreachableError);
      assert.equal(error.code, 'agent-unreachable');
      assert.equal(error.message, UNREACHABLE);
      return true;
    });
    assert.equal(c.state, 'idle');
    await agent.waitForStderr('quillmar-agent: connection closed with error: ');

    // The development origin is let in.
    const allowed = track(client({ WebSocket: webSocketFrom('http://localhost:3000') }));
    assert.deepEqual(await allowed.status(), { paired: false, version: '0.2.2' });
  });

  test('close() ends the connection and rejects what is still waiting', async () => {
    const c = track(client());
    await c.connect();
    const waiting = c.status();
    c.close();
    assert.equal(c.state, 'idle');
    await assert.rejects(waiting, (error) => {
      assert.ok(error instanceof ConnectionLostError);
      assert.equal(error.code, 'connection-lost');
      assert.equal(error.message, 'the page closed the connection to the Quillmar Agent');
      return true;
    });
    // A later request opens a new connection.
    assert.equal((await c.status()).version, '0.2.2');
  });
});

describe('pairing refusals', () => {
  afterEach(stopAgent);

  test('five wrong codes lock pairing on an agent that never paired', async () => {
    await freshAgent();
    const c = track(client());
    for (let i = 0; i < 5; i += 1) {
      await assert.rejects(c.pair('000000'), InvalidCodeError);
    }
    for (const code of [CODE, '000000']) {
      await assert.rejects(c.pair(code), (error) => {
        assert.ok(error instanceof PairingLockedError);
        assert.equal(error.code, 'pairing-locked');
        assert.equal(error.message, AGENT_TEXTS.locked);
        assert.equal(error.message,
          'too many failed attempts \u2014 restart the Quillmar Agent for a new code');
        return true;
      });
    }
  });

  test('a paired agent slows down a run of wrong codes', async () => {
    await freshAgent({ paired: true });
    const c = track(client());
    for (let i = 0; i < 5; i += 1) {
      await assert.rejects(c.pair('000000'), InvalidCodeError);
    }
    await assert.rejects(c.pair(CODE), (error) => {
      assert.ok(error instanceof TooManyAttemptsError);
      assert.equal(error.code, 'too-many-attempts');
      assert.equal(error.message, 'too many failed attempts \u2014 try again later');
      return true;
    });
  });
});

describe('an agent that stops and restarts', () => {
  beforeEach(() => freshAgent());
  afterEach(stopAgent);

  test('a stopped agent is unreachable', async () => {
    await agent.stop();
    const c = track(client());
    for (const call of [() => c.connect(), () => c.status(), () => c.pair(CODE)]) {
      await assert.rejects(call(), (error) => {
        assert.ok(error instanceof AgentUnreachableError);
        assert.equal(error.message, UNREACHABLE);
        assert.equal(error.url, URL);
        return true;
      });
    }
    assert.ok(c.lastError instanceof AgentUnreachableError);
  });

  test('a denied local-network permission is reported as such', async () => {
    await agent.stop();
    const permissions = {
      async query({ name }) {
        if (name === 'loopback-network') return { state: 'denied' };
        throw new TypeError(`unknown permission ${name}`);
      },
    };
    const c = track(client({ permissions }));
    await assert.rejects(c.connect(), (error) => {
      assert.ok(error instanceof LocalNetworkDeniedError);
      assert.equal(error.code, 'local-network-denied');
      assert.equal(error.message, `the browser blocks this page from reaching ${URL}: its ` +
        'local network access permission is denied (allow it in the site settings)');
      return true;
    });
  });

  test('after a restart the old token is not paired, and the same code pairs again', async () => {
    const storage = new MapStorage();
    const c = track(client({ storage }));
    const first = await c.pair(CODE);
    await agent.restart();

    const stale = track(client({ storage }));
    assert.equal(stale.token, first);
    await assert.rejects(stale.listPrinters(), NotPairedError);
    assert.equal(stale.token, null, 'the stale token is dropped');

    storage.setItem(DEFAULT_STORAGE_KEY, first);
    assert.deepEqual(await stale.status(), { paired: false, version: '0.2.2' });
    assert.equal(stale.token, null);

    const second = await stale.pair(CODE);
    assert.notEqual(second, first);
    assert.deepEqual(await stale.status(), { paired: true, version: '0.2.2' });
  });

  test('the client reconnects by itself once the agent is back', async () => {
    const c = track(new QuillmarAgent({
      WebSocket, reconnect: { initialDelay: 50, maxDelay: 200 },
    }));
    const states = [];
    c.addEventListener('statechange', () => states.push(c.state));
    await c.connect();
    await agent.stop();
    await waitFor(() => c.state === 'waiting' || c.state === 'connecting', () => 'the loss');
    await assert.rejects(c.status(), AgentUnreachableError);

    await agent.start();
    await waitFor(() => c.state === 'open', () => `a reconnection (states: ${states})`);
    assert.deepEqual(await c.status(), { paired: false, version: '0.2.2' });
    assert.deepEqual(states.slice(0, 3), ['connecting', 'open', 'waiting']);
    assert.equal(states.at(-1), 'open');
  });
});

describe('without an agent', () => {
  test('an agent that accepts but never answers the handshake times out as unreachable',
    async () => {
      const server = net.createServer(() => {});
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      const url = `ws://127.0.0.1:${server.address().port}`;
      const c = client({ url, connectTimeout: 200 });
      try {
        await assert.rejects(c.connect(), (error) => {
          assert.ok(error instanceof AgentUnreachableError);
          assert.equal(error.url, url);
          return true;
        });
      } finally {
        c.close();
        server.close();
      }
    });

  test('requires a WebSocket implementation', () => {
    const saved = globalThis.WebSocket;
    delete globalThis.WebSocket;
    try {
      assert.throws(() => new QuillmarAgent(), {
        name: 'TypeError',
        message: 'no WebSocket implementation: pass one as options.WebSocket',
      });
    } finally {
      globalThis.WebSocket = saved;
    }
  });

  test('argument errors reject before anything is sent', async () => {
    const c = client({ url: 'ws://127.0.0.1:9' });
    const cases = [
      [() => c.pair(123456), 'the pairing code must be a string'],
      [() => c.print({ data: new Uint8Array(1) }), "format is required: 'pdf' or 'png'"],
      [() => c.print({ format: 'pdf' }), 'data is required'],
      [() => c.print({ format: 'pdf', data: 'aGk=', printer: 7 }),
        'printer must be a string, or null for the default'],
    ];
    for (const [call, message] of cases) {
      await assert.rejects(call(), { name: 'TypeError', message });
    }
    assert.equal(c.state, 'idle');
  });
});
