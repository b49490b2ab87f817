// Compiled (never run) by declarations.test.js: a page's use of the client must type-check
// against quillmar-agent.d.ts, and misuse must not.
import {
  AGENT_TEXTS,
  AgentUnreachableError,
  NotPairedError,
  JobFailedError,
  PrintFailedError,
  QuillmarAgent,
  UnsupportedError,
  drawableArea,
  type AgentStatus,
  type ConnectionState,
  type QuillmarAgentErrorCode,
  connect,
  localNetworkPermission,
  localNetworkPromptNeeded,
  toBase64,
} from '../../../clients/js/quillmar-agent.js';

export async function page(label: Blob, storage: Storage): Promise<string> {
  const agent = new QuillmarAgent({ storage, reconnect: { initialDelay: 250 } });
  agent.addEventListener('statechange', () => {
    const state: ConnectionState = agent.state;
    console.log(state, agent.lastError?.code);
  });
  await agent.connect();
  const status: AgentStatus = await agent.status();
  if (!status.paired) {
    const token: string = await agent.pair('123456');
    console.log(token.length, agent.token);
  }
  const printers: string[] = await agent.listPrinters();
  try {
    return await agent.print({ printer: printers[0] ?? null, format: 'pdf', data: label });
  } catch (error) {
    if (error instanceof PrintFailedError) return `${error.jobId}: ${error.agentMessage}`;
    if (error instanceof NotPairedError || error instanceof AgentUnreachableError) {
      const code: QuillmarAgentErrorCode = error.code;
      return code;
    }
    throw error;
  }
}

export async function other(): Promise<void> {
  const agent = await connect({ url: 'ws://127.0.0.1:47777', storage: sessionStorage });
  await agent.print({ data: new Uint8Array([1]), format: 'png', jobId: 'j' });
  await agent.print({ data: 'aGk=', format: 'pdf' });
  await agent.print({ data: new ArrayBuffer(1) });
  await agent.print({ data: 'aGk=', format: 'pdf', jobId: 'order-7-label', once: true });
  await agent.printRaw({ data: new Uint8Array([94]), once: true });
  const base64: string = await toBase64(new Blob([]));
  const state: PermissionState | 'unsupported' = await localNetworkPermission();
  const ask: boolean = await localNetworkPromptNeeded();
  if (ask && agent.state === 'asking-permission') console.log('allow the browser\'s question');
  const text: string = AGENT_TEXTS.locked;
  console.log(base64, state, ask, text);
  agent.close();

  // @ts-expect-error the code is text, never a number
  await agent.pair(123456);
  // @ts-expect-error data is required
  await agent.print({ format: 'pdf' });
  // @ts-expect-error once is true or false
  await agent.print({ data: 'aGk=', format: 'pdf', once: 'yes' });
  // @ts-expect-error not an option
  new QuillmarAgent({ port: 47777 });
  // @ts-expect-error read-only
  agent.state = 'open';
  // @ts-expect-error not a state the client reports
  if (agent.state === 'prompt') return;
}

// Printer details, raw labels, options and job outcomes.
export async function labels(agent: QuillmarAgent, zpl: string): Promise<string> {
  const printers = await agent.printerDetails();
  const ready = printers.find((p) => p.state !== 'stopped' && p.accepting && p.reasons.length === 0);
  if (!ready) return 'no printer ready';
  const id = await agent.print({ printer: ready.name, data: new Uint8Array(4), format: 'pdf',
    copies: 2, media: ready.media || '4x6', scaling: 'none', orientation: 'landscape' });
  // @ts-expect-error orientation is a keyword, not the IPP number
  await agent.print({ data: 'aGk=', format: 'pdf', orientation: 4 });
  await agent.print({ data: 'aGk=', format: 'pdf', render: 'device' });
  // @ts-expect-error render is 'auto' or 'device'
  await agent.print({ data: 'aGk=', format: 'pdf', render: true });
  const area = drawableArea(ready, ready.media);
  if (area) {
    const inside: number = area.area.width * area.area.height + area.width + area.resolution.x;
    if (inside < 0) return area.media;
  }
  const size = ready.mediaSizes?.find((m) => m.media === ready.media);
  const dpi: number | undefined = ready.resolution?.x ?? ready.resolutionSupported?.[0]?.y;
  const margin: number | undefined = size?.margins?.left;
  if (size && dpi !== undefined) return `${(size.width / 2540) * dpi} ${margin ?? 0}`;
  const raw = await agent.printRaw({ printer: ready.queue, data: new TextEncoder().encode(zpl) });
  try {
    const done = await agent.waitForJob(id, { timeout: 30000, interval: 500 });
    const state: 'completed' | string = done.state;
    return `${state} ${(await agent.jobStatus(raw)).reasons.join(',')} ${ready.mediaSupported.length}`;
  } catch (error) {
    if (error instanceof JobFailedError && error.printerMessage) {
      return `Printer stopped: ${error.printerMessage}`;
    }
    if (error instanceof JobFailedError) return `${error.state}: ${error.reasons.join(', ')}`;
    if (error instanceof UnsupportedError) return `update the agent (${error.request})`;
    throw error;
  }
}

// The agent's events.
export function live(agent: QuillmarAgent): () => void {
  const off = agent.on('printer', (p) => {
    const said: string = p.message;
    if (p.removed) console.log(`${p.name} is gone`);
    else console.log(p.state, said, p.reasons.join(','));
  });
  agent.on('job', (job) => {
    const printer: 'idle' | 'printing' | 'stopped' | undefined = job.printerState;
    console.log(job.jobId, job.state, printer, job.printerMessage ?? '');
  });
  // @ts-expect-error only 'printer' and 'job'
  agent.on('paper', () => {});
  // @ts-expect-error a printer event has no job id
  agent.on('printer', (p) => console.log(p.jobId));
  return off;
}
