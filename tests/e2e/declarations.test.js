// The TypeScript declarations of the client: a page's use of it compiles, misuse does not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const tsc = path.join(here, 'node_modules', '.bin', 'tsc');

test('quillmar-agent.d.ts type-checks a page that uses the client', async () => {
  const args = ['--noEmit', '--strict', '--target', 'es2022', '--module', 'nodenext',
    '--lib', 'es2022,dom', path.join(here, 'types', 'usage.ts')];
  const result = await promisify(execFile)(tsc, args).catch((error) => error);
  assert.equal(result.stdout, '', 'tsc reported errors');
  assert.equal(result.code ?? 0, 0);
});
