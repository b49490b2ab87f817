// Real peers for the client's tests: the agent binary started headless with a private home,
// and a private CUPS scheduler (scripts/cups) whose jobs land in a folder.
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const agentBinary = process.env.QUILLMAR_AGENT_BINARY ??
  path.join(repoRoot, 'build', 'quillmar_agent');
export const appId = process.env.QUILLMAR_APP_ID ?? 'app.quillmar.agent';
export const AGENT_PORT = 47777;

const run = promisify(execFile);

// The agent gets a system bus address that nothing can listen on: it and libcups then find
// no avahi-daemon, so it lists exactly the private scheduler's queues, whatever printers
// DNS-SD advertises on this machine or its network. A test that wants DNS-SD passes its own
// DBUS_SYSTEM_BUS_ADDRESS in env.
export const NO_SYSTEM_BUS = 'unix:path=/dev/null/no-system-bus';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A fresh folder under the system temporary directory, removed by the returned cleanup.
export async function tempDir(prefix = 'quillmar-js-') {
  return mkdtemp(path.join(os.tmpdir(), prefix));
}

export function portAccepts(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Polls check() until it returns something truthy, or throws what() after timeoutMs.
export async function waitFor(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what()}`);
    await sleep(20);
  }
}

// The agent in its own home: data folder, runtime folder and TMPDIR all private, so
// neither the user's pairing file nor a running agent of theirs is touched.
export class AgentProcess {
  #child = null;
  #exited = null;
  #stderr = '';

  constructor(home, env = {}) {
    this.home = home;
    this.env = env;
  }

  get dataDir() { return path.join(this.home, '.local', 'share', appId); }
  get stderr() { return this.#stderr; }
  get running() { return this.#child !== null; }

  async seedPairing(code, paired = false) {
    await mkdir(this.dataDir, { recursive: true });
    await writeFile(path.join(this.dataDir, 'pairing.json'), JSON.stringify({ code, paired }));
  }

  async start() {
    if (await portAccepts(AGENT_PORT)) {
      throw new Error(`127.0.0.1:${AGENT_PORT} is taken: another agent (or test run) is using it`);
    }
    const runtime = path.join(this.home, 'run');
    const tmp = path.join(this.home, 'tmp');
    await mkdir(runtime, { recursive: true, mode: 0o700 });
    await mkdir(tmp, { recursive: true });
    const env = { ...process.env };
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'CUPS_SERVER']) delete env[name];
    Object.assign(env, {
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_RUNTIME_DIR: runtime,
      TMPDIR: tmp,
      DBUS_SYSTEM_BUS_ADDRESS: NO_SYSTEM_BUS,
      ...this.env,
    });
    this.#stderr = '';
    const child = spawn(agentBinary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => { this.#stderr += text; });
    this.#child = child;
    this.#exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        if (this.#child === child) this.#child = null;
        resolve({ code, signal });
      });
      child.once('error', (error) => {
        if (this.#child === child) this.#child = null;
        resolve({ error });
      });
    });
    await waitFor(async () => {
      if (!this.#child) throw new Error(`the agent exited early: ${this.#stderr}`);
      return portAccepts(AGENT_PORT);
    }, () => `the agent to listen (stderr: ${this.#stderr})`);
  }

  async stop() {
    const child = this.#child;
    if (!child) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await this.#exited;
    clearTimeout(timer);
    // The port is free once the process is gone; wait until the kernel agrees.
    await waitFor(async () => !(await portAccepts(AGENT_PORT)), () => 'the agent port to close');
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  waitForStderr(needle, timeoutMs = 10000) {
    return waitFor(() => this.#stderr.includes(needle),
      () => `"${needle}" on the agent's stderr (got: ${this.#stderr})`, timeoutMs);
  }
}

// A private CUPS scheduler on a Unix socket; raw queues print to a capture backend that
// stores each job's bytes in DIR/captured/job-<id>-<queue>.
export class PrivateCups {
  constructor(dir) {
    this.dir = dir;
    this.script = path.join(repoRoot, 'scripts', 'cups');
    this.socket = null;
  }

  get capturedDir() { return path.join(this.dir, 'captured'); }

  async start() {
    // --owner: a test run that dies leaves no scheduler behind.
    const { stdout } = await run(this.script, ['start', this.dir, '--owner', String(process.pid)]);
    this.socket = stdout.trim();
    return this.socket;
  }

  async addQueue(name, description, { isDefault = false } = {}) {
    const args = ['add-queue', this.dir, name];
    if (description) args.push(description);
    if (isDefault) args.push('--default');
    await run(this.script, args);
  }

  // An IPP printer (ippeveprinter) behind a driverless queue: a colour printer with photo
  // media that tells its resolutions and media sizes. Resolves with the folder where it
  // keeps the documents it receives.
  async addIppPrinter(name, description) {
    const { stdout } = await run(this.script, ['add-ipp-printer', this.dir, name, description]);
    return stdout.trim();
  }

  async stop() {
    await run(this.script, ['stop', this.dir]);
  }

  // Names of the captured job files, oldest job first.
  async captured() {
    const names = await readdir(this.capturedDir).catch(() => []);
    const jobs = names.filter((name) => !name.endsWith('.part'));
    const id = (name) => Number(name.split('-')[1]);
    return jobs.sort((a, b) => id(a) - id(b));
  }

  // Waits for the job that lands in `queue` after `before` jobs had been captured, and
  // returns its bytes.
  async nextJob(queue, before) {
    const name = await waitFor(async () => {
      const names = await this.captured();
      return names.slice(before).find((n) => n.endsWith(`-${queue}`));
    }, () => `a job in queue ${queue}`);
    return readFile(path.join(this.capturedDir, name));
  }
}

export async function removeDir(dir) {
  await rm(dir, { recursive: true, force: true });
}
