// The client as it is published: `npm pack` gives the ES module with its declarations, the
// single-file script and the README, nothing private; what the tarball holds works as it
// is, imported as a module and run as a classic script (a browser loads it in
// tests/e2e/script-tag.test.js).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import vm from 'node:vm';

import { removeDir, tempDir } from './support.js';

const run = promisify(execFile);
const client = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
let dir;
let packed;

before(async () => {
  dir = await tempDir('quillmar-pack-');
  // npm's cache in the test's own folder: nothing is fetched, nothing of the user's touched.
  const env = { ...process.env, npm_config_cache: path.join(dir, 'npm-cache') };
  const { stdout } = await run('npm', ['pack', '--json', '--pack-destination', dir],
    { cwd: client, env });
  [packed] = JSON.parse(stdout);
  await run('tar', ['-xzf', path.join(dir, packed.filename), '-C', dir]);
});

after(async () => removeDir(dir));

test('the package holds the module, its types, the single-file script and the README', async () => {
  assert.deepEqual(packed.files.map((f) => f.path).sort(), [
    'README.md', 'dist/quillmar-agent.global.js', 'package.json', 'quillmar-agent.d.ts',
    'quillmar-agent.js',
  ]);
  const manifest = JSON.parse(await readFile(path.join(dir, 'package', 'package.json'), 'utf8'));
  assert.equal(manifest.private, undefined);
  assert.equal(manifest.type, 'module');
  assert.equal(manifest.exports['.'].types, './quillmar-agent.d.ts');
  assert.equal(manifest.exports['./global'], './dist/quillmar-agent.global.js');
  // Dependency-free, to use and to build.
  for (const key of ['dependencies', 'devDependencies', 'peerDependencies', 'optionalDependencies']) {
    assert.equal(manifest[key], undefined, key);
  }
});

test('the packed module and the packed script give the same exports as the source', async () => {
  const source = await import(pathToFileURL(path.join(client, 'quillmar-agent.js')).href);
  const module = await import(pathToFileURL(path.join(dir, 'package', 'quillmar-agent.js')).href);
  assert.deepEqual(Object.keys(module).sort(), Object.keys(source).sort());

  const script = await readFile(path.join(dir, 'package', 'dist', 'quillmar-agent.global.js'), 'utf8');
  assert.doesNotMatch(script, /^\s*(export|import)\b/m);
  const page = { EventTarget, Event, TextEncoder, WebSocket, setTimeout, clearTimeout, console };
  page.globalThis = page;
  vm.runInNewContext(script, page);
  assert.deepEqual(Object.keys(page.Quillmar).sort(), Object.keys(source).sort());
  // One global, and the classes are the script's own.
  const agent = new page.Quillmar.QuillmarAgent({ reconnect: false });
  assert.ok(agent instanceof page.EventTarget);
  assert.equal(agent.state, 'idle');
  assert.equal(page.Quillmar.DEFAULT_URL, source.DEFAULT_URL);
});
