// print() and printRaw() with once: a request whose connection ends before its reply is sent
// once more on a new connection, and the real agent prints it once.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { ConnectionLostError, QuillmarAgent } from '../quillmar-agent.js';
import { AgentProcess, PrivateCups, removeDir, sleep, tempDir } from './support.js';

const CODE = '123456';
const PDF = new TextEncoder().encode('%PDF-1.4\n% one label\n%%EOF\n');

// A real WebSocket that closes itself right after sending its first print request, on the
// first `drops` connections: the agent has the request, the page never sees the reply.
function droppingWebSocket(drops) {
  const opened = { count: 0 };
  class Dropping extends WebSocket {
    #drop = opened.count++ < drops;
    send(text) {
      super.send(text);
      if (this.#drop && /"type":"Print(Raw)?"/.test(text)) this.close();
    }
  }
  return { Dropping, opened };
}

describe('print once', () => {
  let home;
  let cups;
  let agent;

  before(async () => {
    home = await tempDir();
    cups = new PrivateCups(`${home}/cups`);
    await cups.start();
    await cups.addQueue('demo-label', 'Demo Label Printer', { isDefault: true });
    agent = new AgentProcess(home, { CUPS_SERVER: cups.socket });
    await agent.seedPairing(CODE, true);
    await agent.start();
  });

  after(async () => {
    await agent?.stop();
    await cups?.stop();
    await removeDir(home);
  });

  async function client(drops) {
    const { Dropping, opened } = droppingWebSocket(drops);
    const page = new QuillmarAgent({ WebSocket: Dropping, reconnect: false });
    await page.pair(CODE);
    return { page, opened };
  }

  // No second job within a while.
  async function jobsAfter(before) {
    await sleep(1500);
    return (await cups.captured()).length - before;
  }

  const cases = [
    { name: 'print() with a job id', send: (page) => page.print({ data: PDF, format: 'pdf', jobId: 'once-1', once: true }) },
    { name: 'print() with a generated id', send: (page) => page.print({ data: PDF, format: 'pdf', once: true }) },
    { name: 'printRaw()', send: (page) => page.printRaw({ data: new TextEncoder().encode('^XA^XZ'), jobId: 'once-raw', once: true }) },
  ];
  for (const { name, send } of cases) {
    test(`${name} is sent again on a new connection and prints once`, async () => {
      const { page, opened } = await client(1);
      try {
        const before = (await cups.captured()).length;
        const id = await send(page);
        assert.equal(typeof id, 'string');
        assert.equal(opened.count, 2);
        assert.equal(await jobsAfter(before), 1);
        // The agent answers for it as for any job it printed.
        assert.equal((await page.jobStatus(id)).jobId, id);
      } finally {
        page.close();
      }
    });
  }

  // Sent again or not, a print settles before the calls made after it.
  for (const drops of [0, 1]) {
    test(`settles in its turn with ${drops} connection(s) lost`, async () => {
      const { page } = await client(drops);
      try {
        const order = [];
        const printed = page.print({ data: PDF, format: 'pdf', jobId: `turn-${drops}`, once: true })
          .then(() => order.push('print'));
        const status = page.status().then(() => order.push('status'));
        await Promise.all([printed, status]);
        assert.deepEqual(order, ['print', 'status']);
      } finally {
        page.close();
      }
    });
  }

  test('is sent again only once', async () => {
    const { page, opened } = await client(2);
    try {
      const before = (await cups.captured()).length;
      await assert.rejects(page.print({ data: PDF, format: 'pdf', jobId: 'once-2', once: true }),
        ConnectionLostError);
      assert.equal(opened.count, 2);
      assert.equal(await jobsAfter(before), 1);
    } finally {
      page.close();
    }
  });

  test('without once a print is never sent again', async () => {
    const { page, opened } = await client(1);
    try {
      const before = (await cups.captured()).length;
      await assert.rejects(page.print({ data: PDF, format: 'pdf', jobId: 'plain' }),
        ConnectionLostError);
      assert.equal(opened.count, 1);
      assert.equal(await jobsAfter(before), 1);
    } finally {
      page.close();
    }
  });
});
