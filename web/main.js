// The page talks to the host only through window.__CORVANE__ (invoke + listen), which the host
// injects at document start; nothing here is loaded from the network.

// Must match the default of the CMake option CORVANE_RELAY_URL.
const RELAY_BASE_URL = 'https://relay.corvane.app';

const SENSITIVE_TOOLS = ['write_file', 'shell_exec', 'desktop_control'];

const MODE_CLASS = {
  disabled: 'active-disabled',
  require_enable: 'active-require',
  pre_authorized: 'active-preauth',
};

const TOOL_DISPLAY_NAMES = {
  write_file: 'Write files',
  shell_exec: 'Run commands',
  desktop_control: 'Control mouse & keyboard',
};

const STATUS_LABELS = {
  connected: 'Connected',
  connecting: 'Connecting…',
  disconnected: 'Disconnected',
};

const MAX_LOG_ENTRIES = 20;
const REGISTERED_PAUSE_MS = 800;
const COPIED_MS = 2000;
const SESSION_ACTIVE_MS = 3000;
const TIME_REFRESH_MS = 30000;

// The last answer of get_config or register_device: an AppConfig record, or null.
let settings = null;
// Oldest first; rendered newest first.
const activityLog = [];

const $ = (id) => document.getElementById(id);
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function endpointUrl(username) {
  return `https://${username}.${new URL(RELAY_BASE_URL).hostname}/mcp`;
}

async function initAll() {
  try {
    await init();
    await initActivityLog();
  } catch (error) {
    console.error(error);
  }
}

async function init() {
  const { invoke, listen } = window.__CORVANE__;
  settings = await invoke('get_config');
  if (settings?.username) {
    showMain();
    setEndpoint(settings.username);
    loadToolStates();
  } else {
    showSetup();
  }
  await listen('connection-status', (event) => setStatus(event.payload));
  await listen('tool-enabled', (event) => showSessionEnabled(event.payload?.tool));
}

async function initActivityLog() {
  const { listen } = window.__CORVANE__;
  await listen('tool-called', (event) => {
    const { tool, summary, ok, ts } = event.payload;
    activityLog.push({ tool, summary, ok, ts });
    if (activityLog.length > MAX_LOG_ENTRIES) {
      activityLog.shift();
    }
    renderActivityLog();
  });
}

function showSetup() {
  $('main-screen').style.display = 'none';
  $('setup-screen').style.display = 'flex';
}

function showMain() {
  $('setup-screen').style.display = 'none';
  $('main-screen').style.display = 'flex';
}

async function register() {
  const { invoke } = window.__CORVANE__;
  const button = $('register-btn');
  const status = $('setup-status');
  button.disabled = true;
  status.textContent = 'Registering your device…';
  try {
    settings = await invoke('register_device');
  } catch (error) {
    status.textContent = `Registration failed: ${error}`;
    button.disabled = false;
    return;
  }
  status.textContent = 'Connected! Setting up…';
  await delay(REGISTERED_PAUSE_MS);
  showMain();
  setEndpoint(settings.username);
  loadToolStates();
}

function setEndpoint(username) {
  $('endpoint-url').textContent = endpointUrl(username);
}

function setStatus(word) {
  $('status-dot').className = `status-dot ${word}`;
  $('status-text').textContent = Object.hasOwn(STATUS_LABELS, word) ? STATUS_LABELS[word] : word;
}

async function copyEndpoint() {
  if (!settings?.username) {
    return;
  }
  await navigator.clipboard.writeText(endpointUrl(settings.username));
  const button = document.querySelector('.copy-btn');
  button.textContent = 'Copied!';
  setTimeout(() => {
    button.textContent = 'Copy';
  }, COPIED_MS);
}

function loadToolStates() {
  const modes = settings?.tool_auth_modes ?? {};
  for (const key of SENSITIVE_TOOLS) {
    applyAuthMode(key, Object.hasOwn(modes, key) ? modes[key] : 'require_enable');
  }
  updateWarningBanner();
}

function applyAuthMode(key, mode) {
  const control = $(`auth-${key}`);
  if (!control) {
    return;
  }
  for (const button of control.querySelectorAll('.auth-btn')) {
    button.className = 'auth-btn';
    if (button.dataset.mode === mode && Object.hasOwn(MODE_CLASS, mode)) {
      button.classList.add(MODE_CLASS[mode]);
    }
  }
}

function confirmationText(key) {
  const name = Object.hasOwn(TOOL_DISPLAY_NAMES, key) ? TOOL_DISPLAY_NAMES[key] : key;
  return [
    `Set "${name}" to Always on?`,
    'The tool will be available to your AI immediately — without a per-session prompt.',
    'Only do this if you fully trust your AI assistant and the sessions you run.',
  ].join('\n\n');
}

async function setAuthMode(key, mode) {
  if (mode === 'pre_authorized' && !window.confirm(confirmationText(key))) {
    return;
  }
  // The choice shows at once; a failed save is only logged and the buttons keep it.
  applyAuthMode(key, mode);
  updateWarningBanner();
  const { invoke } = window.__CORVANE__;
  try {
    await invoke('set_tool_auth_mode', { tool: key, mode });
    settings = await invoke('get_config');
  } catch (error) {
    console.error('Failed to save auth mode:', error);
  }
}

function updateWarningBanner() {
  const anyAlwaysOn = SENSITIVE_TOOLS.some((key) =>
    $(`auth-${key}`)?.querySelector('.active-preauth'));
  $('warning-banner').classList.toggle('visible', Boolean(anyAlwaysOn));
}

function showSessionEnabled(tool) {
  const button = $(`auth-${tool}`)?.querySelector('[data-mode="require_enable"]');
  if (!button) {
    return;
  }
  button.textContent = '✓ Active';
  setTimeout(() => {
    button.textContent = 'Ask me';
  }, SESSION_ACTIVE_MS);
}

async function openAccountPage() {
  if (!settings?.token) {
    return;
  }
  const { invoke } = window.__CORVANE__;
  await invoke('open_url', { url: `${RELAY_BASE_URL}/account?token=${settings.token}` });
}

async function openWebsite() {
  const { invoke } = window.__CORVANE__;
  await invoke('open_url', { url: RELAY_BASE_URL });
}

function renderActivityLog() {
  const list = $('activity-log');
  for (const row of list.querySelectorAll('.activity-item')) {
    row.remove();
  }
  const empty = $('activity-empty');
  if (activityLog.length === 0) {
    empty.style.display = '';
    return;
  }
  empty.style.display = 'none';
  for (const entry of [...activityLog].reverse()) {
    const row = document.createElement('div');
    row.className = entry.ok === false ? 'activity-item activity-error' : 'activity-item';
    row.append(
      textPart('activity-tool', entry.tool),
      textPart('activity-summary', entry.summary || ''),
    );
    const time = textPart('activity-time', formatRelativeTime(entry.ts));
    time.dataset.ts = entry.ts;
    row.append(time);
    list.append(row);
  }
}

// Tool names and summaries come from the remote assistant: always text, never markup.
function textPart(className, text) {
  const span = document.createElement('span');
  span.className = className;
  span.textContent = text;
  return span;
}

function formatRelativeTime(ts) {
  const seconds = Math.floor((Date.now() - new Date(ts).getTime()) / 1000);
  if (seconds < 5) {
    return 'now';
  }
  if (seconds < 60) {
    return `${seconds}s`;
  }
  if (seconds < 3600) {
    return `${Math.floor(seconds / 60)}m`;
  }
  return `${Math.floor(seconds / 3600)}h`;
}

function refreshActivityTimes() {
  for (const time of document.querySelectorAll('[data-ts]')) {
    time.textContent = formatRelativeTime(time.dataset.ts);
  }
}

Object.assign(window, { register, copyEndpoint, setAuthMode, openAccountPage, openWebsite });

setInterval(refreshActivityTimes, TIME_REFRESH_MS);
initAll();
