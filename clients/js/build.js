// Writes dist/quillmar-agent.global.js: the client as one classic script that a page loads
// with a script tag, without a bundler. It is quillmar-agent.js itself, each `export` taken
// off its declaration, inside a function whose exports become the one global `Quillmar`
// (`new Quillmar.QuillmarAgent()`). Nothing is fetched and nothing is added: the client
// has no dependencies, and the build needs none either.
//
//   node build.js [OUT_DIR]      (npm pack runs it first, as "prepack")
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.join(here, 'quillmar-agent.js');
const out = path.resolve(process.argv[2] ?? path.join(here, 'dist'));
const GLOBAL = 'Quillmar';

const text = await readFile(source, 'utf8');
const names = Object.keys(await import(pathToFileURL(source).href)).sort();
if (/^\s*import\b/m.test(text)) throw new Error('quillmar-agent.js imports: it must stay one file');

// Declarations lose their `export`; `export { a, b as c };` lists become assignments.
const lists = [];
let body = text.replace(/^export (?=(?:async )?function\b|class\b|const\b|let\b)/gm, '');
body = body.replace(/^export \{([^}]*)\};?\s*$/gm, (_, list) => {
  lists.push(list);
  return '';
});
if (/^export\b/m.test(body)) throw new Error(`an export this build does not know: ${body.match(/^export.*$/m)[0]}`);
const pairs = names.map((name) => {
  for (const list of lists) {
    for (const item of list.split(',').map((s) => s.trim()).filter(Boolean)) {
      const [local, exported = local] = item.split(/\s+as\s+/);
      if (exported === name) return `${name}: ${local}`;
    }
  }
  return name;
});

const version = JSON.parse(await readFile(path.join(here, 'package.json'), 'utf8')).version;
const script = `/* quillmar-agent.js ${version}, as one script for a script tag: window.${GLOBAL} */
(function (global) {
'use strict';
${body.trimEnd()}
global.${GLOBAL} = Object.freeze({ ${pairs.join(', ')} });
})(typeof globalThis !== 'undefined' ? globalThis : this);
`;

// The script runs as a classic script and gives the module's exports, no more, no fewer.
const context = { EventTarget, Event, TextEncoder, setTimeout, clearTimeout, console };
context.globalThis = context;
vm.runInNewContext(script, context, { filename: 'quillmar-agent.global.js' });
const given = Object.keys(context[GLOBAL] ?? {}).sort();
if (given.join() !== names.join()) {
  throw new Error(`the script gives ${given.join(', ')}, the module ${names.join(', ')}`);
}

await mkdir(out, { recursive: true });
await writeFile(path.join(out, 'quillmar-agent.global.js'), script);
process.stderr.write(`${path.join(out, 'quillmar-agent.global.js')}\n`);
