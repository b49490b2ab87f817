// Printing through the real agent into a private CUPS scheduler whose capture backend keeps
// each job's bytes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

import { NotPairedError, PrintFailedError, QuillmarAgent } from '../quillmar-agent.js';
import { AgentProcess, PrivateCups, removeDir, repoRoot, tempDir } from './support.js';

const CODE = '123456';
const samplePath = path.join(repoRoot, 'clients', 'js', 'demo', 'sample-label.pdf');

describe('printing', () => {
  let home;
  let cups;
  let agent;
  let client;
  let sample;

  before(async () => {
    home = await tempDir();
    cups = new PrivateCups(path.join(home, 'cups'));
    await cups.start();
    await cups.addQueue('demo-label', 'Demo Label Printer', { isDefault: true });
    await cups.addQueue('shelf', 'Shelf Printer');
    agent = new AgentProcess(home, { CUPS_SERVER: cups.socket });
    await agent.seedPairing(CODE);
    await agent.start();
    client = new QuillmarAgent({ WebSocket, reconnect: false });
    await client.pair(CODE);
    sample = await readFile(samplePath);
  });

  after(async () => {
    client?.close();
    await agent?.stop();
    await cups?.stop();
    await removeDir(home);
  });

  test('lists the scheduler\'s printers by description', async () => {
    assert.deepEqual(await client.listPrinters(), ['Demo Label Printer', 'Shelf Printer']);
  });

  const documents = [
    { name: 'a Uint8Array on a named printer', printer: 'Shelf Printer', queue: 'shelf',
      data: () => new Uint8Array(sample) },
    { name: 'a Blob on the default printer', printer: null, queue: 'demo-label',
      data: () => new Blob([sample], { type: 'application/pdf' }) },
    { name: 'base64 text, by queue name', printer: 'shelf', queue: 'shelf',
      data: () => sample.toString('base64') },
    { name: 'an ArrayBuffer', printer: 'Demo Label Printer', queue: 'demo-label',
      data: () => sample.buffer.slice(sample.byteOffset, sample.byteOffset + sample.length) },
  ];
  for (const { name, printer, queue, data } of documents) {
    test(`prints ${name}, byte for byte`, async () => {
      const before = (await cups.captured()).length;
      const jobId = `job ${name}`;
      assert.equal(await client.print({ printer, format: 'pdf', data: data(), jobId }), jobId);
      assert.deepEqual(await cups.nextJob(queue, before), sample);
    });
  }

  test('infers the format of a typed Blob and makes up a job id', async () => {
    const before = (await cups.captured()).length;
    const jobId = await client.print({ data: new Blob([sample], { type: 'application/pdf' }) });
    assert.match(jobId, /^[0-9a-f-]{36}$/);
    assert.deepEqual(await cups.nextJob('demo-label', before), sample);
  });

  test('an unknown printer fails with the agent\'s text', async () => {
    await assert.rejects(client.print({ printer: 'Nope', format: 'pdf', data: sample }), (error) => {
      assert.ok(error instanceof PrintFailedError);
      assert.equal(error.message, 'printer not found: Nope');
      return true;
    });
  });

  test('a page that has not paired prints nothing', async () => {
    const before = (await cups.captured()).length;
    const unpaired = new QuillmarAgent({ WebSocket, reconnect: false });
    try {
      await assert.rejects(unpaired.print({ format: 'pdf', data: sample }), NotPairedError);
    } finally {
      unpaired.close();
    }
    assert.equal((await cups.captured()).length, before);
  });
});
