// The demo page: pairs with the agent, lists its printers with their state (kept live by the
// agent's events), prints sample-label.pdf (with copies, media, scaling and orientation), a
// PNG label drawn at the printer's resolution and media size, a barcode label rendered for
// the printer's dots, or a small ZPL label, and follows the job; a stopped printer is said at
// once, with what it says and what to do.
import {
  QuillmarAgent, drawableArea, localNetworkPermission, localNetworkPromptNeeded,
} from './quillmar-agent.js';

const agent = new QuillmarAgent({ storage: localStorage });
// For the end-to-end tests and for poking at the client from the console.
window.quillmarAgent = agent;

const $ = (id) => document.getElementById(id);

// Firefox and Chromium ask in their own words and keep the answer in different places.
const firefox = /\bFirefox\//.test(navigator.userAgent);
document.body.dataset.browser = firefox ? 'firefox' : 'chromium';
const agentStatus = $('agent-status');
const pairingStatus = $('pairing-status');
const printers = $('printers');
const message = $('message');

function show(element, text, ok) {
  element.textContent = text;
  element.className = ok === undefined ? '' : ok ? 'ok' : 'bad';
}

function report(text, ok) {
  show(message, text, ok);
}

// One line for each error a page must tell apart.
function explain(error) {
  switch (error.code) {
    case 'agent-unreachable':
      return 'The agent does not answer: it is not running, or it refused this page.';
    case 'local-network-denied':
      return 'The browser blocks this page from the agent: allow local network access in the site settings.';
    case 'not-paired':
      return 'Not paired: the agent does not know this page (it may have restarted). Pair again with the same code.';
    case 'pairing-locked':
      return 'Pairing is locked after five wrong codes: restart the agent for a new code.';
    case 'too-many-attempts':
      return 'Too many wrong codes: wait a moment and try again.';
    case 'invalid-code':
      return 'That is not the code the agent shows.';
    case 'print-failed':
      return `The agent could not print: ${error.message}`;
    case 'connection-lost':
      return 'The connection to the agent broke before it answered.';
    case 'unsupported':
      return 'This agent is older than the page: update it to see printer states and follow jobs.';
    default:
      return error.message;
  }
}

function fail(error) {
  report(explain(error), false);
  if (error.code === 'not-paired') showPaired(false);
}

function showPaired(paired, text = paired ? 'Paired.' : 'Not paired.') {
  show(pairingStatus, text, paired);
  // What was said about an earlier state goes with it.
  if (!paired) {
    report('');
    stopped = null;
    $('printer-alert').hidden = true;
  }
  $('print').disabled = !paired;
  $('print-png').disabled = !paired;
  $('print-zpl').disabled = !paired;
  $('refresh').disabled = !paired;
  if (!paired) {
    printers.replaceChildren();
    $('details').replaceChildren();
  }
}

// Each printer's state and reasons, and the media the chosen one takes.
async function refreshDetails() {
  let details;
  try {
    details = await agent.printerDetails();
  } catch (error) {
    if (error.code !== 'unsupported') throw error;
    $('details').replaceChildren(new Text(explain(error)));
    return;
  }
  knownPrinters = details;
  $('details').replaceChildren(...details.map(printerItem));
  const chosen = details.find((p) => p.name === printers.value) ?? details.find((p) => p.isDefault);
  chosenPrinter = chosen;
  $('media-list').replaceChildren(...(chosen?.mediaSupported ?? []).map((m) => new Option(m)));
  showLabelSize();
}

// What printerDetails() said of the chosen printer, and of each (kept up to date by the
// agent's events).
let chosenPrinter;
let knownPrinters = [];

// What the printer says, unless it only repeats a reason ("Paused" for "paused").
function saidBy(p) {
  const said = (p.message ?? '').trim();
  return said && !p.reasons.includes(said.toLowerCase()) ? said : '';
}

// One line of the printer list: its state, reasons, model, media and what it says.
function printerItem(p) {
  const item = document.createElement('li');
  item.dataset.queue = p.queue;
  const state = document.createElement('span');
  state.className = `state ${p.state === 'stopped' || !p.accepting ? 'bad' : 'ok'}`;
  state.textContent = p.accepting ? p.state : `${p.state}, not accepting jobs`;
  const why = p.reasons.length > 0 ? ` (${p.reasons.join(', ')})` : '';
  const model = p.model ? ` · ${p.model}` : '';
  const media = p.media ? ` · ${p.media}` : '';
  item.append(`${p.name || p.queue}${p.isDefault ? ' (default)' : ''}: `, state,
    `${why}${model}${media}`);
  const said = saidBy(p);
  if (said) {
    const text = document.createElement('span');
    text.className = 'said';
    text.textContent = ` · “${said}”`;
    item.append(text);
  }
  return item;
}

// A printer changed (the agent's event): its line, and the notice about it.
function printerChanged(p) {
  const at = knownPrinters.findIndex((known) => known.queue === p.queue);
  if (p.removed) {
    if (at >= 0) knownPrinters.splice(at, 1);
  } else if (at >= 0) {
    knownPrinters[at] = p;
  } else {
    knownPrinters.push(p);
  }
  const line = $('details').querySelector(`li[data-queue="${CSS.escape(p.queue)}"]`);
  if (p.removed) line?.remove();
  else if (line) line.replaceWith(printerItem(p));
  else $('details').append(printerItem(p));
  if (stopped && stopped.queue === p.queue) {
    if (p.removed || p.state !== 'stopped') showStopped(null);
    else showStopped({ ...stopped, printer: p });
  }
}

// The notice for a job that waits on a stopped printer: { queue, printer, resume }, or
// null. resume() follows the job again once the printer is back.
let stopped = null;

function showStopped(notice) {
  const resume = stopped && !notice ? stopped.resume : null;
  stopped = notice;
  $('printer-alert').hidden = !notice;
  if (notice) {
    const said = saidBy(notice.printer);
    $('printer-alert-text').textContent = said ? `Printer stopped: ${said}` : 'Printer stopped.';
  }
  resume?.();
}

// The printer a print went to (null: the default one), as last known.
function printerOf(name) {
  return name === null
    ? knownPrinters.find((p) => p.isDefault)
    : knownPrinters.find((p) => p.name === name) ?? knownPrinters.find((p) => p.queue === name);
}

// Where a printer does not tell its dots and sizes: a 4×6 inch label at 203 dpi, the
// commonest thermal label printer.
const FALLBACK_SIZE = { media: 'na_index-4x6_4x6in', width: 10160, height: 15240 };
const FALLBACK_DPI = { x: 203, y: 203 };

// The PNG label's media (the one typed, else the printer's default), its size in dots and
// where it may be drawn (drawableArea: inside the margins the printer cannot print).
function labelGeometry() {
  const p = chosenPrinter;
  const media = $('media').value.trim() || p?.media || FALLBACK_SIZE.media;
  const told = p?.mediaSizes ? drawableArea(p, media) : null;
  if (told) {
    return { media: told.media, dpi: told.resolution, width: told.width, height: told.height,
      area: told.area };
  }
  if (media !== FALLBACK_SIZE.media && p?.mediaSizes) return undefined;
  const fallback = drawableArea({ media: FALLBACK_SIZE.media, mediaSizes: [FALLBACK_SIZE],
    resolution: p?.resolution ?? p?.resolutionSupported?.[0] ?? FALLBACK_DPI });
  return { media: fallback.media, dpi: fallback.resolution, width: fallback.width,
    height: fallback.height, area: fallback.area };
}

function showLabelSize() {
  const g = labelGeometry();
  $('png-size').textContent = g
    ? `(${g.width} × ${g.height} dots, ${g.media} at ${g.dpi.x} dpi)`
    : '(the printer gives no size for this media)';
}

// Draws the sample label for geometry g: a frame inside the printable area, a title, and
// a ladder of bars each one dot wider than the last, which shows any scaling at once.
async function drawLabel(g) {
  const canvas = document.createElement('canvas');
  canvas.width = g.width;
  canvas.height = g.height;
  const c = canvas.getContext('2d');
  c.fillStyle = '#fff';
  c.fillRect(0, 0, g.width, g.height);
  const inset = Math.round(g.dpi.x / 16);  // 1/16 inch inside the drawable area
  const left = g.area.x + inset;
  const top = g.area.y + inset;
  const right = g.area.x + g.area.width - inset;
  const bottom = g.area.y + g.area.height - inset;
  c.strokeStyle = '#000';
  c.lineWidth = Math.max(1, Math.round(g.dpi.x / 50));
  c.strokeRect(left, top, right - left, bottom - top);
  c.fillStyle = '#000';
  c.font = `bold ${Math.round(g.dpi.y / 3)}px sans-serif`;
  c.fillText('Quillmar', left + inset, top + Math.round(g.dpi.y / 2));
  c.font = `${Math.round(g.dpi.y / 8)}px sans-serif`;
  c.fillText(`${g.media} · ${g.dpi.x}×${g.dpi.y} dpi`, left + inset, top + Math.round(g.dpi.y * 0.75));
  for (let i = 1, x = left + inset; i <= 12 && x + i < right; x += 2 * i + 2, ++i) {
    c.fillRect(x, top + g.dpi.y, i, Math.round(g.dpi.y / 2));
  }
  const png = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  return withResolution(new Uint8Array(await png.arrayBuffer()), g.dpi);
}

// The PNG with a pHYs chunk after its header, so that the print service, which reads an
// image's size from its resolution, prints each pixel as one dot. A canvas writes none.
function withResolution(png, dpi) {
  const perMetre = (perInch) => Math.round(perInch / 0.0254);
  const chunk = new Uint8Array(21);
  const view = new DataView(chunk.buffer);
  view.setUint32(0, 9);
  chunk.set([0x70, 0x48, 0x59, 0x73], 4);  // "pHYs"
  view.setUint32(8, perMetre(dpi.x));
  view.setUint32(12, perMetre(dpi.y));
  chunk[16] = 1;  // the unit is the metre
  view.setUint32(17, crc32(chunk.subarray(4, 17)));
  const headerEnd = 8 + 25;  // the signature, then IHDR with its length, type and CRC
  const out = new Uint8Array(png.length + chunk.length);
  out.set(png.subarray(0, headerEnd));
  out.set(chunk, headerEnd);
  out.set(png.subarray(headerEnd), headerEnd + chunk.length);
  return new Blob([out], { type: 'image/png' });
}

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; ++k) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// The scaling and orientation chosen, as print() takes them.
function geometryOptions() {
  const scaling = $('scaling').value || undefined;
  const orientation = $('orientation').value || undefined;
  return { ...(scaling ? { scaling } : {}), ...(orientation ? { orientation } : {}) };
}

// Follows a job until it ends and shows how. A job that waits on a stopped printer is said
// at once, with what the printer says; once the printer is back it is followed again.
async function follow(jobId, what, printer) {
  show($('job'), `${what}: job ${jobId} sent, waiting for the printer…`);
  try {
    const done = await agent.waitForJob(jobId, { timeout: 120000, interval: 1000 });
    show($('job'), `${what}: job ${jobId} ${done.state}.`, true);
  } catch (error) {
    if (error.code === 'job-failed' && error.reasons.includes('printer-stopped')) {
      show($('job'), `${what}: job ${jobId} waits: the printer is stopped.`, false);
      const known = printerOf(printer);
      const message = error.printerMessage;
      // Another job already waiting there is followed again too once the printer is back.
      const earlier = stopped?.queue === known?.queue ? stopped.resume : null;
      showStopped({
        queue: known?.queue,
        printer: { ...(known ?? { reasons: [] }), message },
        resume: () => {
          earlier?.();
          follow(jobId, what, printer);
        },
      });
      return;
    }
    const text = error.code === 'job-failed'
      ? `${what}: job ${jobId} ${error.state}${error.reasons.length ? ` (${error.reasons.join(', ')})` : ''}.`
      : `${what}: job ${jobId}: ${explain(error)}`;
    show($('job'), text, false);
  }
  await refreshDetails().catch(() => {});
}

async function refreshPrinters() {
  const names = await agent.listPrinters();
  const chosen = printers.value;
  printers.replaceChildren(
    new Option('Default printer', ''),
    ...names.map((name) => new Option(name || '(no description)', name)),
  );
  if (names.includes(chosen)) printers.value = chosen;
  else if (names.length > 0) printers.value = names[0];
  await refreshDetails();
}

// Whenever a connection opens: what does the agent say about this page?
async function refreshStatus() {
  const { paired, version } = await agent.status();
  show(agentStatus, `The agent answers (version ${version}).`, true);
  showPaired(paired);
  if (paired) await refreshPrinters();
}

// The browser's question about reaching this computer: explained before it is asked, and
// where to allow it once it was denied.
function showPermission({ asking = false, denied = false } = {}) {
  $('permission').hidden = !asking;
  $('permission-help').hidden = !denied;
}

// Firefox refuses a blocked page's connection just as it reports an agent that is not
// running: with the permission blocked there, the page says where to lift the block too.
let blockedInFirefox = false;

agent.addEventListener('statechange', () => {
  // Where to allow it stays up through the attempts that follow, until one opens.
  const blocked = agent.lastError?.code === 'local-network-denied' ||
    (blockedInFirefox && agent.lastError?.code === 'agent-unreachable');
  showPermission({
    asking: agent.state === 'asking-permission',
    denied: agent.state !== 'open' && agent.state !== 'asking-permission' && blocked,
  });
  if (agent.state === 'open') {
    refreshStatus().catch(fail);
  } else if (agent.state === 'asking-permission') {
    show(agentStatus, 'Your browser asks whether this page may reach the agent: choose Allow. ' +
      'If the question is gone, ask again.');
    $('connect').textContent = 'Ask again';
  } else if (agent.state === 'waiting' && agent.lastError) {
    show(agentStatus, explain(agent.lastError), false);
    if (firefox && agent.lastError.code === 'agent-unreachable') {
      localNetworkPermission().then((state) => {
        blockedInFirefox = state === 'denied';
        if (blockedInFirefox && agent.state === 'waiting') showPermission({ denied: true });
      });
    }
  } else if (agent.state === 'waiting') {
    show(agentStatus, 'The connection to the agent was lost; reconnecting…', false);
  }
});

function connect() {
  agent.connect().catch((error) => show(agentStatus, explain(error), false));
}

$('connect').addEventListener('click', connect);

$('pair-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  try {
    await agent.pair($('code').value);
    await refreshPrinters();
    showPaired(true, 'Paired with the agent.');
  } catch (error) {
    show(pairingStatus, explain(error), false);
    if (error.code === 'not-paired') showPaired(false);
  }
});

$('refresh').addEventListener('click', () => refreshPrinters().catch(fail));

$('print').addEventListener('click', async () => {
  try {
    const response = await fetch('sample-label.pdf');
    const data = await response.blob();
    const printer = printers.value || null;
    const copies = Number($('copies').value || 1);
    const media = $('media').value.trim() || undefined;
    const options = copies === 1 ? { media } : { copies, media };
    const jobId = await agent.print({ printer, format: 'pdf', data, ...options,
      ...geometryOptions() });
    report(`Printed the sample label on ${printer ?? 'the default printer'} (job ${jobId}).`, true);
    follow(jobId, 'Sample label', printer);
  } catch (error) {
    fail(error);
  }
});

$('print-png').addEventListener('click', async () => {
  try {
    const g = labelGeometry();
    if (!g) {
      report('The printer gives no size for this media: choose one from its list.', false);
      return;
    }
    const printer = printers.value || null;
    const data = await drawLabel(g);
    // Drawn for the printer's own dots: printed at its size, never scaled.
    const jobId = await agent.print({ printer, format: 'png', data, media: g.media,
      ...geometryOptions(), scaling: 'none' });
    report(`Printed a ${g.width} × ${g.height} PNG label on ${printer ?? 'the default printer'} ` +
      `(job ${jobId}).`, true);
    follow(jobId, 'PNG label', printer);
  } catch (error) {
    fail(error);
  }
});

$('media').addEventListener('input', showLabelSize);

// A barcode label: rendered by the agent at the printer's own dots (render 'device'), so
// that each bar is the whole number of dots it was drawn as, where the print service's
// rasteriser widens every bar by about a dot. A printer that does not tell its dots (a raw
// queue) gets it as any PDF.
$('print-barcode').addEventListener('click', async () => {
  try {
    const response = await fetch('barcode-label.pdf');
    const data = await response.blob();
    const printer = printers.value || null;
    const media = $('media').value.trim() || undefined;
    const render = chosenPrinter?.resolution || chosenPrinter?.resolutionSupported?.length
      ? 'device' : undefined;
    const jobId = await agent.print({ printer, format: 'pdf', data, media,
      ...(render ? { render } : {}) });
    report(`Printed the barcode label on ${printer ?? 'the default printer'} ` +
      `(job ${jobId}${render ? ', rendered for the printer' : ''}).`, true);
    follow(jobId, 'Barcode label');
  } catch (error) {
    fail(error);
  }
});

// A 4×6 inch shipping label in ZPL, sent to the printer as it is.
const ZPL = ['^XA', '^CF0,60', '^FO50,50^FDQuillmar^FS', '^CF0,30', '^FO50,130^FDDemo label^FS',
  '^FO50,200^BY3^BCN,120,Y,N,N^FD12345678^FS', '^XZ', ''].join('\n');

$('print-zpl').addEventListener('click', async () => {
  try {
    const printer = printers.value || null;
    const jobId = await agent.printRaw({ printer, data: new TextEncoder().encode(ZPL) });
    report(`Sent the ZPL label to ${printer ?? 'the default printer'} (job ${jobId}).`, true);
    follow(jobId, 'ZPL label', printer);
  } catch (error) {
    fail(error);
  }
});

printers.addEventListener('change', () => refreshDetails().catch(fail));

// The agent tells of each printer's changes as they happen (an older agent tells nothing).
agent.on('printer', printerChanged);

showPaired(false);
// Where the browser will ask first, the person starts the connection once they know why.
// A browser that asks only once the connection is under way (Firefox with WebSockets
// gated) gets the explanation while it asks.
if (await localNetworkPromptNeeded()) {
  show(agentStatus, 'Not connected yet.');
  showPermission({ asking: true });
} else {
  connect();
}
