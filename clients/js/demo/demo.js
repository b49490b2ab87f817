// The demo page: pairs with the agent, lists its printers and prints sample-label.pdf.
import { QuillmarAgent, localNetworkPromptNeeded } from './quillmar-agent.js';

const agent = new QuillmarAgent({ storage: localStorage });
// For the end-to-end tests and for poking at the client from the console.
window.quillmarAgent = agent;

const $ = (id) => document.getElementById(id);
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
  $('refresh').disabled = !paired;
  if (!paired) printers.replaceChildren();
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

agent.addEventListener('statechange', () => {
  showPermission({
    asking: agent.state === 'asking-permission',
    denied: agent.state === 'waiting' && agent.lastError?.code === 'local-network-denied',
  });
  if (agent.state === 'open') {
    refreshStatus().catch(fail);
  } else if (agent.state === 'asking-permission') {
    show(agentStatus, 'Your browser asks whether this page may reach the agent: choose Allow. ' +
      'If the question is gone, ask again.');
    $('connect').textContent = 'Ask again';
  } else if (agent.state === 'waiting' && agent.lastError) {
    show(agentStatus, explain(agent.lastError), false);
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
    const jobId = await agent.print({ printer, format: 'pdf', data });
    report(`Printed the sample label on ${printer ?? 'the default printer'} (job ${jobId}).`, true);
  } catch (error) {
    fail(error);
  }
});

showPaired(false);
// Where the browser will ask first, the person starts the connection once they know why.
if (await localNetworkPromptNeeded()) {
  show(agentStatus, 'Not connected yet.');
  showPermission({ asking: true });
} else {
  connect();
}
