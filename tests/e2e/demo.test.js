// The whole path in a real browser: the demo page in headless Chromium and in headless
// Firefox ESR, the client library, the agent, and a private CUPS scheduler whose capture
// backend keeps each job's bytes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { promisify } from 'node:util';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  AgentProcess, PrivateCups, removeDir, tempDir, waitFor,
} from '../../clients/js/test/support.js';
import {
  HEADLESS_ARGS, callInPage, demoDir, launchFirefox, serveDemo, waitForPrinters, waitForText,
} from './browser.js';

const run = promisify(execFile);
const CODE = '123456';
const ALLOWED = 'http://localhost:3000';
const REFUSED = 'http://localhost:3001';

let home;
let cups;
let agent;
let stopServers = [];
let sample;

// One agent and scheduler for both browsers; each browser's tests leave the agent running.
before(async () => {
  home = await tempDir('quillmar-e2e-');
  cups = new PrivateCups(path.join(home, 'cups'));
  await cups.start();
  await cups.addQueue('demo-label', 'Demo Label Printer', { isDefault: true });
  await cups.addQueue('shelf', 'Shelf Printer');
  agent = new AgentProcess(home, { CUPS_SERVER: cups.socket });
  await agent.seedPairing(CODE);
  await agent.start();
  stopServers = [await serveDemo(3000), await serveDemo(3001)];
  sample = await readFile(path.join(demoDir, 'sample-label.pdf'));
});

after(async () => {
  for (const stop of stopServers) await stop();
  await agent?.stop();
  await cups?.stop();
  await removeDir(home);
});

for (const kind of ['chromium', 'firefox']) {
describe(`the demo page in ${kind}`, () => {
  let context;
  let page;

  before(async () => {
    context = kind === 'chromium'
      ? await chromium.launchPersistentContext(path.join(home, 'chromium'), {
        executablePath: '/usr/bin/chromium', headless: true, args: HEADLESS_ARGS,
      })
      : await launchFirefox(path.join(home, 'firefox'));
    page = await context.newPage();
  });

  after(async () => {
    await context?.close();
  });

  test('pairs with the seeded code, lists the printers and prints the sample label', async () => {
    await page.goto(`${ALLOWED}/`);
    await waitForText(page, '#agent-status', 'The agent answers (version 0.2.2).');
    await waitForText(page, '#pairing-status', 'Not paired.');
    // A page on this computer is never asked, though the permission reads as unanswered.
    assert.deepEqual(await callInPage(page,
      'async (agent, m) => [await m.localNetworkPermission(), await m.localNetworkPromptNeeded()]'),
    { value: ['prompt', false] });

    await page.fill('#code', CODE);
    await page.click('#pair');
    // Said where the code was typed, in place of the state before.
    await waitForText(page, '#pairing-status', 'Paired with the agent.');
    await waitForPrinters(page, ['Default printer', 'Demo Label Printer', 'Shelf Printer']);

    for (const [label, queue] of [['Shelf Printer', 'shelf'], ['Default printer', 'demo-label']]) {
      const before = (await cups.captured()).length;
      await page.selectOption('#printers', { label });
      await page.click('#print');
      const on = label === 'Default printer' ? 'the default printer' : label;
      await waitForText(page, '#message',
        new RegExp(`^Printed the sample label on ${on} \\(job [0-9a-f-]{36}\\)\\.$`));
      assert.deepEqual(await cups.nextJob(queue, before), sample, `the job on ${label}`);
    }
  });

  test('shows each printer\'s state, sends a ZPL label and shows how the job ended', async () => {
    await run(cups.script, ['disable', cups.dir, 'shelf']);
    try {
      await page.click('#refresh');
      await waitForText(page, '#details li[data-queue="demo-label"]',
        'Demo Label Printer (default): idle · Local Raw Printer');
      await waitForText(page, '#details li[data-queue="shelf"]',
        'Shelf Printer: stopped (paused) · Local Raw Printer');

      const before = (await cups.captured()).length;
      await page.selectOption('#printers', { label: 'Demo Label Printer' });
      await page.click('#print-zpl');
      await waitForText(page, '#job', /^ZPL label: job [0-9a-f-]{36} completed\.$/);
      assert.match((await cups.nextJob('demo-label', before)).toString(), /^\^XA\n[^]*\^XZ\n$/);

      const again = (await cups.captured()).length;
      await page.fill('#copies', '2');
      await page.fill('#media', 'na_index-4x6_4x6in');
      await page.click('#print');
      await waitForText(page, '#job', /^Sample label: job [0-9a-f-]{36} completed\.$/);
      assert.deepEqual(await cups.nextJob('demo-label', again), sample);
      if (process.env.QUILLMAR_DEMO_SCREENSHOT) {
        await page.screenshot({ path: process.env.QUILLMAR_DEMO_SCREENSHOT, fullPage: true });
      }
      await page.fill('#copies', '1');
      await page.fill('#media', '');
    } finally {
      await run(cups.script, ['enable', cups.dir, 'shelf']);
    }
  });

  test('a print to a stopped printer says so at once, with its words and what to do', async () => {
    const queueLine = '#details li[data-queue="demo-label"]';
    await run(cups.script, ['disable', cups.dir, 'demo-label', 'out of labels']);
    try {
      // The list follows the printer by itself, without Refresh.
      await waitForText(page, queueLine,
        'Demo Label Printer (default): stopped (paused) · Local Raw Printer · “out of labels”');
      await page.selectOption('#printers', { label: 'Demo Label Printer' });
      await page.click('#print');
      await waitForText(page, '#printer-alert-text', 'Printer stopped: out of labels');
      await waitForText(page, '#job', /^Sample label: job [0-9a-f-]{36} waits: the printer is stopped\.$/);
      assert.match(await page.textContent('#printer-alert-help'), /resume the printer/);
      // Where the person is looking: above the fold of a 1280×720 window.
      const bottoms = await page.evaluate(() => {
        window.scrollTo(0, 0);
        return ['#printer-alert', '#message', '#job']
          .map((sel) => document.querySelector(sel).getBoundingClientRect().bottom);
      });
      for (const bottom of bottoms) assert.ok(bottom <= 720, `${bottom} px down`);
    } finally {
      await run(cups.script, ['enable', cups.dir, 'demo-label']);
    }
    // Back: the notice goes, the line says so, and the label prints.
    await waitForText(page, queueLine, 'Demo Label Printer (default): idle · Local Raw Printer');
    assert.equal(await page.evaluate(() => document.querySelector('#printer-alert').hidden), true);
    await waitForText(page, '#job', /^Sample label: job [0-9a-f-]{36} completed\.$/);
  });

  test('a page on another origin cannot connect: unreachable, and the agent logs it', async () => {
    const refusals = () => agent.stderr.split('\n')
      .filter((line) => line.startsWith('quillmar-agent: connection closed with error: ')).length;
    const before = refusals();
    const other = await context.newPage();
    try {
      await other.goto(`${REFUSED}/`);
      await waitForText(other, '#agent-status',
        'The agent does not answer: it is not running, or it refused this page.');
      const result = await callInPage(other, `async (agent) => {
        agent.close();
        return agent.connect();
      }`);
      assert.deepEqual(result, {
        name: 'AgentUnreachableError',
        code: 'agent-unreachable',
        message: 'cannot reach the Quillmar Agent at ws://127.0.0.1:47777: it is not running, ' +
          `or it refused this page's origin (${REFUSED})`,
      });
      await waitFor(() => refusals() > before, () => 'the refusal on the agent\'s stderr');
    } finally {
      await other.close();
    }
  });

  // Firefox's counterpart, with its WebSocket gating on, is in local-network-firefox.test.js.
  if (kind === 'chromium') test('a page whose local network permission is denied is told so', async () => {
    // The page's own address counts as public, so reaching the loopback agent needs the
    // loopback-network permission, which this browser denies.
    const lna = await chromium.launchPersistentContext(path.join(home, 'chromium-lna'), {
      executablePath: '/usr/bin/chromium', headless: true,
      args: [...HEADLESS_ARGS, '--ip-address-space-overrides=127.0.0.1:3000=public,[::1]:3000=public'],
    });
    try {
      const cdp = await lna.browser().newBrowserCDPSession();
      await cdp.send('Browser.setPermission', {
        permission: { name: 'loopback-network' }, setting: 'denied', origin: ALLOWED,
      });
      const denied = await lna.newPage();
      await denied.goto(`${ALLOWED}/`);
      await waitForText(denied, '#agent-status', 'The browser blocks this page from the agent: ' +
        'allow local network access in the site settings.');
      const result = await callInPage(denied, 'async (agent) => agent.status()');
      assert.deepEqual(result, {
        name: 'LocalNetworkDeniedError',
        code: 'local-network-denied',
        message: 'the browser blocks this page from reaching ws://127.0.0.1:47777: its local ' +
          'network access permission is denied (allow it in the site settings)',
      });
    } finally {
      await lna.close();
    }
  });

  test('with the agent stopped, the page finds it unreachable', async () => {
    await agent.stop();
    await waitForText(page, '#agent-status',
      /^(The connection to the agent was lost; reconnecting…|The agent does not answer: it is not running, or it refused this page\.)$/);
    const result = await callInPage(page, 'async (agent) => agent.status()');
    assert.equal(result.code, 'agent-unreachable', JSON.stringify(result));
    assert.equal(result.name, 'AgentUnreachableError');
    await waitForText(page, '#agent-status',
      'The agent does not answer: it is not running, or it refused this page.');
  });

  test('after a restart the old token is not paired, and the same code pairs again', async () => {
    const oldToken = await page.evaluate(() => window.quillmarAgent.token);
    assert.match(oldToken, /^[0-9a-f]{64}$/);
    await agent.start();

    // The page reconnects by itself and finds its token unknown.
    await waitForText(page, '#agent-status', 'The agent answers (version 0.2.2).');
    await waitForText(page, '#pairing-status', 'Not paired.');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmar-agent.session-token')),
      null);

    // The old token itself is refused.
    const result = await callInPage(page, `async (agent) => {
      localStorage.setItem('quillmar-agent.session-token', ${JSON.stringify(oldToken)});
      return agent.listPrinters();
    }`);
    assert.deepEqual(result, { name: 'NotPairedError', code: 'not-paired', message: 'not paired' });

    await page.fill('#code', CODE);
    await page.click('#pair');
    await waitForText(page, '#pairing-status', 'Paired with the agent.');
    await waitForPrinters(page, ['Default printer', 'Demo Label Printer', 'Shelf Printer']);
    const newToken = await page.evaluate(() => window.quillmarAgent.token);
    assert.match(newToken, /^[0-9a-f]{64}$/);
    assert.notEqual(newToken, oldToken);

    const before = (await cups.captured()).length;
    await page.selectOption('#printers', { label: 'Demo Label Printer' });
    await page.click('#print');
    await waitForText(page, '#message', /^Printed the sample label on Demo Label Printer /);
    assert.deepEqual(await cups.nextJob('demo-label', before), sample);
  });
});
}
