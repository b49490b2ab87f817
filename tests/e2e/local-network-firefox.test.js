// The demo page on the web app's own origin in Firefox ESR: https://<web host> served from
// 127.0.0.1:3443 (network.dns.localDomains, network.socket.forcePort) and counted as public
// (network.lna.address_space.public.override), so that reaching the agent on 127.0.0.1 is
// local network access. Firefox gates WebSockets for it only with
// network.lna.websocket.enabled, which is off by default: headless Firefox with it off
// and on, one profile each; headful Firefox on a private Xvfb for its question, answered
// with real key presses (its access keys: Alt+A Allow, Alt+B Block).
//
// QUILLMAR_SCREENSHOTS=DIR also saves Firefox's question over the demo page there (docs/
// keeps it).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';

import { AgentProcess, PrivateCups, removeDir, tempDir } from '../../clients/js/test/support.js';
import {
  callInPage, launchFirefox, pressKeys, serveDemo, sleep, startDesktop, testCertificate,
  waitForText, webHost,
} from './browser.js';

const CODE = '123456';
const PORT = 3443;
const ORIGIN = `https://${webHost}`;
const URL = 'ws://127.0.0.1:47777';
const screenshots = process.env.QUILLMAR_SCREENSHOTS;

const PUBLIC = { 'network.lna.address_space.public.override': `127.0.0.1:${PORT}` };
const GATED = { ...PUBLIC, 'network.lna.websocket.enabled': true };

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

// A client of its own in the page, connected once with a 3 s connectTimeout: its result
// and every state it went through. It settles by itself or the test times out.
const CONNECT_ONCE = `async (agent, m) => {
  const client = new m.QuillmarAgent({ connectTimeout: 3000, reconnect: false });
  const states = [];
  client.addEventListener('statechange', () => states.push(client.state));
  try {
    await client.connect();
    return { opened: (await client.status()).version, states };
  } catch (error) {
    return { code: error.code, states };
  }
}`;

let home;
let cups;
let agent;
let stopServer;

before(async () => {
  home = await tempDir('quillmar-lna-firefox-');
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

async function visible(page, selector) {
  return page.$eval(selector, (element) => !element.hidden);
}

// The page's client stops, so that its reconnecting does not mix with the test's own.
async function quiet(page) {
  await page.evaluate(() => window.quillmarAgent.close());
}

describe(`${ORIGIN} in headless Firefox, WebSockets not gated (Firefox's default)`, () => {
  let firefox;

  before(async () => {
    firefox = await launchFirefox(path.join(home, 'firefox-open'), { prefs: PUBLIC });
  });

  after(async () => {
    await firefox?.close();
    if (!agent.running) await agent.start();
  });

  test('the permission reads "prompt", but nothing is asked: the page connects by itself',
    async () => {
      const page = await firefox.newPage();
      await page.goto(`${ORIGIN}/`);
      await waitForText(page, '#agent-status', TEXTS.answers);
      assert.equal(await visible(page, '#permission'), false);
      assert.deepEqual(await callInPage(page,
        'async (agent, m) => [await m.localNetworkPermission(), await m.localNetworkPromptNeeded()]'),
      { value: ['prompt', false] });
      await page.close();
    });

  test('permission denied: connects all the same; with the agent stopped, unreachable, never denied',
    async () => {
      await firefox.setPermission(ORIGIN, 'loopback-network', 'denied');
      const page = await firefox.newPage();
      await page.goto(`${ORIGIN}/`);
      await waitForText(page, '#agent-status', TEXTS.answers);
      await quiet(page);
      assert.deepEqual(await callInPage(page, CONNECT_ONCE),
        { value: { opened: '0.2.2', states: ['connecting', 'open'] } });

      await agent.stop();
      assert.deepEqual(await callInPage(page, CONNECT_ONCE),
        { value: { code: 'agent-unreachable', states: ['connecting', 'idle'] } });
      await page.close();
      await firefox.setPermission(ORIGIN, 'loopback-network', 'prompt');
    });

  test('agent stopped, permission unanswered: connect() rejects unreachable, never asking',
    async () => {
      if (agent.running) await agent.stop();
      const page = await firefox.newPage();
      await page.goto(`${ORIGIN}/`);
      await waitForText(page, '#agent-status', TEXTS.unreachable);
      assert.equal(await visible(page, '#permission'), false);
      await quiet(page);
      assert.deepEqual(await callInPage(page, CONNECT_ONCE),
        { value: { code: 'agent-unreachable', states: ['connecting', 'idle'] } });
      assert.deepEqual(await callInPage(page, 'async (agent) => agent.status()'), UNREACHABLE);
      await page.close();
    });
});

describe(`${ORIGIN} in headless Firefox, WebSockets gated`, () => {
  let firefox;

  before(async () => {
    firefox = await launchFirefox(path.join(home, 'firefox-gated'), { prefs: GATED });
  });

  after(async () => {
    await firefox?.close();
    if (!agent.running) await agent.start();
  });

  test('granted: pairs and lists the printers', async () => {
    await firefox.setPermission(ORIGIN, 'loopback-network', 'granted');
    const page = await firefox.newPage();
    await page.goto(`${ORIGIN}/`);
    await waitForText(page, '#agent-status', TEXTS.answers);
    await page.fill('#code', CODE);
    await page.click('#pair');
    await waitForText(page, '#pairing-status', 'Paired with the agent.');
    assert.deepEqual(await callInPage(page, 'async (agent) => agent.listPrinters()'),
      { value: ['Demo Label Printer'] });
    await page.close();
  });

  test('granted, agent stopped: connect() rejects unreachable, never asking', async () => {
    await agent.stop();
    const page = await firefox.newPage();
    await page.goto(`${ORIGIN}/`);
    await waitForText(page, '#agent-status', TEXTS.unreachable);
    await quiet(page);
    assert.deepEqual(await callInPage(page, CONNECT_ONCE),
      { value: { code: 'agent-unreachable', states: ['connecting', 'idle'] } });
    await page.close();
    await agent.start();
  });

  // The page has not seen Firefox hold a connection yet, and a refused one looks the same
  // whether Firefox refused it for the permission or nothing listens: the client goes by
  // Firefox's default, which gates nothing.
  test('denied before this page saw Firefox ask: reported unreachable; the page names the block',
    async () => {
      await firefox.setPermission(ORIGIN, 'loopback-network', 'denied');
      const page = await firefox.newPage();
      await page.goto(`${ORIGIN}/`);
      await waitForText(page, '#agent-status', TEXTS.unreachable);
      await page.waitForFunction(() => !document.querySelector('#permission-help').hidden);
      await page.close();
      await firefox.setPermission(ORIGIN, 'loopback-network', 'prompt');
    });
});

describe(`Firefox's question on ${ORIGIN}, headful Firefox on Xvfb`, () => {
  let desktop;
  let firefox;

  before(async () => {
    desktop = await startDesktop(home);
    // Firefox takes its own question down unanswered after this long (5 minutes by default).
    firefox = await launchFirefox(path.join(home, 'firefox-question'), {
      headless: false, env: desktop.env, prefs: { ...GATED, 'network.lna.prompt.timeout': 4000 },
    });
  });

  after(async () => {
    await firefox?.close();
    await desktop?.stop();
    if (!agent.running) await agent.start();
  });

  // A new tab each time: Firefox keeps an answer without "Remember my choice" for the tab.
  async function open() {
    await firefox.setPermission(ORIGIN, 'loopback-network', 'prompt');
    const page = await firefox.newPage();
    await page.goto(`${ORIGIN}/`);
    await page.evaluate(() => {
      window.states = [];
      window.quillmarAgent.addEventListener('statechange',
        () => window.states.push(window.quillmarAgent.state));
    });
    return page;
  }

  async function permission(page) {
    return (await callInPage(page, 'async (agent, m) => m.localNetworkPermission()')).value;
  }

  // Firefox's access keys act on its question wherever the focus is.
  async function answer(choice) {
    await sleep(700); // Firefox ignores a choice made within 500 ms of showing the question
    await pressKeys(desktop, { allow: 'alt+a', block: 'alt+b' }[choice]);
  }

  test('Allow: the connection waits for the answer, then opens; from then on the page explains first',
    async () => {
      const page = await open();
      // Nothing told the page yet that Firefox gates WebSockets: it connects at once, and
      // shows the explanation once Firefox holds the connection and asks.
      await waitForText(page, '#agent-status', TEXTS.asking);
      await page.evaluate(() => { window.states = []; });
      assert.equal(await visible(page, '#permission'), true);
      assert.equal(await page.$eval('#permission .for-firefox',
        (e) => getComputedStyle(e).display !== 'none'), true);
      if (screenshots) {
        await sleep(700);
        await promisify(execFile)('import', ['-display', desktop.display, '-window', 'root',
          path.join(screenshots, 'firefox-local-network-question.png')]);
      }
      await answer('allow');
      await waitForText(page, '#agent-status', TEXTS.answers);
      assert.equal(await visible(page, '#permission'), false);
      assert.deepEqual(await page.evaluate(() => window.states), ['connecting', 'open']);
      assert.equal(await permission(page), 'granted');
      await page.close();

      const next = await open();
      await waitForText(next, '#agent-status', TEXTS.notYet);
      assert.equal(await visible(next, '#permission'), true);
      await next.close();
    });

  test('Block: denied, and the page says where to allow it in Firefox', async () => {
    const page = await open();
    await waitForText(page, '#agent-status', TEXTS.notYet);
    await page.click('#connect');
    await waitForText(page, '#agent-status', TEXTS.asking);
    await answer('block');
    await waitForText(page, '#agent-status', TEXTS.denied);
    await page.waitForFunction(() => !document.querySelector('#permission-help').hidden);
    assert.equal(await page.$eval('#permission-help .for-firefox',
      (e) => getComputedStyle(e).display !== 'none'), true);
    assert.equal(await permission(page), 'denied');
    assert.deepEqual(await callInPage(page, 'async (agent) => agent.status()'), DENIED);
    await page.close();
  });

  test('unanswered until Firefox takes the question down: the client waits, connect() asks again',
    async () => {
      const page = await open();
      await page.click('#connect');
      await waitForText(page, '#agent-status', TEXTS.asking);
      await sleep(6000); // past Firefox's 4 s
      assert.deepEqual(await page.evaluate(() => [window.quillmarAgent.state,
        window.quillmarAgent.lastError]), ['asking-permission', null]);
      assert.equal(await permission(page), 'prompt');
      await page.click('#connect');
      await answer('allow');
      await waitForText(page, '#agent-status', TEXTS.answers);
      await page.close();
    });

  test('agent stopped: nothing is asked, connect() rejects unreachable', async () => {
    await agent.stop();
    const page = await open();
    await quiet(page);
    assert.deepEqual(await callInPage(page, CONNECT_ONCE),
      { value: { code: 'agent-unreachable', states: ['connecting', 'idle'] } });
    await page.close();
  });
});
