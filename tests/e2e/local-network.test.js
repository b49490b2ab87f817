// The demo page on the web app's own origin, as people meet it: https://<web host> from a
// local HTTPS server with a certificate made now, Chromium resolving the host to it and
// counting the page as public, so that reaching the agent on 127.0.0.1 takes the browser's
// local-network permission. Headless Chromium for the permission set beforehand; headful
// Chromium on a private Xvfb for the question itself, answered with real key presses.
//
// QUILLMAR_SCREENSHOTS=DIR also saves the page in the denied state and the browser's
// question there (docs/ keeps them).
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

import {
  AgentProcess, PrivateCups, removeDir, tempDir, waitFor,
} from '../../clients/js/test/support.js';
import {
  CHROMIUM_ARGS, HEADLESS_ARGS, callInPage, demoDir, pressKeys, serveDemo, sleep,
  startDesktop, testCertificate, waitForPrinters, waitForText, webHost,
} from './browser.js';

const CODE = '123456';
const PORT = 3443;
const ORIGIN = `https://${webHost}`;
const URL = 'ws://127.0.0.1:47777';
const screenshots = process.env.QUILLMAR_SCREENSHOTS;

const WEB_ORIGIN_ARGS = [
  `--host-resolver-rules=MAP ${webHost} 127.0.0.1:${PORT}`,
  '--ignore-certificate-errors',
  `--ip-address-space-overrides=127.0.0.1:${PORT}=public`,
];

const TEXTS = {
  answers: /^The agent answers \(version [0-9.]+\)\.$/,
  notYet: 'Not connected yet.',
  asking: 'Your browser asks whether this page may reach the agent: choose Allow. ' +
    'If the question is gone, ask again.',
  denied: 'The browser blocks this page from the agent: allow local network access in the ' +
    'site settings.',
  unreachable: 'The agent does not answer: it is not running, or it refused this page.',
};

const DENIED = {
  name: 'LocalNetworkDeniedError',
  code: 'local-network-denied',
  message: `the browser blocks this page from reaching ${URL}: its local network access ` +
    'permission is denied (allow it in the site settings)',
};
const UNREACHABLE = {
  name: 'AgentUnreachableError',
  code: 'agent-unreachable',
  message: `cannot reach the Quillmar Agent at ${URL}: it is not running, or it refused ` +
    `this page's origin (${ORIGIN})`,
};

let home;
let cups;
let agent;
let stopServer;
let profiles = 0;
let questionShown = false; // saved once, the first time it is answered with Allow

// A fresh profile each time: the permission is remembered per profile.
function launch(options) {
  profiles += 1;
  return chromium.launchPersistentContext(path.join(home, `chromium-${profiles}`), {
    executablePath: '/usr/bin/chromium', ...options,
  });
}

async function visible(page, selector) {
  return page.$eval(selector, (element) => !element.hidden);
}

// The states the page's client went through since the page loaded.
function recordStates(page) {
  return page.evaluate(() => {
    window.states = [];
    window.quillmarAgent.addEventListener('statechange',
      () => window.states.push(window.quillmarAgent.state));
  });
}

before(async () => {
  home = await tempDir('quillmar-lna-');
  cups = new PrivateCups(path.join(home, 'cups'));
  await cups.start();
  await cups.addQueue('demo-label', 'Demo Label Printer', { isDefault: true });
  agent = new AgentProcess(home, { CUPS_SERVER: cups.socket });
  await agent.seedPairing(CODE);
  await agent.start();
  stopServer = await serveDemo(PORT, await testCertificate(home, webHost));
});

after(async () => {
  await stopServer?.();
  await agent?.stop();
  await cups?.stop();
  await removeDir(home);
});

describe(`the demo page on ${ORIGIN} in headless Chromium`, () => {
  let context;

  afterEach(async () => {
    await context?.close();
    context = null;
    if (!agent.running) await agent.start();
  });

  // What the person sets in the site settings.
  async function setPermission(setting) {
    const cdp = await context.browser().newBrowserCDPSession();
    await cdp.send('Browser.setPermission',
      { permission: { name: 'loopback-network' }, setting, origin: ORIGIN });
  }

  async function open({ permission } = {}) {
    context = await launch({ headless: true, args: [...HEADLESS_ARGS, ...WEB_ORIGIN_ARGS] });
    if (permission === 'granted') {
      await context.grantPermissions(['local-network-access'], { origin: ORIGIN });
    } else if (permission) {
      await setPermission(permission);
    }
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/`);
    return page;
  }

  test('permission denied: the client says so, never unreachable, and the page says where to allow it',
    async () => {
      const page = await open({ permission: 'denied' });
      await waitForText(page, '#agent-status', TEXTS.denied);
      assert.equal(await visible(page, '#permission-help'), true);
      assert.equal(await visible(page, '#permission'), false);
      assert.deepEqual(await callInPage(page, 'async (agent) => agent.lastError.code'),
        { value: 'local-network-denied' });
      for (const call of ['async (agent) => agent.status()', 'async (agent) => agent.pair("123456")',
        'async (agent, m) => new m.QuillmarAgent({ reconnect: false }).connect()']) {
        assert.deepEqual(await callInPage(page, call), DENIED, call);
      }
      if (screenshots) {
        await page.screenshot({ path: path.join(screenshots, 'demo-local-network-denied.png') });
      }

      // Allowed in the site settings: the page connects without a reload.
      await setPermission('granted');
      await waitForText(page, '#agent-status', TEXTS.answers);
      assert.equal(await visible(page, '#permission-help'), false);
    });

  test('permission granted: pairs, lists the printers, prints and reports status', async () => {
    const page = await open({ permission: 'granted' });
    await waitForText(page, '#agent-status', TEXTS.answers);
    assert.equal(await visible(page, '#permission'), false);
    await page.fill('#code', CODE);
    await page.click('#pair');
    await waitForText(page, '#pairing-status', 'Paired with the agent.');
    await waitForPrinters(page, ['Default printer', 'Demo Label Printer']);

    const before = (await cups.captured()).length;
    await page.selectOption('#printers', { label: 'Demo Label Printer' });
    await page.click('#print');
    await waitForText(page, '#message', /^Printed the sample label on Demo Label Printer \(job /);
    assert.deepEqual(await cups.nextJob('demo-label', before),
      await readFile(path.join(demoDir, 'sample-label.pdf')));
    assert.deepEqual(await callInPage(page, 'async (agent) => agent.status()'),
      { value: { paired: true, version: '0.2.2' } });
  });

  test('permission granted, agent not running: unreachable', async () => {
    await agent.stop();
    const page = await open({ permission: 'granted' });
    await waitForText(page, '#agent-status', TEXTS.unreachable);
    assert.deepEqual(await callInPage(page, 'async (agent) => agent.status()'), UNREACHABLE);
  });

  // Headless Chromium answers its own question with Block and fails the connection at
  // once: never a wait for the person.
  test('not asked yet: the page explains the question first; headless Chromium denies it at once',
    async () => {
      const page = await open();
      await waitForText(page, '#agent-status', TEXTS.notYet);
      assert.equal(await visible(page, '#permission'), true);
      assert.equal(await page.evaluate(() => window.quillmarAgent.state), 'idle');
      await recordStates(page);
      await page.click('#connect');
      await waitForText(page, '#agent-status', TEXTS.denied);
      assert.deepEqual(await page.evaluate(() => window.states), ['connecting', 'waiting']);
    });
});

describe(`the browser's question on ${ORIGIN}, headful Chromium on Xvfb`, () => {
  let desktop;
  let context;

  before(async () => {
    desktop = await startDesktop(home);
  });

  after(async () => {
    await desktop?.stop();
  });

  afterEach(async () => {
    await context?.close();
    context = null;
    if (!agent.running) await agent.start();
  });

  // The demo page, before anything was asked, with its client's states recorded.
  async function open() {
    context = await launch({
      headless: false, args: [...CHROMIUM_ARGS, ...WEB_ORIGIN_ARGS],
      env: desktop.env, viewport: null,
    });
    const page = context.pages()[0] ?? await context.newPage();
    await page.goto(`${ORIGIN}/`);
    await waitForText(page, '#agent-status', TEXTS.notYet);
    await recordStates(page);
    return page;
  }

  // Answers the question with the keyboard: Alt+Shift+A moves the focus to the question
  // (on "Block"), Tab to "Allow". A Tab that lands in the page instead means the question
  // is not up yet.
  async function answer(page, choice) {
    const deadline = Date.now() + 15000;
    for (;;) {
      await page.evaluate(() => document.activeElement?.blur());
      await pressKeys(desktop, 'alt+shift+a', 'Tab');
      const inPage = await page.waitForFunction(() => document.activeElement !== document.body,
        null, { timeout: 2000 }).then(() => true, () => false);
      if (!inPage) break;
      if (Date.now() > deadline) throw new Error('the browser never asked');
      await sleep(200);
    }
    if (screenshots && choice === 'allow' && !questionShown) {
      questionShown = true;
      await promisify(execFile)('import', ['-display', desktop.display, '-window', 'root',
        path.join(screenshots, 'local-network-question.png')]);
    }
    const keys = { allow: ['Return'], block: ['shift+Tab', 'Return'], dismiss: ['Escape'] };
    await pressKeys(desktop, ...keys[choice]);
  }

  async function permission(page) {
    return (await callInPage(page, 'async (agent, m) => m.localNetworkPermission()')).value;
  }

  test('Allow: the connection waits for the answer, then opens', async () => {
    const page = await open();
    await page.click('#connect');
    await waitForText(page, '#agent-status', TEXTS.asking);
    assert.equal(await visible(page, '#permission'), true);
    await answer(page, 'allow');
    await waitForText(page, '#agent-status', TEXTS.answers);
    assert.equal(await visible(page, '#permission'), false);
    assert.deepEqual(await page.evaluate(() => window.states),
      ['connecting', 'asking-permission', 'connecting', 'open']);
    assert.equal(await permission(page), 'granted');
    assert.deepEqual(await callInPage(page, 'async (agent) => agent.status()'),
      { value: { paired: false, version: '0.2.2' } });
  });

  test('Block: denied, and the page says where to allow it', async () => {
    const page = await open();
    await page.click('#connect');
    await waitForText(page, '#agent-status', TEXTS.asking);
    await answer(page, 'block');
    await waitForText(page, '#agent-status', TEXTS.denied);
    assert.equal(await visible(page, '#permission-help'), true);
    assert.equal(await permission(page), 'denied');
    assert.deepEqual(await callInPage(page, 'async (agent) => agent.status()'), DENIED);
  });

  test('closed unanswered: the client waits instead of asking again; connect() asks again',
    async () => {
      const page = await open();
      await page.click('#connect');
      await waitForText(page, '#agent-status', TEXTS.asking);
      await answer(page, 'dismiss');
      // The browser failed the held connection; nothing is reported as a failure, and
      // nothing is retried behind the person's back.
      await sleep(1500);
      assert.deepEqual(await page.evaluate(() => [window.quillmarAgent.state,
        window.quillmarAgent.lastError, window.states]),
      ['asking-permission', null, ['connecting', 'asking-permission']]);
      assert.equal(await permission(page), 'prompt');
      assert.equal(await page.textContent('#connect'), 'Ask again');

      await page.click('#connect');
      await answer(page, 'allow');
      await waitForText(page, '#agent-status', TEXTS.answers);
    });

  test('the wait for the answer does not count against connectTimeout', async () => {
    const page = await open();
    const connected = callInPage(page, `async (agent, m) => {
      const client = new m.QuillmarAgent({ connectTimeout: 200, reconnect: false });
      window.shortTimeout = client;
      await client.connect();
      return (await client.status()).version;
    }`);
    await page.waitForFunction(() => window.shortTimeout?.state === 'asking-permission');
    await sleep(1000);
    assert.equal(await page.evaluate(() => window.shortTimeout.state), 'asking-permission');
    await answer(page, 'allow');
    assert.deepEqual(await connected, { value: '0.2.2' });
  });

  // Chromium opens the connection before it asks and sends the upgrade request on it only
  // after Allow; the agent ends a connection whose request is not complete in 10 s.
  test('Allow after the agent gave up on the held connection: connects all the same',
    async () => {
      const page = await open();
      const connected = callInPage(page, `async (agent) => {
        await agent.connect();
        return (await agent.status()).version;
      }`);
      await waitForText(page, '#agent-status', TEXTS.asking);
      await sleep(12000);
      assert.match(agent.stderr, /Handshake timed out/);
      assert.deepEqual(await page.evaluate(() => [window.quillmarAgent.state,
        window.quillmarAgent.lastError]), ['asking-permission', null]);
      await answer(page, 'allow');
      assert.deepEqual(await connected, { value: '0.2.2' });
      await waitForText(page, '#agent-status', TEXTS.answers);
      assert.deepEqual(await page.evaluate(() => window.states),
        ['connecting', 'asking-permission', 'connecting', 'open']);
    });

  // Chromium asks even when nothing listens, and fails the connection at once: that is no
  // wait for the person, so the client reports the agent unreachable at once.
  test('agent not running: unreachable at once though the question stays; Allow finds it unreachable too',
    async () => {
      await agent.stop();
      const page = await open();
      const failed = callInPage(page, `async (agent, m) => {
        const client = new m.QuillmarAgent({ connectTimeout: 3000, reconnect: false });
        client.addEventListener('statechange', () => window.states.push('short: ' + client.state));
        return client.connect();
      }`);
      assert.deepEqual(await failed, UNREACHABLE);
      assert.deepEqual(await page.evaluate(() => window.states),
        ['short: connecting', 'short: idle']);
      await page.click('#connect');
      await waitForText(page, '#agent-status', TEXTS.unreachable);
      assert.equal(await page.evaluate(() => window.quillmarAgent.lastError.code),
        'agent-unreachable');
      assert.equal(await page.evaluate(() => window.states.includes('asking-permission')), false);
      await answer(page, 'allow');
      await page.waitForFunction(() => navigator.permissions.query({ name: 'loopback-network' })
        .then((status) => status.state === 'granted'));
      assert.deepEqual(await callInPage(page, 'async (agent) => agent.status()'), UNREACHABLE);
    });
});
