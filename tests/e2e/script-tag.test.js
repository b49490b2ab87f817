// The client's single-file build as a page without a bundler uses it: one script tag, the
// global it gives, the real agent. The page and the script are served on 127.0.0.1:3000
// (http://localhost:3000 is a development origin of the test build).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

import { AgentProcess, removeDir, repoRoot, tempDir } from '../../clients/js/test/support.js';
import { HEADLESS_ARGS } from './browser.js';

const run = promisify(execFile);
const CODE = '123456';
const PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Labels</title>
<script src="/quillmar-agent.global.js"></script></head>
<body><p id="out"></p></body></html>`;

let home;
let agent;
let context;
let script;
let server;

before(async () => {
  home = await tempDir('quillmar-script-');
  // The build a user makes (npm pack runs the same).
  await run('node', [path.join(repoRoot, 'clients', 'js', 'build.js'), path.join(home, 'dist')]);
  script = await readFile(path.join(home, 'dist', 'quillmar-agent.global.js'), 'utf8');
  agent = new AgentProcess(home);
  await agent.seedPairing(CODE);
  await agent.start();
  server = http.createServer((request, response) => {
    const js = request.url === '/quillmar-agent.global.js';
    response.writeHead(200, { 'Content-Type': js ? 'text/javascript' : 'text/html' });
    response.end(js ? script : PAGE);
  });
  await new Promise((resolve) => server.listen(3000, '127.0.0.1', resolve));
  context = await chromium.launchPersistentContext(path.join(home, 'chromium'), {
    executablePath: '/usr/bin/chromium', headless: true, args: HEADLESS_ARGS,
  });
});

after(async () => {
  await context?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  await agent?.stop();
  await removeDir(home);
});

test('a page that loads the script with a script tag pairs and asks the agent', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto('http://localhost:3000/');
  const result = await page.evaluate(async (code) => {
    const { QuillmarAgent, DEFAULT_URL } = window.Quillmar;
    const client = new QuillmarAgent({ storage: sessionStorage });
    await client.connect();
    const before = await client.status();
    await client.pair(code);
    const after = await client.status();
    client.close();
    return { url: DEFAULT_URL, before, after, globals: typeof window.QuillmarAgent };
  }, CODE);
  assert.deepEqual(errors, []);
  assert.equal(result.url, 'ws://127.0.0.1:47777');
  assert.deepEqual(result.before, { paired: false, version: '0.2.2' });
  assert.deepEqual(result.after, { paired: true, version: '0.2.2' });
  // Only the one global: the names inside stay the script's own.
  assert.equal(result.globals, 'undefined');
});
