// The demo page: pairs with the agent, lists its printers with their state, prints
// sample-label.pdf (with copies and media) or a small ZPL label, and follows the job.
import { QuillmarAgent, localNetworkPermission, localNetworkPromptNeeded } from './quillmar-agent.js';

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

function showPaired(paired) {
  show(pairingStatus, paired ? 'Paired.' : 'Not paired.', paired);
  $('print').disabled = !paired;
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
  $('details').replaceChildren(...details.map((p) => {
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
    return item;
  }));
  const chosen = details.find((p) => p.name === printers.value) ?? details.find((p) => p.isDefault);
  $('media-list').replaceChildren(...(chosen?.mediaSupported ?? []).map((m) => new Option(m)));
}

// Follows a job until it ends and shows how.
async function follow(jobId, what) {
  show($('job'), `${what}: job ${jobId} sent, waiting for the printer…`);
  try {
    const done = await agent.waitForJob(jobId, { timeout: 120000, interval: 1000 });
    show($('job'), `${what}: job ${jobId} ${done.state}.`, true);
  } catch (error) {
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
    showPaired(true);
    await refreshPrinters();
    report('Paired with the agent.', true);
  } catch (error) {
    fail(error);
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
    const jobId = await agent.print({ printer, format: 'pdf', data, ...options });
    report(`Printed the sample label on ${printer ?? 'the default printer'} (job ${jobId}).`, true);
    follow(jobId, 'Sample label');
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
    follow(jobId, 'ZPL label');
  } catch (error) {
    fail(error);
  }
});

printers.addEventListener('change', () => refreshDetails().catch(fail));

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
