// What the browser tests share: Debian's Chromium (through playwright-core) and Firefox ESR
// (through puppeteer-core over WebDriver BiDi), the demo page served the way scripts/run
// serves it (or over HTTPS as the web app's host), a private X display, and waits on the
// page.
import { execFile, spawn } from 'node:child_process';
import { openSync, closeSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

import puppeteer from 'puppeteer-core';

import { portAccepts, repoRoot, sleep, waitFor } from '../../clients/js/test/support.js';

const run = promisify(execFile);

export const demoDir = path.join(repoRoot, 'clients', 'js', 'demo');

// The web app's host as this build admits it (https://<host>).
export const webHost = process.env.QUILLMAR_WEB_HOST || 'quillmar.example';

// No traffic of Chromium's own, so that a test run never reaches past this machine.
export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
export const HEADLESS_ARGS = ['--headless', ...CHROMIUM_ARGS];

// Firefox: nothing of its own past this machine (puppeteer's profile already turns off
// updates, telemetry and safe browsing), and the web app's host served from 127.0.0.1:3443
// as https://<host>. network.lna.* stay Firefox's own unless a test sets them.
export const FIREFOX_PREFS = {
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'dom.push.connection.enabled': false,
  'network.trr.mode': 5,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'browser.region.update.enabled': false,
  'extensions.systemAddon.update.enabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.server': '',
  'network.dns.localDomains': webHost,
  'network.socket.forcePort': '443=3443',
};

// Debian's Firefox ESR with a profile in `dir` (made anew), driven over WebDriver BiDi.
// The result looks like a Playwright context as far as the tests use one: newPage() and
// pages() give pages with Playwright's methods, setPermission() sets a permission for an
// origin as the site panel does, close() ends it. `prefs` are added to the profile.
export async function launchFirefox(dir, { prefs = {}, headless = true, env } = {}) {
  const launch = (profile) => puppeteer.launch({
    browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless, userDataDir: profile,
    acceptInsecureCerts: true, defaultViewport: null, env: env ?? process.env,
    args: ['--width=1280', '--height=800'],
    extraPrefsFirefox: { ...FIREFOX_PREFS, ...prefs },
  });
  // Firefox may restart itself while it first sets up a profile (its startup cache), which
  // ends the WebDriver BiDi session: once more, with a profile of its own.
  const browser = await launch(dir).catch(() => launch(`${dir}-again`));
  return {
    browser,
    async newPage() { return new FirefoxPage(await browser.newPage()); },
    async pages() { return (await browser.pages()).map((page) => new FirefoxPage(page)); },
    async setPermission(origin, name, state) {
      await browser.defaultBrowserContext().setPermission(origin,
        { permission: { name }, state });
    },
    close: () => browser.close(),
  };
}

// A puppeteer page with the few Playwright methods the tests call.
class FirefoxPage {
  #page;

  constructor(page) { this.#page = page; }

  goto(url) { return this.#page.goto(url); }
  evaluate(fn, arg) { return this.#page.evaluate(fn, arg); }
  waitForFunction(fn, arg, { timeout } = {}) {
    return this.#page.waitForFunction(fn, { timeout, polling: 50 }, arg);
  }
  textContent(selector) { return this.#page.$eval(selector, (e) => e.textContent); }
  $eval(selector, fn) { return this.#page.$eval(selector, fn); }
  $$eval(selector, fn) { return this.#page.$$eval(selector, fn); }
  click(selector) { return this.#page.click(selector); }
  async fill(selector, value) {
    await this.#page.$eval(selector, (e, text) => {
      e.value = text;
      e.dispatchEvent(new Event('input', { bubbles: true }));
    }, value);
  }
  async selectOption(selector, { label }) {
    const value = await this.#page.$$eval(`${selector} option`, (options, want) =>
      options.find((o) => o.text === want)?.value, label);
    if (value === undefined) throw new Error(`${selector} has no option ${label}`);
    await this.#page.select(selector, value);
  }
  screenshot(options) { return this.#page.screenshot(options); }
  close() { return this.#page.close(); }
}

// Serves the demo page on 127.0.0.1:port (scripts/demo-server); with tls, over HTTPS with
// that { cert, key }. Resolves to the function that stops it.
export async function serveDemo(port, tls) {
  if (await portAccepts(port)) throw new Error(`127.0.0.1:${port} is taken`);
  const args = [String(port)];
  if (tls) args.push('--tls', tls.cert, tls.key);
  const child = spawn(path.join(repoRoot, 'scripts', 'demo-server'), args, { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await waitFor(() => portAccepts(port), () => `the demo server on port ${port}`);
  return async () => {
    child.kill();
    await exited;
  };
}

// A self-signed certificate for `host`, made now in `dir`.
export async function testCertificate(dir, host) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
    '-keyout', key, '-out', cert, '-subj', `/CN=${host}`,
    '-addext', `subjectAltName=DNS:${host}`]);
  return { cert, key };
}

// A private desktop for headful Chromium: an X server, and one D-Bus daemon that stands
// in for both the session and the system bus. Chromium aborts when a bus it uses goes
// away or misbehaves (no session bus; the host's system bus restarting), so it gets one
// that lives exactly as long as the test. `env` names them; stop() ends them.
export async function startDesktop(dir) {
  const file = path.join(dir, 'xvfb-display');
  const fd = openSync(file, 'w+');
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten',
    'tcp'], { stdio: ['ignore', 'ignore', 'ignore', fd] });
  closeSync(fd);
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const stops = [xvfb, bus].map((child) => {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    return async () => {
      child.kill();
      await exited;
    };
  });
  let address = '';
  bus.stdout.setEncoding('utf8');
  bus.stdout.on('data', (text) => { address += text; });
  const number = await waitFor(async () => {
    const text = await readFile(file, 'utf8');
    return text.includes('\n') && text.trim();
  }, () => 'Xvfb to name its display');
  await waitFor(() => address.includes('\n'), () => 'the D-Bus session to give its address');
  return {
    display: `:${number}`,
    env: {
      ...process.env, DISPLAY: `:${number}`,
      DBUS_SESSION_BUS_ADDRESS: address.trim(), DBUS_SYSTEM_BUS_ADDRESS: address.trim(),
    },
    async stop() {
      for (const stop of stops) await stop();
    },
  };
}

// Real key presses on that display (XTEST), as a person's keyboard makes them.
export async function pressKeys(desktop, ...keys) {
  await run('xdotool', ['key', '--delay', '50', ...keys], { env: desktop.env });
}

// Waits until the element's text is exactly `text` (or matches it, for a RegExp).
export async function waitForText(page, selector, text) {
  try {
    await page.waitForFunction(([sel, want, isRegExp]) => {
      const got = document.querySelector(sel)?.textContent ?? '';
      return isRegExp ? new RegExp(want).test(got) : got === want;
    }, [selector, text instanceof RegExp ? text.source : text, text instanceof RegExp],
    { timeout: 15000 });
  } catch (error) {
    const got = await page.textContent(selector).catch(() => '(none)');
    throw new Error(`${selector} never showed ${text}; it shows "${got}"`, { cause: error });
  }
}

// Waits until the printer list shows exactly `labels`.
export async function waitForPrinters(page, labels) {
  try {
    await page.waitForFunction((want) => [...document.querySelectorAll('#printers option')]
      .map((option) => option.text).join('\n') === want, labels.join('\n'), { timeout: 15000 });
  } catch (error) {
    const got = await page.$$eval('#printers option', (options) => options.map((o) => o.text));
    throw new Error(`the printer list never showed ${labels}; it shows ${got}`, { cause: error });
  }
}

// Runs one client call inside the page and returns { value } or the error's name, code
// and message. The call gets the page's client (window.quillmarAgent) and the module.
export function callInPage(page, body) {
  return page.evaluate(async (source) => {
    const agent = window.quillmarAgent;
    const module = await import('./quillmar-agent.js');
    try {
      return { value: await new Function('agent', 'module', `return (${source})(agent, module)`)(
        agent, module) };
    } catch (error) {
      return { name: error.name, code: error.code, message: error.message };
    }
  }, body);
}

export { sleep };
