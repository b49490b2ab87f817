// Printer details, raw labels, copies, media, scaling and orientation, and following a job
// to its end, through the real agent and a private CUPS scheduler with an IPP printer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';

import {
  JobFailedError, JobTimeoutError, NotPairedError, PrintFailedError, QuillmarAgent,
  UnsupportedError,
} from '../quillmar-agent.js';
import {
  AgentProcess, PrivateCups, removeDir, repoRoot, tempDir, waitFor,
} from './support.js';

const run = promisify(execFile);
const CODE = '123456';
const ZPL = '^XA^FO50,50^ADN,36,20^FDQuillmar^FS^XZ\n';
const samplePath = path.join(repoRoot, 'clients', 'js', 'demo', 'sample-label.pdf');

describe('printer details and jobs', () => {
  let home;
  let cups;
  let agent;
  let client;
  let sample;

  before(async () => {
    home = await tempDir();
    // A folder of its own, outside the private home: the driverless queue's filters and
    // backend run as the scheduler's user, who must reach them.
    cups = new PrivateCups(await tempDir('quillmar-js-cups-'));
    await cups.start();
    await cups.addQueue('zebra', 'Zebra Label Printer', { isDefault: true });
    await cups.addQueue('paused', 'Paused Printer');
    await run(cups.script, ['disable', cups.dir, 'paused', 'out of labels']);
    await cups.addQueue('held', 'Held Printer');
    await run(cups.script, ['lpadmin', cups.dir, '-p', 'held', '-o',
      'job-hold-until-default=indefinite']);
    await run(cups.script, ['add-queue', cups.dir, 'failing', 'Failing Printer', '--fail']);
    await run(cups.script, ['lpadmin', cups.dir, '-p', 'failing', '-o',
      'printer-error-policy=abort-job']);
    await cups.addIppPrinter('photo', 'Photo Printer');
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
    if (cups) await removeDir(cups.dir);
  });

  test('details follow listPrinters() with each state', async () => {
    const names = await client.listPrinters();
    const details = await client.printerDetails();
    assert.deepEqual(details.map((p) => p.name), names);
    const byQueue = Object.fromEntries(details.map((p) => [p.queue, p]));
    assert.deepEqual(byQueue.zebra, {
      name: 'Zebra Label Printer', queue: 'zebra', isDefault: true, state: 'idle',
      accepting: true, reasons: [], model: 'Local Raw Printer', media: '', mediaSupported: [],
      message: '',
    });
    assert.equal(byQueue.paused.state, 'stopped');
    assert.deepEqual(byQueue.paused.reasons, ['paused']);
    assert.equal(byQueue.paused.message, 'out of labels');
  });

  test('a raw label reaches the queue unchanged and completes', async () => {
    const before = (await cups.captured()).length;
    const jobId = await client.printRaw({ data: new TextEncoder().encode(ZPL), jobId: 'zpl-1' });
    assert.equal(jobId, 'zpl-1');
    assert.equal((await cups.nextJob('zebra', before)).toString(), ZPL);
    const done = await client.waitForJob(jobId, { timeout: 20000, interval: 100 });
    assert.equal(done.state, 'completed');
  });

  test('copies and media go with the job; bad values get the agent\'s text', async () => {
    const before = (await cups.captured()).length;
    const jobId = await client.print({
      printer: 'Zebra Label Printer', data: sample, format: 'pdf', copies: 2, media: '4x6',
    });
    assert.deepEqual(await cups.nextJob('zebra', before), sample);
    assert.equal((await client.waitForJob(jobId, { interval: 100 })).state, 'completed');
    await assert.rejects(client.print({ data: sample, format: 'pdf', copies: 0 }), (error) => {
      assert.ok(error instanceof PrintFailedError);
      assert.equal(error.message, 'invalid copies: expected an integer from 1 to 999');
      return true;
    });
  });

  test('a driverless printer tells its geometry; scaling and orientation go with the job',
    async () => {
      const photo = (await client.printerDetails()).find((p) => p.queue === 'photo');
      assert.deepEqual(photo.resolution, { x: 600, y: 600 });
      assert.deepEqual(photo.resolutionSupported, [{ x: 600, y: 600 }]);
      assert.equal(photo.mediaSizes.length, photo.mediaSupported.length);
      assert.deepEqual(photo.mediaSizes.find((m) => m.media === 'na_index-4x6_4x6in'), {
        media: 'na_index-4x6_4x6in', width: 10160, height: 15240,
        margins: { top: 0, right: 0, bottom: 0, left: 0 },
      });
      const jobId = await client.print({
        printer: photo.name, data: sample, format: 'pdf', media: 'na_index-4x6_4x6in',
        scaling: 'none', orientation: 'landscape',
      });
      assert.equal((await client.waitForJob(jobId, { interval: 100 })).state, 'completed');
      for (const [key, text] of [
        ['scaling', 'invalid scaling: expected one of auto, fit, fill or none'],
        ['orientation', 'invalid orientation: expected one of portrait, landscape, ' +
          'reverse-landscape or reverse-portrait'],
      ]) {
        await assert.rejects(client.print({ data: sample, format: 'pdf', [key]: 'sideways' }),
          (error) => {
            assert.ok(error instanceof PrintFailedError);
            assert.equal(error.message, text);
            return true;
          });
      }
    });

  test('waitForJob rejects when the job is aborted, and when time runs out', async () => {
    const failing = await client.print({ printer: 'Failing Printer', data: sample, format: 'pdf' });
    await assert.rejects(client.waitForJob(failing, { timeout: 20000, interval: 100 }), (error) => {
      assert.ok(error instanceof JobFailedError);
      assert.equal(error.code, 'job-failed');
      assert.equal(error.state, 'aborted');
      assert.ok(Array.isArray(error.reasons));
      return true;
    });
    // A job held on a printer that works: it may still print when time runs out.
    const waiting = await client.print({ printer: 'Held Printer', data: sample, format: 'pdf' });
    assert.equal((await client.jobStatus(waiting)).state, 'held');
    await assert.rejects(client.waitForJob(waiting, { timeout: 300, interval: 100 }), (error) => {
      assert.ok(error instanceof JobTimeoutError);
      assert.equal(error.code, 'job-timeout');
      assert.equal(error.last.state, 'held');
      return true;
    });
    await assert.rejects(client.waitForJob('never printed', { interval: 100 }), (error) => {
      assert.ok(error instanceof JobFailedError);
      assert.equal(error.state, 'unknown');
      return true;
    });
  });

  test('a job on a stopped printer fails at once, with what the printer says', async () => {
    const waiting = await client.print({ printer: 'Paused Printer', data: sample, format: 'pdf' });
    const status = await client.jobStatus(waiting);
    assert.deepEqual(status, {
      jobId: waiting, state: 'pending', reasons: [], printerState: 'stopped',
      printerReasons: ['paused'], printerMessage: 'out of labels',
    });
    // Long before its time-out, for both ways of following it.
    for (const interval of [100, 60000]) {
      await assert.rejects(client.waitForJob(waiting, { timeout: 60000, interval }), (error) => {
        assert.ok(error instanceof JobFailedError);
        assert.equal(error.state, 'pending');
        assert.deepEqual(error.reasons, ['printer-stopped']);
        assert.equal(error.printerMessage, 'out of labels');
        assert.equal(error.message,
          `print job ${waiting} did not complete: pending (printer-stopped): out of labels`);
        return true;
      });
    }
  });

  test('the agent tells of printer and job changes, and waitForJob follows them', async () => {
    const printers = [];
    const jobs = [];
    const offPrinter = client.on('printer', (p) => printers.push(p));
    client.on('job', (j) => jobs.push(j));
    try {
      await run(cups.script, ['disable', cups.dir, 'zebra', 'lid open']);
      const stopped = await waitFor(() => printers.find((p) => p.queue === 'zebra' &&
        p.state === 'stopped'), () => 'the stopped printer');
      assert.equal(stopped.message, 'lid open');
      assert.equal(stopped.removed, false);
      assert.equal(stopped.name, 'Zebra Label Printer');
      const jobId = await client.printRaw({ printer: 'zebra', data: new TextEncoder().encode(ZPL) });
      await assert.rejects(client.waitForJob(jobId), (error) => error.printerMessage === 'lid open');
      await run(cups.script, ['enable', cups.dir, 'zebra']);
      // The job goes on once the printer does: the events tell, without polling.
      const done = await client.waitForJob(jobId, { timeout: 20000, interval: 60000 });
      assert.equal(done.state, 'completed');
      // waitForJob may hear of the end from its own JobStatus before the listeners' event.
      await waitFor(() => jobs.some((j) => j.jobId === jobId && j.state === 'completed'),
        () => 'the completed job\'s event');
      await waitFor(() => printers.some((p) => p.queue === 'zebra' && p.state !== 'stopped'),
        () => 'the resumed printer\'s event');
      // A listener removed is not called; one still there is.
      const later = [];
      client.on('printer', (p) => later.push(p));
      offPrinter();
      const seen = printers.length;
      await run(cups.script, ['disable', cups.dir, 'zebra']);
      await waitFor(() => later.some((p) => p.queue === 'zebra' && p.state === 'stopped'),
        () => 'the second listener\'s event');
      assert.equal(printers.length, seen);
    } finally {
      await run(cups.script, ['enable', cups.dir, 'zebra']);
    }
  });

  test('a page that has not paired learns nothing', async () => {
    const unpaired = new QuillmarAgent({ WebSocket, reconnect: false });
    try {
      await assert.rejects(unpaired.printerDetails(), NotPairedError);
      await assert.rejects(unpaired.jobStatus('zpl-1'), NotPairedError);
      await assert.rejects(unpaired.printRaw({ data: 'XlhB' }), NotPairedError);
    } finally {
      unpaired.close();
    }
  });
});

// An agent that predates these requests answers each with its unknown-variant text. No
// such agent is at hand, so a stand-in socket answers as it would, byte for byte.
class OlderAgentSocket extends EventTarget {
  readyState = 0;
  constructor() {
    super();
    setTimeout(() => {
      this.readyState = 1;
      this.onopen?.();
    }, 0);
  }
  send(text) {
    const { type } = JSON.parse(text);
    const column = `{"type":"${type}"`.length + 1;
    const message = `malformed request: unknown variant \`${type}\`, expected one of \`Pair\`, ` +
      `\`Print\`, \`ListPrinters\`, \`Status\` at line 1 column ${column}`;
    setTimeout(() => this.onmessage?.({ data: JSON.stringify({ type: 'Error', message }) }), 0);
  }
  close() { this.readyState = 3; }
}

// Records what the client sends and answers each Print as printed.
class RecordingSocket extends EventTarget {
  static sent = [];
  readyState = 0;
  constructor() {
    super();
    setTimeout(() => {
      this.readyState = 1;
      this.onopen?.();
    }, 0);
  }
  send(text) {
    RecordingSocket.sent.push(text);
    const { job_id: jobId } = JSON.parse(text);
    setTimeout(() => this.onmessage?.({ data: JSON.stringify({ type: 'Printed', job_id: jobId }) }), 0);
  }
  close() { this.readyState = 3; }
}

test('print() sends scaling and orientation as given, and leaves them out when absent',
  async () => {
    const client = new QuillmarAgent({ WebSocket: RecordingSocket, reconnect: false });
    try {
      await client.print({ data: 'aGk=', format: 'pdf', jobId: 'a', scaling: 'fit',
        orientation: 'reverse-portrait' });
      await client.print({ data: 'aGk=', format: 'pdf', jobId: 'b' });
      assert.deepEqual(RecordingSocket.sent, [
        '{"type":"Print","job_id":"a","printer":null,"format":"pdf","data_base64":"aGk=",' +
          '"scaling":"fit","orientation":"reverse-portrait"}',
        '{"type":"Print","job_id":"b","printer":null,"format":"pdf","data_base64":"aGk="}',
      ]);
    } finally {
      client.close();
    }
  });

describe('an agent that predates the extensions', () => {
  for (const [name, call, request] of [
    ['printerDetails', (c) => c.printerDetails(), 'ListPrinterDetails'],
    ['printRaw', (c) => c.printRaw({ data: 'XlhB' }), 'PrintRaw'],
    ['jobStatus', (c) => c.jobStatus('j'), 'JobStatus'],
    ['waitForJob', (c) => c.waitForJob('j'), 'JobStatus'],
  ]) {
    test(`${name} rejects with UnsupportedError`, async () => {
      const client = new QuillmarAgent({ WebSocket: OlderAgentSocket, reconnect: false });
      try {
        await assert.rejects(call(client), (error) => {
          assert.ok(error instanceof UnsupportedError);
          assert.equal(error.code, 'unsupported');
          assert.equal(error.request, request);
          assert.match(error.agentMessage, /^malformed request: unknown variant `/);
          return true;
        });
      } finally {
        client.close();
      }
    });
  }
});
