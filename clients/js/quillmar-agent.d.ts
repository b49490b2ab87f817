// Type declarations for quillmar-agent.js.

export declare const DEFAULT_URL: 'ws://127.0.0.1:47777';
export declare const DEFAULT_STORAGE_KEY: 'quillmar-agent.session-token';

/** The agent's own refusal texts. */
export declare const AGENT_TEXTS: Readonly<{
  notPaired: 'not paired';
  invalidCode: 'invalid pairing code';
  locked: 'too many failed attempts \u2014 restart the Quillmar Agent for a new code';
  throttled: 'too many failed attempts \u2014 try again later';
}>;

export type QuillmarAgentErrorCode =
  | 'agent-unreachable'
  | 'local-network-denied'
  | 'connection-lost'
  | 'not-paired'
  | 'pairing-locked'
  | 'too-many-attempts'
  | 'invalid-code'
  | 'print-failed'
  | 'unsupported'
  | 'job-failed'
  | 'job-timeout'
  | 'protocol-error'
  | 'port-held-by-another-program';

/** Base of every error the client rejects with (argument errors are TypeErrors). */
export declare class QuillmarAgentError extends Error {
  readonly code: QuillmarAgentErrorCode;
  /** The agent's exact text, for errors the agent sent. */
  readonly agentMessage: string | undefined;
}

/** The agent is not running, or it refused this page's origin: a browser shows both alike. */
export declare class AgentUnreachableError extends QuillmarAgentError {
  readonly code: 'agent-unreachable';
  readonly url: string;
  readonly origin: string | undefined;
}

/** The browser's local-network (loopback) permission is denied for this page. */
export declare class LocalNetworkDeniedError extends QuillmarAgentError {
  readonly code: 'local-network-denied';
  readonly url: string;
}

/** The connection ended before the reply; the request may or may not have been carried out. */
export declare class ConnectionLostError extends QuillmarAgentError {
  readonly code: 'connection-lost';
}

/** The agent does not know this session (never paired, or the agent restarted): pair again. */
export declare class NotPairedError extends QuillmarAgentError {
  readonly code: 'not-paired';
}

/** Five wrong codes on an agent that never paired: restart the agent for a new code. */
export declare class PairingLockedError extends QuillmarAgentError {
  readonly code: 'pairing-locked';
}

/** Too many wrong codes in a row on a paired agent: try again later. */
export declare class TooManyAttemptsError extends QuillmarAgentError {
  readonly code: 'too-many-attempts';
}

export declare class InvalidCodeError extends QuillmarAgentError {
  readonly code: 'invalid-code';
}

/** The agent could not print; `message` is the agent's text. */
export declare class PrintFailedError extends QuillmarAgentError {
  readonly code: 'print-failed';
  readonly agentMessage: string;
  readonly jobId: string;
}

/** The agent predates the request (it answered that it does not know its type). */
export declare class UnsupportedError extends QuillmarAgentError {
  readonly code: 'unsupported';
  readonly request: 'ListPrinterDetails' | 'PrintRaw' | 'JobStatus';
  readonly agentMessage: string;
}

/** The job will not print: canceled, aborted, stopped (or its printer), or unknown. */
export declare class JobFailedError extends QuillmarAgentError {
  readonly code: 'job-failed';
  readonly jobId: string;
  readonly state: JobStateName;
  /** Includes 'printer-stopped' when the job waits on a stopped printer. */
  readonly reasons: string[];
  /** What the stopped printer says ('out of labels'), or ''. */
  readonly printerMessage: string;
}

/** waitForJob() gave up before the job ended; it may still print. */
export declare class JobTimeoutError extends QuillmarAgentError {
  readonly code: 'job-timeout';
  readonly jobId: string;
  readonly timeout: number;
  readonly last: JobStatus | null;
}

/** A reply this client did not expect. */
export declare class ProtocolError extends QuillmarAgentError {
  readonly code: 'protocol-error';
}

/**
 * What listens at the agent's address did not prove that it is the agent this page paired
 * with (it holds no proof key the page keeps): another program holds the agent's port. It
 * was sent nothing secret and no document; forgetToken() and pairing again bind the page
 * to whatever answers then.
 */
export declare class PortHeldError extends QuillmarAgentError {
  readonly code: 'port-held-by-another-program';
  readonly url: string;
}

/** Where the session token is kept; window.localStorage and sessionStorage fit. */
export interface TokenStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface ReconnectOptions {
  /** Delay before the first reconnection, in ms (500). */
  initialDelay?: number;
  /** Longest delay between attempts, in ms (15000). */
  maxDelay?: number;
  /** Growth of the delay after each failed attempt (2). */
  factor?: number;
}

export interface QuillmarAgentOptions {
  /** Where the agent listens (ws://127.0.0.1:47777). */
  url?: string;
  /** WebSocket constructor (globalThis.WebSocket). */
  WebSocket?: new (url: string) => WebSocket;
  /**
   * Where the session token is kept (memory of this client); also whether this browser
   * was seen to gate WebSockets ('quillmar-agent.websockets-gated').
   */
  storage?: TokenStorage;
  /** Key of the token in storage ('quillmar-agent.session-token'). */
  storageKey?: string;
  /** false to stay disconnected after a loss; otherwise back-off settings. */
  reconnect?: false | ReconnectOptions;
  /** ms before an opening connection counts as unreachable (10000). */
  connectTimeout?: number;
  /**
   * Permissions API that tells the local-network permission's state: denied, or still to
   * be asked (navigator.permissions).
   */
  permissions?: Pick<Permissions, 'query'> | null;
}

export type DocumentData = Blob | ArrayBuffer | ArrayBufferView | string;

export interface PrintRequest {
  /** A name from listPrinters(); absent or null for the default printer. */
  printer?: string | null;
  /** 'pdf' or 'png'; may be left out for a Blob or data URL of that type. */
  format?: 'pdf' | 'png' | (string & {});
  /** The document: Blob, ArrayBuffer, Uint8Array (any view) or base64 text. */
  data: DocumentData;
  /** Echoed back by the agent; a random UUID when absent. */
  jobId?: string;
  /** 1 to 999; absent for the queue's default. An older agent ignores it. */
  copies?: number;
  /** A PWG media name or CUPS media keyword ('na_index-4x6_4x6in', '4x6'). */
  media?: string;
  /**
   * true: jobId is the job's key; the agent prints it at most once in 24 hours and answers
   * a repeat as it answered the first, and the client sends it once more on a new connection
   * when the connection ends before the reply. An older agent ignores it.
   */
  once?: boolean;
  /** How the page is fitted to the media; 'none' prints it at its own size. */
  scaling?: 'auto' | 'fit' | 'fill' | 'none';
  orientation?: 'portrait' | 'landscape' | 'reverse-landscape' | 'reverse-portrait';
  /**
   * 'device': the agent renders the PDF at the printer's resolution and media size, 1 bit a
   * dot, bars and text snapped to whole dots (for barcodes); 'auto', the default, leaves it
   * to the print service. An older agent ignores it.
   */
  render?: 'auto' | 'device';
}

export interface PrintRawRequest {
  /** A name from listPrinters(); absent or null for the default printer. */
  printer?: string | null;
  /** The printer's own language (ZPL, EPL, ESC/POS...): bytes, or base64 text. */
  data: DocumentData;
  /** Echoed back by the agent; a random UUID when absent. */
  jobId?: string;
  /** As PrintRequest's. */
  once?: boolean;
}

export interface PrinterDetails {
  /** As listPrinters() gives it. */
  name: string;
  /** The CUPS queue name. */
  queue: string;
  isDefault: boolean;
  state: 'idle' | 'printing' | 'stopped';
  accepting: boolean;
  /** printer-state-reasons, e.g. 'media-empty-error', 'offline-report'. */
  reasons: string[];
  /** Make and model; may be empty. */
  model: string;
  /** The default media, a PWG name; may be empty. */
  media: string;
  mediaSupported: string[];
  /** The default resolution, where the printer tells it. */
  resolution?: Resolution;
  /** Where the printer tells them. */
  resolutionSupported?: Resolution[];
  /** Sizes of the supported media, in their order, where the printer tells them. */
  mediaSizes?: MediaSize[];
  /** printer-state-message, e.g. 'out of labels'; '' when the printer says none. */
  message: string;
  /**
   * True for a printer found on the network (DNS-SD), not a queue of this computer: its
   * name may look like a local queue's (an invisible or look-alike character).
   */
  network?: true;
}

/** A 'printer' event: the printer's entry as it is now, or as it was when removed. */
export interface PrinterChange extends PrinterDetails {
  removed: boolean;
}

/** Dots per inch, across and down. */
export interface Resolution {
  x: number;
  y: number;
}

/** A media's size, portrait, in hundredths of a millimetre (10160 x 15240 for 4x6 in). */
export interface MediaSize {
  /** As mediaSupported names it. */
  media: string;
  width: number;
  height: number;
  /** Unprintable edges, where the printer gives them. */
  margins?: { top: number; right: number; bottom: number; left: number };
}

export type JobStateName = 'pending' | 'held' | 'processing' | 'stopped' | 'canceled' |
  'aborted' | 'completed' | 'unknown';

export interface JobStatus {
  jobId: string;
  state: JobStateName;
  /** job-state-reasons, e.g. 'job-completed-successfully', 'printer-stopped'. */
  reasons: string[];
  /** The job's printer now, from an agent that tells it (absent from older ones). */
  printerState?: 'idle' | 'printing' | 'stopped';
  printerReasons?: string[];
  /** printer-state-message, e.g. 'out of labels'; '' when the printer says none. */
  printerMessage?: string;
}

export interface AgentEvents {
  printer: PrinterChange;
  job: JobStatus;
}

export interface WaitOptions {
  /** ms before JobTimeoutError (60000). */
  timeout?: number;
  /** ms between jobStatus() calls (1000), with an agent that sends no events. */
  interval?: number;
}

export interface AgentStatus {
  /** Whether the agent knows this client's session token. */
  paired: boolean;
  version: string;
}

/**
 * 'idle': not connected and not trying; 'connecting';
 * 'asking-permission': the browser holds the connection while it asks the person whether
 * this page may reach this computer (connectTimeout starts again after the answer); a
 * connection that fails at once is never in this state;
 * 'open'; 'waiting': lost or not reached, the next attempt follows after a back-off delay.
 */
export type ConnectionState = 'idle' | 'connecting' | 'asking-permission' | 'open' | 'waiting';

/**
 * A client for the agent. Requests are sent in call order and their promises settle in
 * call order. Requests open the connection when needed.
 *
 * Events: 'statechange' (read `state`), 'tokenchange' (read `token`).
 */
export declare class QuillmarAgent extends EventTarget {
  constructor(options?: QuillmarAgentOptions);
  readonly url: string;
  readonly state: ConnectionState;
  /** Why the last connection attempt failed, or null once a connection opened. */
  readonly lastError: AgentUnreachableError | LocalNetworkDeniedError | null;
  /** The stored session token, or null. */
  readonly token: string | null;

  /**
   * Opens the connection and keeps it open until close(), reconnecting with back-off.
   * Waits while the browser asks for the local-network permission; called again after the
   * question was closed unanswered, it makes the browser ask again.
   */
  connect(): Promise<void>;
  /** Closes the connection and stops reconnecting; waiting requests reject with ConnectionLostError. */
  close(): void;
  /** Pairs with the code the agent shows; stores and returns the session token. */
  pair(code: string): Promise<string>;
  status(): Promise<AgentStatus>;
  listPrinters(): Promise<string[]>;
  /** Resolves with the job id once the print service has the job. */
  print(request: PrintRequest): Promise<string>;
  /** Each printer of listPrinters(), in its order, with its state, reasons, model and media. */
  printerDetails(): Promise<PrinterDetails[]>;
  /** Sends a document in the printer's own language unchanged; resolves with the job id. */
  printRaw(request: PrintRawRequest): Promise<string>;
  /** Where a job the agent printed in the last 24 hours (its last 1,000) stands. */
  jobStatus(jobId: string): Promise<JobStatus>;
  /**
   * Resolves once the job is 'completed'; rejects with JobFailedError once it will not
   * print (at once when its printer is stopped, with the printer's message), or
   * JobTimeoutError. Follows the agent's events; polls an agent that sends none.
   */
  waitForJob(jobId: string, options?: WaitOptions): Promise<JobStatus>;
  /**
   * Calls fn with each change the agent tells of: 'printer' (added, removed, stopped,
   * resumed, reasons or message changed) or 'job' (a job this agent printed). The first
   * listener subscribes, and again after each reconnect. Returns a function removing fn.
   */
  on<K extends keyof AgentEvents>(kind: K, fn: (event: AgentEvents[K]) => void): () => void;
  off<K extends keyof AgentEvents>(kind: K, fn: (event: AgentEvents[K]) => void): void;
  /** Forgets the token and the agent's proof key kept beside it. */
  forgetToken(): void;
}

/** A connected client. */
export declare function connect(options?: QuillmarAgentOptions): Promise<QuillmarAgent>;

/** Standard padded base64 of the document, encoded without blocking the page for long. */
export declare function toBase64(data: DocumentData): Promise<string>;

/** The browser's local-network permission state for this page. */
export declare function localNetworkPermission(
  permissions?: Pick<Permissions, 'query'> | null,
): Promise<PermissionState | 'unsupported'>;

/**
 * Whether connecting makes the browser ask the person first: the local-network permission
 * is 'prompt', the page is not served from this computer, and the browser gates WebSockets
 * (Chromium; Firefox only with network.lna.websocket.enabled, known once this page, or an
 * earlier visit with the same storage, saw it hold a connection for the answer).
 */
export declare function localNetworkPromptNeeded(
  permissions?: Pick<Permissions, 'query'> | null,
): Promise<boolean>;

/** Where a label may be drawn on a printer's media, in its dots. */
export interface DrawableArea {
  /** As mediaSizes names it. */
  media: string;
  resolution: Resolution;
  /** The whole media, in dots. */
  width: number;
  height: number;
  /** Inside the margins the printer cannot print. */
  area: { x: number; y: number; width: number; height: number };
}

/**
 * The rectangle a label for this printer and media (a name from mediaSizes; the printer's
 * default when absent) may be drawn in, in the printer's dots; null when the printer does
 * not tell the media's size or its resolution.
 */
export declare function drawableArea(printer: PrinterDetails, media?: string): DrawableArea | null;
