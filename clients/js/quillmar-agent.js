// Client for the Quillmar Agent, the tray program that prints labels for the web app.
//
// One dependency-free ES module for browsers (and Node with a WebSocket implementation).
// The agent answers the requests of one connection strictly in order and its replies carry
// no request id, so requests go out in call order over one socket and each reply settles
// the oldest unanswered request. All methods may be called from the page's main thread at
// any time; nothing here blocks it for long: big documents are encoded in slices.

export const DEFAULT_URL = 'ws://127.0.0.1:47777';
export const DEFAULT_STORAGE_KEY = 'quillmar-agent.session-token';

// The agent's own refusal texts.
export const AGENT_TEXTS = Object.freeze({
  notPaired: 'not paired',
  invalidCode: 'invalid pairing code',
  locked: 'too many failed attempts \u2014 restart the Quillmar Agent for a new code',
  throttled: 'too many failed attempts \u2014 try again later',
});

// ---------------------------------------------------------------------------------------
// Errors. Every error the client rejects with is a QuillmarAgentError; `code` tells them
// apart without instanceof (which fails across module copies). Errors that the agent sent
// keep its exact text in `agentMessage`.

export class QuillmarAgentError extends Error {
  constructor(code, message, options) {
    super(message, options);
    this.name = new.target.name;
    this.code = code;
    this.agentMessage = options?.agentMessage;
  }
}

// The agent did not accept a connection: it is not running, or it refused this page's
// origin. A browser reports both the same way, so the two cannot be told apart here.
export class AgentUnreachableError extends QuillmarAgentError {
  constructor(url, origin, options) {
    const from = origin ? `this page's origin (${origin})` : "this page's origin";
    super('agent-unreachable',
      `cannot reach the Quillmar Agent at ${url}: it is not running, or it refused ${from}`,
      options);
    this.url = url;
    this.origin = origin;
  }
}

// The browser's local-network (loopback) permission is denied for this page, so the
// browser never tried to connect.
export class LocalNetworkDeniedError extends QuillmarAgentError {
  constructor(url, options) {
    super('local-network-denied',
      `the browser blocks this page from reaching ${url}: its local network access ` +
      'permission is denied (allow it in the site settings)', options);
    this.url = url;
  }
}

// The connection ended before the agent answered. The request may or may not have been
// carried out: a print should be checked before it is sent again.
export class ConnectionLostError extends QuillmarAgentError {
  constructor(message = 'the connection to the Quillmar Agent ended before it answered') {
    super('connection-lost', message);
  }
}

// The agent does not know this session: the page has not paired yet, or the agent was
// restarted and forgot its tokens. Pair again with the same code.
export class NotPairedError extends QuillmarAgentError {
  constructor(agentMessage = AGENT_TEXTS.notPaired) {
    super('not-paired', agentMessage, { agentMessage });
  }
}

// Five wrong codes on an agent that never paired: pairing stays closed until the agent is
// restarted, which shows a new code.
export class PairingLockedError extends QuillmarAgentError {
  constructor(agentMessage = AGENT_TEXTS.locked) {
    super('pairing-locked', agentMessage, { agentMessage });
  }
}

// Too many wrong codes in a row on a paired agent: wait a little and try again.
export class TooManyAttemptsError extends QuillmarAgentError {
  constructor(agentMessage = AGENT_TEXTS.throttled) {
    super('too-many-attempts', agentMessage, { agentMessage });
  }
}

export class InvalidCodeError extends QuillmarAgentError {
  constructor(agentMessage = AGENT_TEXTS.invalidCode) {
    super('invalid-code', agentMessage, { agentMessage });
  }
}

// The agent could not print; the message is the agent's text, for example
// "printer not found: Shelf" or "unsupported format 'tiff' (expected one of ["png", "pdf"])".
export class PrintFailedError extends QuillmarAgentError {
  constructor(agentMessage, jobId) {
    super('print-failed', agentMessage, { agentMessage });
    this.jobId = jobId;
  }
}

// The agent predates the request: it answered that it does not know the request's type.
// `request` names it ('ListPrinterDetails', 'PrintRaw' or 'JobStatus').
export class UnsupportedError extends QuillmarAgentError {
  constructor(request, agentMessage) {
    super('unsupported', `this Quillmar Agent does not know ${request} requests: update it`,
      { agentMessage });
    this.request = request;
  }
}

// The job will not print: it ended 'canceled' or 'aborted', it or its printer is stopped
// ('stopped', or the reason 'printer-stopped'), or the agent does not know it ('unknown':
// printed more than a day ago, or by an agent that kept no record of it). printerMessage:
// what the stopped printer says ('out of labels'), or ''.
export class JobFailedError extends QuillmarAgentError {
  constructor(jobId, state, reasons, printerMessage = '') {
    const why = reasons.length > 0 ? ` (${reasons.join(', ')})` : '';
    const said = printerMessage ? `: ${printerMessage}` : '';
    super('job-failed', `print job ${jobId} did not complete: ${state}${why}${said}`);
    this.jobId = jobId;
    this.state = state;
    this.reasons = reasons;
    this.printerMessage = printerMessage;
  }
}

// waitForJob() gave up: the job had not ended within its time-out. It may still print.
export class JobTimeoutError extends QuillmarAgentError {
  constructor(jobId, timeout, last) {
    super('job-timeout', `print job ${jobId} had not completed after ${timeout} ms ` +
      `(last state: ${last?.state ?? 'none'})`);
    this.jobId = jobId;
    this.timeout = timeout;
    this.last = last;
  }
}

// The agent answered something this client did not expect (for example a reply to a
// request it could not read). The message is the agent's text where there is one.
export class ProtocolError extends QuillmarAgentError {
  constructor(message, agentMessage) {
    super('protocol-error', message, { agentMessage });
  }
}

// What listens at the agent's address could not prove that it is the agent this page
// paired with: another program holds the agent's port (or the agent's data folder was
// wiped: forgetToken() and pairing again binds the page to what answers then). The client
// sent it nothing secret and no document.
export class PortHeldError extends QuillmarAgentError {
  constructor(url, message = 'the program at the agent\'s address did not prove that it is the ' +
      'Quillmar Agent this page paired with') {
    super('port-held-by-another-program',
      `another program holds the Quillmar Agent's port (${url}): ${message}`);
    this.url = url;
  }
}

// ---------------------------------------------------------------------------------------
// Base64.

const SLICE = 3 * 32 * 1024; // a multiple of 3, so slices encode without padding between them

// Standard base64 (RFC 4648, padded) of data without blocking the page for long.
// data: Blob, ArrayBuffer, any ArrayBufferView (Uint8Array...), or a string that is taken
// as base64 already (a "data:...;base64," prefix is removed).
export async function toBase64(data) {
  if (typeof data === 'string') {
    const comma = data.indexOf(',');
    if (data.startsWith('data:') && comma >= 0 && data.slice(0, comma).endsWith(';base64')) {
      return data.slice(comma + 1);
    }
    return data;
  }
  if (typeof Blob !== 'undefined' && data instanceof Blob) {
    if (typeof FileReader !== 'undefined') return readAsBase64(data);
    return encodeBytes(new Uint8Array(await data.arrayBuffer()));
  }
  if (data instanceof ArrayBuffer) return encodeBytes(new Uint8Array(data));
  if (ArrayBuffer.isView(data)) {
    return encodeBytes(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
  }
  throw new TypeError('data must be a Blob, an ArrayBuffer, a Uint8Array or a base64 string');
}

// The browser encodes a Blob off the main thread.
function readAsBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

async function encodeBytes(bytes) {
  if (bytes.length <= SLICE) return encodeSlice(bytes);
  // Large documents: let the browser do it off the main thread where it can.
  if (typeof Blob !== 'undefined' && typeof FileReader !== 'undefined') {
    return readAsBase64(new Blob([bytes]));
  }
  const parts = [];
  for (let at = 0; at < bytes.length; at += SLICE) {
    parts.push(encodeSlice(bytes.subarray(at, at + SLICE)));
    await nextTask();
  }
  return parts.join('');
}

function encodeSlice(bytes) {
  let binary = '';
  for (let at = 0; at < bytes.length; at += 8192) {
    binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 8192));
  }
  return btoa(binary);
}

function nextTask() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// ---------------------------------------------------------------------------------------
// Local network permission.

// Chromium gates pages of public origins behind "loopback-network" (formerly the single
// "local-network-access"); Firefox knows "loopback-network" and "local-network". Names a
// browser does not know make query() throw.
const PERMISSION_NAMES = ['loopback-network', 'local-network-access', 'local-network'];

// The live PermissionStatus of the local-network permission, or null where the
// Permissions API does not know it.
async function localNetworkStatus(permissions) {
  if (!permissions?.query) return null;
  for (const name of PERMISSION_NAMES) {
    try {
      return await permissions.query({ name });
    } catch {
      // not known to this browser; try the next name
    }
  }
  return null;
}

// The state of the browser's local-network permission for this page: 'granted',
// 'denied', 'prompt', or 'unsupported' where the Permissions API does not know it.
// Where a label for this printer and media may be drawn, in the printer's dots, from what
// printerDetails() says of it: { media, resolution: { x, y }, width, height (the whole
// media), area: { x, y, width, height } (inside the margins the printer cannot print) }.
// A PNG of width x height pixels drawn inside area reaches the printer dot for dot; a PDF
// page of the media's size keeps what lies inside area. media is a name from mediaSizes
// (the printer's default when absent). Null when the printer does not tell the media's
// size or its resolution (a raw queue, say).
export function drawableArea(printer, media = printer?.media) {
  const size = printer?.mediaSizes?.find((m) => m.media === media);
  const resolution = printer?.resolution ?? printer?.resolutionSupported?.[0];
  if (!size || !resolution) return null;
  const across = (hundredths) => (hundredths / 2540) * resolution.x;
  const down = (hundredths) => (hundredths / 2540) * resolution.y;
  const width = Math.round(across(size.width));
  const height = Math.round(down(size.height));
  const m = size.margins ?? { top: 0, right: 0, bottom: 0, left: 0 };
  // Margins in whole dots, rounded inwards: nothing drawn falls where it cannot print.
  const inward = (dots) => Math.max(0, Math.ceil(dots - 1e-9));
  const x = inward(across(m.left));
  const y = inward(down(m.top));
  const right = inward(across(m.right));
  const bottom = inward(down(m.bottom));
  return { media: size.media, resolution: { x: resolution.x, y: resolution.y }, width, height,
    area: { x, y, width: Math.max(0, width - x - right), height: Math.max(0, height - y - bottom) } };
}

export async function localNetworkPermission(
    permissions = globalThis.navigator?.permissions) {
  return (await localNetworkStatus(permissions))?.state ?? 'unsupported';
}

// A page served from this computer is in the agent's own address space, and the browser
// never asks for it, whatever the permission's state says.
function servedFromThisComputer() {
  const host = globalThis.location?.hostname;
  if (!host) return false;
  return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' ||
    /^127\.\d+\.\d+\.\d+$/.test(host);
}

// Whether the browser holds this page's WebSockets to this computer for the permission.
// The permission's state does not tell: Firefox reads 'prompt' by default but gates
// WebSockets only with its network.lna.websocket.enabled switch (off by default), while
// Chromium gates them always. What the page's connections did decides once they showed
// it: one held until the person answered, or one that opened unasked. Clients keep it in
// their storage too, so that a later visit knows what an earlier one saw.
let gatingSeen = null;
const GATING_KEY = 'quillmar-agent.websockets-gated';

// When a connection of this page last failed: Firefox holds the next ones back for a while
// (up to a minute, longer after each failure) before it even tries.
let refusedAt = -Infinity;
const FAIL_DELAY_MS = 60000;

function isFirefox() {
  return /\bFirefox\//.test(globalThis.navigator?.userAgent ?? '');
}

function gatesWebSockets() {
  return gatingSeen ?? !isFirefox();
}

// Whether connecting makes the browser ask the person first: the permission has not been
// answered yet ('prompt'), the page is not served from this computer, and the browser
// gates WebSockets.
export async function localNetworkPromptNeeded(
    permissions = globalThis.navigator?.permissions) {
  return !servedFromThisComputer() && gatesWebSockets() &&
    await localNetworkPermission(permissions) === 'prompt';
}

// ---------------------------------------------------------------------------------------
// The agent's proof: HMAC-SHA256 under the agent's proof key (given once, with the first
// session) of this prefix and a fresh nonce of the page's. The key never leaves the page
// again; a program that holds the agent's port in its place cannot answer.

const PROOF_PREFIX = 'quillmar-agent proof\n';

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function freshNonce() {
  const bytes = new Uint8Array(32);
  globalThis.crypto.getRandomValues(bytes);
  return hex(bytes);
}

async function proofOf(keyHex, nonce) {
  const raw = new Uint8Array(keyHex.match(/../g).map((h) => parseInt(h, 16)));
  const key = await globalThis.crypto.subtle.importKey('raw', raw,
    { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const mac = await globalThis.crypto.subtle.sign('HMAC', key,
    new TextEncoder().encode(PROOF_PREFIX + nonce));
  return hex(new Uint8Array(mac));
}

const HEX64 = /^[0-9a-f]{64}$/;

// ---------------------------------------------------------------------------------------
// Token storage.

class MemoryStorage {
  #items = new Map();
  getItem(key) { return this.#items.has(key) ? this.#items.get(key) : null; }
  setItem(key, value) { this.#items.set(key, String(value)); }
  removeItem(key) { this.#items.delete(key); }
}

// ---------------------------------------------------------------------------------------
// The client.

const OPEN = 1; // WebSocket.OPEN

// How long a connection must stay pending to count as held by the browser (at most half
// of connectTimeout): a refused one fails within milliseconds.
const HOLD_MS = 500;

function makeJobId() {
  if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID();
  return `job-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

// The format of a typed Blob or a data URL, if it is one the agent prints.
function formatOf(data) {
  let type = '';
  if (typeof Blob !== 'undefined' && data instanceof Blob) type = data.type;
  else if (typeof data === 'string' && data.startsWith('data:')) type = data.slice(5).split(/[;,]/)[0];
  if (type === 'application/pdf') return 'pdf';
  if (type === 'image/png') return 'png';
  return undefined;
}

// Events: 'statechange' when `state` changes; 'tokenchange' when the session token is
// stored or dropped. The agent's own events go to on('printer'|'job', fn).
export class QuillmarAgent extends EventTarget {
  #url;
  #WebSocket;
  #storage;
  #storageKey;
  #permissions;
  #backoff;
  #connectTimeout;

  #state = 'idle';
  #lastError = null;
  #localNetwork = null; // promise of the permission's live PermissionStatus (or null)
  #wanted = false;     // the page wants a connection: reconnect after losing it
  #socket = null;      // the socket that is open or opening
  #attempt = null;     // the open in progress: { promise, resolve, reject, timer, hold,
                       // asking, unanswered, held } (asking: the browser holds the
                       // connection while it asks for the permission; held: that socket)
  #timer = null;       // pending reconnect
  #failures = 0;       // failed opens since the last successful one
  #pending = [];       // sent requests awaiting their reply, oldest first
  #calls = [];         // every request not settled yet, in call order
  #sendChain = Promise.resolve();
  #pairing = null;     // settles when the latest pair() has its answer
  #generation = 0;     // counts close() calls: requests made before one are not sent
  #closedError = null;
  #listeners = { printer: new Set(), job: new Set() };
  #events = null;      // for the current socket: promise of whether the agent sends events
  #eventsSocket = null; // the socket #events was asked on
  #waiters = new Set(); // of waitForJob: called with each job event and on resubscribing

  // options:
  //   url            where the agent listens (default ws://127.0.0.1:47777)
  //   WebSocket      WebSocket constructor (default globalThis.WebSocket)
  //   storage        where the session token is kept: any object with getItem, setItem
  //                  and removeItem, such as localStorage (default: memory of this object)
  //   storageKey     key of the token in storage
  //   reconnect      false, or { initialDelay, maxDelay, factor } in ms (500, 15000, 2)
  //   connectTimeout ms before an opening connection counts as unreachable (10000)
  //   permissions    Permissions API object (default navigator.permissions)
  constructor(options = {}) {
    super();
    this.#url = options.url ?? DEFAULT_URL;
    this.#WebSocket = options.WebSocket ?? globalThis.WebSocket;
    if (typeof this.#WebSocket !== 'function') {
      throw new TypeError('no WebSocket implementation: pass one as options.WebSocket');
    }
    this.#storage = options.storage ?? new MemoryStorage();
    this.#storageKey = options.storageKey ?? DEFAULT_STORAGE_KEY;
    this.#permissions = 'permissions' in options
      ? options.permissions : globalThis.navigator?.permissions;
    this.#backoff = options.reconnect === false ? null : {
      initialDelay: 500, maxDelay: 15000, factor: 2, ...(options.reconnect ?? {}),
    };
    this.#connectTimeout = options.connectTimeout ?? 10000;
    // A token kept without the agent's proof key (by an older client) is not sent: nothing
    // could tell its agent from another program.
    if (this.token !== null && this.#proofKey === null) this.#storage.removeItem(this.#storageKey);
    const seen = this.#storage.getItem(GATING_KEY);
    if (gatingSeen === null && (seen === 'true' || seen === 'false')) gatingSeen = seen === 'true';
  }

  get url() { return this.#url; }

  // 'idle' (not connected, not trying), 'connecting', 'asking-permission' (the browser
  // asks the person whether this page may reach this computer; the connection waits for
  // the answer), 'open', or 'waiting' (lost or not reached; the next attempt follows after
  // a back-off delay).
  get state() { return this.#state; }

  // Why the last connection attempt failed (AgentUnreachableError or
  // LocalNetworkDeniedError), or null once a connection opened.
  get lastError() { return this.#lastError; }

  // The stored session token, or null.
  get token() { return this.#storage.getItem(this.#storageKey) ?? null; }

  // Forgets the token and the agent's proof key: the next pairing binds the page to the
  // program that answers it.
  forgetToken() {
    this.#storage.removeItem(this.#proofKeyName);
    this.#setToken(null);
  }

  get #proofKeyName() { return `${this.#storageKey}.proof-key`; }

  get #proofKey() {
    const key = this.#storage.getItem(this.#proofKeyName);
    return typeof key === 'string' && HEX64.test(key) ? key : null;
  }

  // Opens the connection and keeps it: when it is lost, the client reconnects with
  // back-off until close(). Rejects with AgentUnreachableError or LocalNetworkDeniedError
  // when this attempt fails (and keeps trying in the background). While the browser asks
  // for the local-network permission it waits for the answer; called again after the
  // question was closed unanswered, it makes the browser ask again.
  async connect() {
    this.#wanted = true;
    const attempt = this.#attempt;
    if (attempt?.unanswered) {
      // The browser asks again at once: the new connection is held from the start.
      attempt.unanswered = false;
      this.#openSocket(attempt);
      if (this.#socket) this.#onHeld(attempt, this.#socket, true);
    }
    await this.#ensureOpen();
  }

  // Closes the connection and stops reconnecting. Requests still waiting for their reply
  // reject with ConnectionLostError.
  close() {
    this.#wanted = false;
    this.#generation += 1;
    clearTimeout(this.#timer);
    this.#timer = null;
    const closed = new ConnectionLostError('the page closed the connection to the Quillmar Agent');
    this.#closedError = closed;
    this.#drop(closed);
    const attempt = this.#attempt;
    this.#attempt = null;
    if (attempt) {
      clearTimeout(attempt.timer);
      clearTimeout(attempt.hold);
      attempt.reject(closed);
    }
    this.#setState('idle');
  }

  // Pairs with the code the agent shows and keeps the session token it returns.
  // Rejects with InvalidCodeError, PairingLockedError or TooManyAttemptsError.
  pair(code) {
    if (typeof code !== 'string') {
      return Promise.reject(new TypeError('the pairing code must be a string'));
    }
    // Spaces around a typed code would count as a wrong attempt.
    const message = { type: 'Pair', code: code.trim() };
    const result = this.#request(() => message, (reply) => {
      if (reply.type === 'Paired' && typeof reply.session_token === 'string') {
        return this.#askProofKey(reply.session_token);
      }
      if (reply.type === 'Error') {
        switch (reply.message) {
          case AGENT_TEXTS.invalidCode: throw new InvalidCodeError(reply.message);
          case AGENT_TEXTS.locked: throw new PairingLockedError(reply.message);
          case AGENT_TEXTS.throttled: throw new TooManyAttemptsError(reply.message);
        }
      }
      throw unexpected(reply);
    });
    // Later requests carry the token this pairing brings.
    this.#pairing = result.then(() => {}, () => {});
    return result;
  }

  // { paired, version }: paired tells whether the agent knows this page's token.
  status() {
    return this.#request((token) => withToken({ type: 'Status' }, token), (reply, token) => {
      if (reply.type === 'StatusReport') {
        if (!reply.paired && token) this.#dropToken(token);
        return { paired: reply.paired === true, version: String(reply.version) };
      }
      throw unexpected(reply);
    });
  }

  // The names of the printers the agent's computer knows, in its order.
  listPrinters() {
    return this.#request((token) => withToken({ type: 'ListPrinters' }, token),
      (reply, token) => {
        if (reply.type === 'Printers' && Array.isArray(reply.names)) return reply.names;
        throw this.#refusal(reply, token);
      });
  }

  // Prints a document and resolves with its job id once the print service has it.
  //   printer  a name from listPrinters(); absent or null for the default printer
  //   format   'pdf' or 'png'; may be left out for a Blob of that type
  //   data     Blob, ArrayBuffer, Uint8Array (any ArrayBufferView) or base64 text
  //   jobId    echoed back; a random one when absent
  //   copies   an integer from 1 to 999; absent for the queue's default
  //   media    a PWG media name or CUPS media keyword ('na_index-4x6_4x6in', '4x6');
  //            absent for the queue's default
  //   once     true: jobId is the job's key; the agent prints it at most once in 24 hours
  //            and answers a repeat as it answered the first. The client then sends it
  //            once more on a new connection when the connection ends before the reply.
  //   scaling  'auto', 'fit', 'fill' or 'none' (print at 100%); absent for the queue's default
  //   orientation  'portrait', 'landscape', 'reverse-landscape' or 'reverse-portrait'
  //   render   'device': the agent renders a PDF itself at the printer's resolution and
  //            media size, 1 bit a dot, bars and text snapped to whole dots (for barcodes);
  //            'auto' (the default) leaves it to the print service
  // Rejects with NotPairedError, or PrintFailedError with the agent's text (also for a bad
  // copies, media, scaling, orientation or render value, and for a PDF render 'device'
  // cannot render). An agent that predates these options ignores them.
  print({ printer = null, format, data, jobId, copies, media, once, scaling, orientation,
    render } = {}) {
    format ??= formatOf(data);
    if (typeof format !== 'string') {
      return Promise.reject(new TypeError("format is required: 'pdf' or 'png'"));
    }
    if (printer !== null && typeof printer !== 'string') {
      return Promise.reject(new TypeError('printer must be a string, or null for the default'));
    }
    if (data === undefined || data === null) {
      return Promise.reject(new TypeError('data is required'));
    }
    const id = jobId === undefined ? makeJobId() : String(jobId);
    return this.#print(once === true, async (token) => withToken({
      type: 'Print', job_id: id, printer, format, data_base64: await toBase64(data),
      ...(copies === undefined ? {} : { copies }),
      ...(media === undefined ? {} : { media }),
      ...(once === true ? { once } : {}),
      ...(scaling === undefined ? {} : { scaling }),
      ...(orientation === undefined ? {} : { orientation }),
      ...(render === undefined ? {} : { render }),
    }, token), (reply, token) => {
      if (reply.type === 'Printed' && reply.job_id === id) return id;
      if (reply.type === 'Error' && reply.message !== AGENT_TEXTS.notPaired) {
        throw new PrintFailedError(String(reply.message), id);
      }
      throw this.#refusal(reply, token);
    });
  }

  // Each printer of listPrinters(), in its order, with what the print service says of it:
  // { name, queue, isDefault, state ('idle', 'printing' or 'stopped'), accepting,
  //   reasons (e.g. 'media-empty-error', 'offline-report'), model, media (the default, a
  //   PWG name, or ''), mediaSupported }, and where the printer tells them:
  //   resolution (the default, { x, y } in dpi), resolutionSupported ([{ x, y }]) and
  //   mediaSizes ([{ media, width, height, margins: { top, right, bottom, left } }], in
  //   hundredths of a millimetre, margins only where the printer gives them).
  // Rejects with NotPairedError, or UnsupportedError from an agent that predates it.
  printerDetails() {
    const type = 'ListPrinterDetails';
    return this.#request((token) => withToken({ type }, token), (reply, token) => {
      if (reply.type === 'PrinterDetails' && Array.isArray(reply.printers)) {
        return reply.printers.map(printerOf);
      }
      throw this.#refusal(reply, token, type);
    });
  }

  // Sends a document in the printer's own language (ZPL, EPL, ESC/POS...) unchanged, and
  // resolves with its job id once the print service has it.
  //   printer  a name from listPrinters(); absent or null for the default printer
  //   data     Blob, ArrayBuffer, Uint8Array (any ArrayBufferView) or base64 text; for a
  //            label in text form: new TextEncoder().encode('^XA...^XZ')
  //   jobId    echoed back; a random one when absent
  //   once     as print()'s
  // Rejects with NotPairedError, PrintFailedError, or UnsupportedError.
  printRaw({ printer = null, data, jobId, once } = {}) {
    if (printer !== null && typeof printer !== 'string') {
      return Promise.reject(new TypeError('printer must be a string, or null for the default'));
    }
    if (data === undefined || data === null) {
      return Promise.reject(new TypeError('data is required'));
    }
    const id = jobId === undefined ? makeJobId() : String(jobId);
    const type = 'PrintRaw';
    return this.#print(once === true, async (token) => withToken({
      type, job_id: id, printer, data_base64: await toBase64(data),
      ...(once === true ? { once } : {}),
    }, token), (reply, token) => {
      if (reply.type === 'Printed' && reply.job_id === id) return id;
      if (reply.type === 'Error' && reply.message !== AGENT_TEXTS.notPaired &&
          !unknownRequest(reply, type)) {
        throw new PrintFailedError(String(reply.message), id);
      }
      throw this.#refusal(reply, token, type);
    });
  }

  // Where a job printed by print() or printRaw() stands: { jobId, state, reasons }, state
  // one of 'pending', 'held', 'processing', 'stopped', 'canceled', 'aborted', 'completed',
  // or 'unknown' for a job the agent did not print in the last 24 hours (it remembers its
  // last 1,000, across restarts). Rejects with NotPairedError, or UnsupportedError.
  jobStatus(jobId) {
    const id = String(jobId);
    const type = 'JobStatus';
    return this.#request((token) => withToken({ type, job_id: id }, token), (reply, token) => {
      if (reply.type === 'JobState' && reply.job_id === id) return jobOf(reply);
      throw this.#refusal(reply, token, type);
    });
  }

  // Waits until the job ends: resolves with its last jobStatus() once 'completed'; rejects
  // with JobFailedError once it will not print ('canceled', 'aborted', 'stopped', its
  // printer stopped, 'unknown'), or with JobTimeoutError after `timeout` ms (60000). It
  // follows the agent's events where the agent sends them (a stopped printer rejects at
  // once, with the printer's message), and otherwise asks every `interval` ms (1000).
  // Errors of jobStatus() reject it too.
  async waitForJob(jobId, { timeout = 60000, interval = 1000 } = {}) {
    const id = String(jobId);
    const deadline = Date.now() + timeout;
    if (await this.#eventsReady()) return this.#followJob(id, timeout, deadline);
    let last = null;
    for (;;) {
      last = await this.jobStatus(id);
      if (jobEnded(last)) return settledJob(last);
      const left = deadline - Date.now();
      if (left <= 0) throw new JobTimeoutError(id, timeout, last);
      await new Promise((resolve) => setTimeout(resolve, Math.min(interval, left)));
    }
  }

  // Calls fn with each change the agent tells of, from now on:
  //   'printer'  a printer was added, removed (removed: true), stopped or resumed, or its
  //              reasons or message changed: fn gets its printerDetails() entry
  //   'job'      a job this agent printed changed: fn gets its jobStatus()
  // The first listener subscribes once connected (it opens no connection itself), and the
  // client again after each reconnect, when the printers as they are then come to the
  // 'printer' listeners, since changes may have gone by. Returns a function that removes fn.
  // An agent that predates events calls nothing.
  on(kind, fn) {
    if (!(kind in this.#listeners)) {
      throw new TypeError("on() takes 'printer' or 'job'");
    }
    if (typeof fn !== 'function') throw new TypeError('the listener must be a function');
    this.#listeners[kind].add(fn);
    this.#eventsReady({ open: false }).catch(() => {});
    return () => this.off(kind, fn);
  }

  off(kind, fn) {
    this.#listeners[kind]?.delete(fn);
  }

  // --- events ---------------------------------------------------------------------------

  #wantsEvents() {
    return this.#listeners.printer.size > 0 || this.#listeners.job.size > 0 ||
      this.#waiters.size > 0;
  }

  // Whether the agent sends events on the current connection: subscribes once per socket.
  // False for an agent that predates them, and while not paired.
  // Without open, a connection not open yet is not opened for it: listeners subscribe once
  // the page connects (the page may have to explain the browser's question first).
  async #eventsReady({ open = true } = {}) {
    if (!open && this.#socket?.readyState !== OPEN) return false;
    const socket = await this.#ensureOpen().catch(() => null);
    if (socket && this.#eventsSocket === socket && this.#events) return this.#events;
    this.#eventsSocket = socket;
    // An older agent's answer holds for the connection; a refusal (not paired yet) is asked
    // again next time.
    let again = true;
    this.#events = this.#request((token) => withToken({ type: 'Subscribe' }, token),
      (reply) => {
        again = reply.type !== 'Subscribed' && !unknownRequest(reply, 'Subscribe');
        return reply.type === 'Subscribed';
      }).catch(() => false);
    const events = this.#events;
    events.then((ok) => { if (!ok && again && this.#events === events) this.#events = null; });
    return events;
  }

  // After a reconnect: subscribe again, and tell what changed meanwhile.
  #resubscribe() {
    if (!this.#wantsEvents()) return;
    this.#eventsReady().then(async (ok) => {
      if (!ok) return;
      for (const waiter of this.#waiters) waiter(null);
      if (this.#listeners.printer.size === 0) return;
      const printers = await this.printerDetails().catch(() => []);
      for (const p of printers) this.#emit('printer', { ...p, removed: false });
    }).catch(() => {});
  }

  #emit(kind, detail) {
    for (const fn of [...this.#listeners[kind]]) {
      try {
        fn(detail);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }

  // An event from the agent; false for any other message.
  #onEvent(message) {
    if (message.type === 'PrinterChanged') {
      this.#emit('printer', { ...printerOf(message), removed: message.removed === true });
      return true;
    }
    if (message.type === 'JobChanged') {
      const job = jobOf(message);
      for (const waiter of this.#waiters) waiter(job);
      this.#emit('job', job);
      return true;
    }
    return false;
  }

  // waitForJob by events: the job's state now, then each change, until it ends.
  #followJob(id, timeout, deadline) {
    return new Promise((resolve, reject) => {
      let last = null;
      let timer = null;
      const finish = (settle) => {
        this.#waiters.delete(waiter);
        clearTimeout(timer);
        settle();
      };
      const look = (job) => {
        last = job;
        if (!jobEnded(job)) return;
        try {
          const done = settledJob(job);
          finish(() => resolve(done));
        } catch (error) {
          finish(() => reject(error));
        }
      };
      // Asked now, and after a reconnect: changes may have gone by unseen. Events that come
      // before the answer may be older than it, and are left to it.
      let answered = false;
      const ask = () => this.jobStatus(id).then((job) => {
        answered = true;
        if (this.#waiters.has(waiter)) look(job);
      }, (error) => finish(() => reject(error)));
      const waiter = (job) => {
        if (job === null) {
          answered = false;
          ask();
        } else if (answered && job.jobId === id) {
          look(job);
        }
      };
      this.#waiters.add(waiter);
      timer = setTimeout(() => finish(() => reject(new JobTimeoutError(id, timeout, last))),
        Math.max(0, deadline - Date.now()));
      ask();
    });
  }

  // --- requests --------------------------------------------------------------------------

  // A print request. Without once, never sent twice: a lost connection rejects it with
  // ConnectionLostError, since the agent may have printed it. With once, the agent knows
  // the job by its id, so a request whose connection ended before its reply is sent once
  // more on a new connection, and the second outcome is the one. Either way it keeps its
  // place among the calls around it.
  #print(once, build, handle) {
    return this.#request(build, handle, once);
  }

  // build(token) gives the message (or a promise of it); handle(reply, token) turns the
  // reply into the result or throws. Messages go out in call order and replies come back
  // in that order; a request that fails before it is sent still settles in its turn, since
  // every outcome waits in #calls until the calls before it have settled. resend: whether a
  // request whose connection ends before its reply is sent once more.
  #request(build, handle, resend = false) {
    this.#wanted = true;
    const call = { outcome: null };
    const result = new Promise((resolve, reject) => {
      call.resolve = resolve;
      call.reject = reject;
    });
    this.#calls.push(call);
    this.#send(call, build, handle, resend);
    return result;
  }

  // Queues call's message behind those before it; its outcome goes to call.
  #send(call, build, handle, resend) {
    const generation = this.#generation;
    const pairing = this.#pairing;
    this.#sendChain = this.#sendChain.then(async () => {
      await pairing;
      const token = this.token;
      let text;
      let socket;
      try {
        text = JSON.stringify(await build(token));
        if (generation !== this.#generation) throw this.#closedError;
        socket = await this.#ensureOpen();
        if (generation !== this.#generation) throw this.#closedError;
      } catch (error) {
        this.#settle(call, { error });
        return;
      }
      this.#pending.push({ call, handle, token, generation, resend: resend ? build : null });
      socket.send(text);
    });
  }

  // Records a call's outcome, then settles every call at the head that has one.
  #settle(call, outcome) {
    if (call.side) {
      if ('error' in outcome) call.reject(outcome.error);
      else call.resolve(outcome.value);
      return;
    }
    call.outcome = outcome;
    while (this.#calls.length > 0 && this.#calls[0].outcome) {
      const { outcome: done, resolve, reject } = this.#calls.shift();
      if ('error' in done) reject(done.error);
      else resolve(done.value);
    }
  }

  // The token is kept with the agent's proof key, which the connection that paired is asked
  // for at once, before any later request goes out: later connections must prove they hold
  // it. An agent that gives none is not trusted with the token.
  #askProofKey(token) {
    return new Promise((resolve, reject) => {
      const socket = this.#socket;
      if (socket?.readyState !== OPEN) {
        reject(new ConnectionLostError());
        return;
      }
      const handle = (reply) => {
        if (reply.type === 'ProofKey' && typeof reply.key === 'string' && HEX64.test(reply.key)) {
          this.#storage.setItem(this.#proofKeyName, reply.key);
          this.#setToken(token);
          return token;
        }
        throw new PortHeldError(this.#url, 'it gave no proof key with the session');
      };
      // Settled as soon as its reply comes: it is the pairing's own second step.
      const call = { side: true, outcome: null, resolve, reject };
      this.#pending.push({ call, handle, token, generation: this.#generation, resend: null });
      socket.send(JSON.stringify({ type: 'GetProofKey', session_token: token }));
    });
  }

  // type: the request's type, for a request an older agent may not know.
  #refusal(reply, token, type) {
    if (reply.type === 'Error' && reply.message === AGENT_TEXTS.notPaired) {
      if (token) this.#dropToken(token);
      return new NotPairedError(reply.message);
    }
    if (type && unknownRequest(reply, type)) return new UnsupportedError(type, reply.message);
    return unexpected(reply);
  }

  #onMessage(event) {
    let reply = null;
    try {
      reply = JSON.parse(event.data);
    } catch {
      // reported below
    }
    // Events come only after a Subscribe, between replies.
    if (reply !== null && typeof reply === 'object' && this.#onEvent(reply)) return;
    const sent = this.#pending.shift();
    if (!sent) return; // the agent sends nothing else unasked
    if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) {
      this.#settle(sent.call,
        { error: new ProtocolError('the Quillmar Agent sent a reply that is not a JSON object') });
      return;
    }
    try {
      this.#settle(sent.call, { value: sent.handle(reply, sent.token) });
    } catch (error) {
      this.#settle(sent.call, { error });
    }
  }

  // Fails every request sent on the current socket, but sends again, once, those that may
  // be when the connection was lost without the page closing it.
  #failAll(error) {
    const pending = this.#pending;
    this.#pending = [];
    for (const sent of pending) {
      const again = sent.resend && error instanceof ConnectionLostError &&
        sent.generation === this.#generation;
      if (again) this.#send(sent.call, sent.resend, sent.handle, false);
      else this.#settle(sent.call, { error });
    }
  }

  // --- token ----------------------------------------------------------------------------

  #setToken(token) {
    if (token === null) this.#storage.removeItem(this.#storageKey);
    else this.#storage.setItem(this.#storageKey, token);
    this.dispatchEvent(new Event('tokenchange'));
    // Listeners added before pairing get their events once paired.
    if (token !== null && this.#wantsEvents()) this.#eventsReady({ open: false }).catch(() => {});
  }

  // The agent no longer knows `token` (it restarted); drop it unless it was replaced.
  #dropToken(token) {
    if (this.token === token) this.#setToken(null);
  }

  // --- connection -----------------------------------------------------------------------
  //
  // At most one socket is current: this.#socket, open or opening. Requests in #pending
  // belong to it; when it goes, they are rejected.

  #setState(state) {
    if (this.#state === state) return;
    this.#state = state;
    this.dispatchEvent(new Event('statechange'));
  }

  #ensureOpen() {
    if (this.#attempt) return this.#attempt.promise;
    if (this.#socket?.readyState === OPEN) return Promise.resolve(this.#socket);
    // A socket that is closing: its requests will get no reply.
    this.#drop(new ConnectionLostError());
    clearTimeout(this.#timer);
    this.#timer = null;
    return this.#open();
  }

  // The permission's live status, asked once; its changes may end a wait.
  #permissionStatus() {
    this.#localNetwork ??= localNetworkStatus(this.#permissions).then((status) => {
      status?.addEventListener?.('change', () => this.#onPermissionChange(status.state));
      return status;
    }, () => null);
    return this.#localNetwork;
  }

  // One attempt to open a connection; this.#attempt while it runs.
  #open() {
    const attempt = {};
    attempt.promise = new Promise((resolve, reject) => {
      attempt.reject = reject;
      attempt.resolve = resolve;
    });
    // A failed background attempt must not surface as an unhandled rejection.
    attempt.promise.catch(() => {});
    this.#attempt = attempt;
    this.#setState('connecting');
    this.#permissionStatus().then((status) => {
      if (this.#attempt !== attempt) return; // close() ended it meanwhile
      attempt.status = status;
      this.#openSocket(attempt);
    });
    return attempt.promise;
  }

  #openSocket(attempt) {
    let socket;
    try {
      socket = new this.#WebSocket(this.#url);
    } catch (error) {
      // For example a URL that the browser refuses outright.
      this.#openFailed(attempt, error);
      return;
    }
    this.#socket = socket;
    attempt.asking = false;
    attempt.held = null;
    this.#startTimeout(attempt);
    // A connection the browser holds while it asks is still pending after HOLD_MS; one it
    // refuses, for the permission or because nothing listens, fails at once.
    clearTimeout(attempt.hold);
    attempt.hold = setTimeout(() => this.#onHeld(attempt, socket),
      Math.min(HOLD_MS, this.#connectTimeout / 2));
    socket.onopen = () => {
      clearTimeout(attempt.hold);
      const key = this.#proofKey;
      if (key === null) {
        this.#opened(attempt, socket);
        return;
      }
      // Before anything else, and within connectTimeout: the agent proves it holds the key.
      const nonce = freshNonce();
      socket.onmessage = async (event) => {
        socket.onmessage = null;
        let proven = false;
        try {
          const reply = JSON.parse(event.data);
          proven = reply?.type === 'Proof' && reply.proof === await proofOf(key, nonce);
        } catch {
          // not proven
        }
        if (this.#attempt !== attempt || this.#socket !== socket) return;
        if (proven) this.#opened(attempt, socket);
        else this.#notProven(attempt);
      };
      socket.send(JSON.stringify({ type: 'Prove', nonce }));
    };
    // A failed opening fires error, then close (some implementations only one of them).
    socket.onclose = socket.onerror = () => {
      clearTimeout(attempt.timer);
      clearTimeout(attempt.hold);
      const held = attempt.held === socket;
      attempt.held = null;
      this.#drop(null);
      this.#openFailed(attempt, null, held);
    };
  }

  // The socket is open (and proven where the page holds a proof key).
  #opened(attempt, socket) {
    clearTimeout(attempt.timer);
    clearTimeout(attempt.hold);
    // Opened unasked on a page the browser would have asked for: it does not gate.
    if (!attempt.asked && attempt.status && attempt.status.state !== 'granted' &&
        !servedFromThisComputer()) {
      this.#sawGating(false);
    }
    this.#attempt = null;
    this.#failures = 0;
    this.#lastError = null;
    socket.onmessage = (event) => this.#onMessage(event);
    socket.onclose = () => this.#onClosed();
    socket.onerror = () => {}; // close follows
    this.#setState('open');
    attempt.resolve(socket);
    this.#resubscribe();
  }

  // What answered did not prove it holds the proof key: it is sent nothing more, and the
  // requests waiting for a connection fail with PortHeldError. The real agent may come
  // back: the client tries again after its back-off.
  #notProven(attempt) {
    clearTimeout(attempt.timer);
    this.#drop(null);
    const error = new PortHeldError(this.#url);
    this.#attempt = null;
    this.#lastError = error;
    this.#failures += 1;
    attempt.reject(error);
    this.#scheduleReconnect();
  }

  // The connection is still pending. With the permission unanswered on a page of the web,
  // the browser holds it while it asks the person, for as long as they take: that wait is
  // theirs, not the agent's, so connectTimeout starts again after the answer. Firefox also
  // holds a connection back after failed ones (up to a minute) and asks nothing then.
  #onHeld(attempt, socket, askedAgain = false) {
    if (this.#attempt !== attempt || this.#socket !== socket) return;
    if (attempt.status?.state !== 'prompt' || servedFromThisComputer()) return;
    if (!askedAgain && (gatingSeen === false ||
        (!gatesWebSockets() && Date.now() - refusedAt < FAIL_DELAY_MS))) return;
    clearTimeout(attempt.timer);
    clearTimeout(attempt.hold);
    attempt.asking = true;
    attempt.asked = true;
    attempt.held = socket;
    this.#setState('asking-permission');
  }

  #startTimeout(attempt) {
    clearTimeout(attempt.timer);
    attempt.timer = setTimeout(() => {
      clearTimeout(attempt.hold);
      this.#drop(null);
      this.#openFailed(attempt, null);
    }, this.#connectTimeout);
  }

  async #openFailed(attempt, cause, held = false) {
    const state = (await this.#permissionStatus())?.state;
    if (this.#attempt !== attempt) return; // close() ended it meanwhile
    if (held && state === 'granted') {
      // Chromium opens the connection before it asks and sends the upgrade request on it
      // only after Allow; the agent ends a connection whose request is not complete in
      // 10 s, and Chromium finds that out only after the answer. A new connection, at once
      // and with a connectTimeout of its own: the person has already allowed it.
      attempt.unanswered = false;
      this.#setState('connecting');
      this.#openSocket(attempt);
      return;
    }
    if (held && !cause && state === 'prompt' && gatesWebSockets()) {
      // The question was closed unanswered: Chromium fails the held connection and keeps
      // the permission unanswered. Wait for the answer rather than ask again by ourselves:
      // the browser turns a few questions closed unanswered into a block.
      attempt.asking = true;
      attempt.unanswered = true;
      return;
    }
    // Denied is the browser's refusal only where it gates WebSockets (or it held this one
    // until the person chose Block); elsewhere a refused connection is the agent's.
    const extra = cause ? { cause } : undefined;
    const error = state === 'denied' && (held || gatesWebSockets())
      ? new LocalNetworkDeniedError(this.#url, extra)
      : new AgentUnreachableError(this.#url, globalThis.location?.origin, extra);
    this.#attempt = null;
    this.#lastError = error;
    this.#failures += 1;
    refusedAt = Date.now();
    attempt.reject(error);
    this.#scheduleReconnect();
  }

  // The person answered the browser's question, or changed the site settings.
  #onPermissionChange(state) {
    const attempt = this.#attempt;
    if (attempt?.asking && state !== 'prompt') {
      // The browser held the connection for this answer: it gates WebSockets.
      this.#sawGating(true);
      attempt.asking = false;
      attempt.unanswered = false;
      if (state === 'granted') {
        this.#setState('connecting');
        // The held connection goes on; one that failed meanwhile is opened anew.
        if (this.#socket) this.#startTimeout(attempt);
        else this.#openSocket(attempt);
      } else {
        // Blocked: the refusal is the browser's, whatever the connection does next.
        clearTimeout(attempt.timer);
        clearTimeout(attempt.hold);
        this.#drop(null);
        this.#openFailed(attempt, null, true);
      }
      return;
    }
    // Allowed while waiting for the next attempt: no need to wait for the back-off.
    if (state === 'granted' && this.#state === 'waiting' && this.#wanted) {
      clearTimeout(this.#timer);
      this.#timer = null;
      this.#ensureOpen().catch(() => {});
    }
  }

  #sawGating(gates) {
    gatingSeen = gates;
    this.#storage.setItem(GATING_KEY, String(gates));
  }

  // The open socket closed: the agent stopped, or the connection broke.
  #onClosed() {
    this.#drop(new ConnectionLostError());
    this.#scheduleReconnect();
  }

  // Forgets the current socket, closing it if needed; its requests reject with `error`.
  #drop(error) {
    const socket = this.#socket;
    this.#socket = null;
    if (socket) {
      socket.onopen = socket.onclose = socket.onmessage = null;
      socket.onerror = () => {};
      if (socket.readyState <= OPEN) socket.close();
    }
    if (error) this.#failAll(error);
  }

  #scheduleReconnect() {
    if (!this.#wanted || !this.#backoff) {
      this.#setState('idle');
      return;
    }
    const { initialDelay, maxDelay, factor } = this.#backoff;
    const delay = Math.min(maxDelay, initialDelay * factor ** Math.max(0, this.#failures - 1));
    this.#setState('waiting');
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      if (this.#wanted) this.#ensureOpen().catch(() => {});
    }, delay);
  }
}

const JOB_FAILED = new Set(['canceled', 'aborted', 'stopped', 'unknown']);

// A PrinterDetails entry (or a PrinterChanged event) as printerDetails() gives it.
function printerOf(p) {
  return {
    name: p.name,
    queue: p.queue,
    isDefault: p.is_default === true,
    state: p.state,
    accepting: p.accepting === true,
    reasons: p.reasons ?? [],
    model: p.model ?? '',
    media: p.media ?? '',
    mediaSupported: p.media_supported ?? [],
    message: p.message ?? '',
    ...(p.resolution ? { resolution: p.resolution } : {}),
    ...(p.resolution_supported ? { resolutionSupported: p.resolution_supported } : {}),
    ...(p.media_sizes ? { mediaSizes: p.media_sizes } : {}),
    ...(p.network === true ? { network: true } : {}),
  };
}

// A JobState reply (or a JobChanged event) as jobStatus() gives it; the printer's side
// only from an agent that tells it.
function jobOf(m) {
  return {
    jobId: m.job_id,
    state: m.state,
    reasons: m.reasons ?? [],
    ...(typeof m.printer_state === 'string' ? {
      printerState: m.printer_state,
      printerReasons: m.printer_reasons ?? [],
      printerMessage: m.printer_message ?? '',
    } : {}),
  };
}

// Whether a job has ended for waitForJob: completed, or it will not print.
function jobEnded(job) {
  return job.state === 'completed' || JOB_FAILED.has(job.state) ||
    job.reasons.includes('printer-stopped') || job.printerState === 'stopped';
}

// The job that ended, or its JobFailedError.
function settledJob(job) {
  if (job.state === 'completed') return job;
  if (JOB_FAILED.has(job.state)) {
    throw new JobFailedError(job.jobId, job.state, job.reasons, job.printerMessage ?? '');
  }
  const reasons = job.reasons.includes('printer-stopped')
    ? job.reasons : [...job.reasons, 'printer-stopped'];
  throw new JobFailedError(job.jobId, job.state, reasons, job.printerMessage ?? '');
}

// An older agent's answer to a request type it does not know: "malformed request: unknown
// variant `Type`, expected one of ...".
function unknownRequest(reply, type) {
  return reply.type === 'Error' && typeof reply.message === 'string' &&
    reply.message.startsWith(`malformed request: unknown variant \`${type}\``);
}

function withToken(message, token) {
  if (token) message.session_token = token;
  return message;
}

function unexpected(reply) {
  if (reply.type === 'Error') {
    return new ProtocolError(`the Quillmar Agent refused the request: ${reply.message}`,
      String(reply.message));
  }
  return new ProtocolError(`unexpected reply from the Quillmar Agent: ${JSON.stringify(reply)}`);
}

// A client that is already connected. Rejects like QuillmarAgent.connect().
export async function connect(options) {
  const agent = new QuillmarAgent(options);
  await agent.connect();
  return agent;
}
