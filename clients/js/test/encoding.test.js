// Document encoding and the local-network permission lookup: no agent needed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { localNetworkPermission, toBase64 } from '../quillmar-agent.js';

describe('toBase64', () => {
  const bytes = Uint8Array.from([0x25, 0x50, 0x44, 0x46, 0x2d, 0x31, 0xff, 0x00, 0x80]);
  const big = new Uint8Array(1024 * 1024 + 2).map((_, i) => (i * 31) % 256);
  const expected = (data) => Buffer.from(data).toString('base64');

  const cases = [
    { name: 'Uint8Array', data: bytes, want: 'JVBERi0x/wCA' },
    { name: 'ArrayBuffer', data: bytes.buffer, want: 'JVBERi0x/wCA' },
    { name: 'a view into part of a buffer', data: new DataView(bytes.buffer, 1, 4), want: 'UERGLQ==' },
    { name: 'other typed arrays by their bytes', data: new Uint16Array([0x4948]), want: 'SEk=' },
    { name: 'Blob', data: new Blob([bytes], { type: 'application/pdf' }), want: 'JVBERi0x/wCA' },
    { name: 'empty', data: new Uint8Array(0), want: '' },
    { name: 'one byte', data: new Uint8Array([0x68]), want: 'aA==' },
    { name: 'base64 text as it is', data: 'aGk=', want: 'aGk=' },
    { name: 'a data URL without its prefix', data: 'data:application/pdf;base64,aGk=', want: 'aGk=' },
    { name: 'a data URL that is not base64, untouched', data: 'data:text/plain,hi', want: 'data:text/plain,hi' },
    { name: 'a large document in slices', data: big, want: expected(big) },
    { name: 'a large Blob', data: new Blob([big]), want: expected(big) },
  ];
  for (const { name, data, want } of cases) {
    test(name, async () => {
      assert.equal(await toBase64(data), want);
    });
  }

  test('refuses other values', async () => {
    for (const data of [42, {}, [1, 2], true]) {
      await assert.rejects(toBase64(data), {
        name: 'TypeError',
        message: 'data must be a Blob, an ArrayBuffer, a Uint8Array or a base64 string',
      });
    }
  });

  test('lets other work run while it encodes a large document', async () => {
    let ticks = 0;
    const timer = setInterval(() => { ticks += 1; }, 0);
    try {
      await toBase64(new Uint8Array(4 * 1024 * 1024));
    } finally {
      clearInterval(timer);
    }
    assert.ok(ticks > 0);
  });
});

describe('localNetworkPermission', () => {
  const known = (states) => ({
    async query({ name }) {
      if (name in states) return { state: states[name] };
      throw new TypeError(`The provided value '${name}' is not a valid enum value`);
    },
  });
  const cases = [
    { name: 'no Permissions API', permissions: undefined, want: 'unsupported' },
    { name: 'no query()', permissions: {}, want: 'unsupported' },
    { name: 'no name known', permissions: known({}), want: 'unsupported' },
    { name: 'loopback-network denied', permissions: known({ 'loopback-network': 'denied' }), want: 'denied' },
    { name: 'loopback-network wins over the older name',
      permissions: known({ 'loopback-network': 'granted', 'local-network-access': 'denied' }),
      want: 'granted' },
    { name: 'the older local-network-access', permissions: known({ 'local-network-access': 'prompt' }),
      want: 'prompt' },
  ];
  for (const { name, permissions, want } of cases) {
    test(name, async () => {
      assert.equal(await localNetworkPermission(permissions), want);
    });
  }
});
