'use strict';

// The API token arrives in the address fragment, which is never sent over the
// network; every API call carries it back in the Authorization header.
const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';

var settings = { config: null };
var latest = { keyboard_live: { enabled: false } };
var recordingSession = 0;
var recording = false;
var captureStatus = 'inactive';
let recordingControl = null;

const $ = (id) => document.getElementById(id);

async function api(name, body) {
  const response = await fetch('/api/' + name, {
    method: 'POST',
    headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {}),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(answer.error || ('HTTP ' + response.status));
  if (answer.config) settings.config = answer.config;
  if (answer.keyboard_live) latest.keyboard_live = answer.keyboard_live;
  return answer;
}

function captureBridge() {
  return window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.recordShortcut;
}

// Session numbers must keep growing for the life of the desktop app, across
// reloads of this page, so they continue from the last one this tab used.
function nextSession() {
  const last = Number(sessionStorage.getItem('velto-session') || 0);
  const next = Math.max(last + 1, Date.now());
  sessionStorage.setItem('velto-session', String(next));
  return next;
}

function postCapture(session, active) {
  const bridge = captureBridge();
  if (bridge) bridge.postMessage({ session: session, active: active });
}

function profile() { return $('profile').value; }

function controlLabel(control) {
  const button = document.querySelector('.keyboard [data-control="' + control + '"]');
  return button ? button.dataset.label : control;
}

function profileLabel() { return $('profile').selectedOptions[0].textContent; }

function fullName(binding) {
  if (typeof binding !== 'string') return '';
  return binding.startsWith('key:') ? binding.slice(4) : binding;
}

function render() {
  const bindings = (settings.config && settings.config.bindings[profile()]) || {};
  for (const button of document.querySelectorAll('.keyboard [data-control]')) {
    if (!button.dataset.label) button.dataset.label = button.textContent;
    button.textContent = button.dataset.label;
    const bound = bindings[button.dataset.control];
    if (bound) {
      const small = document.createElement('span');
      small.className = 'binding';
      small.textContent = fullName(bound);
      button.append(small);
    }
  }
  const program = settings.config && settings.config.keyboard_program;
  $('board-program-name').textContent = program ? program.name : '无';
  $('board-toggle').setAttribute('aria-pressed', String(!!(settings.config && settings.config.keyboard_program_enabled)));
}

// Chords the page sees itself; the desktop app reports the rest natively.
function chordOf(event) {
  const names = { Escape: 'Esc', ' ': 'Space', ArrowLeft: 'Left', ArrowRight: 'Right', ArrowUp: 'Up', ArrowDown: 'Down' };
  if (['Control', 'Alt', 'Shift', 'Meta'].includes(event.key)) return null;
  let key = names[event.key] || event.key;
  if (/^Key[A-Z]$/.test(event.code)) key = event.code.slice(3);
  else if (/^Digit[0-9]$/.test(event.code)) key = event.code.slice(5);
  else if (key.length === 1) key = key.toUpperCase();
  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push('Primary');
  parts.push(key);
  return parts.join('+');
}

function startRecording(control) {
  recordingControl = control;
  recordingSession = nextSession();
  recording = true;
  captureStatus = 'inactive';
  $('capture-target').textContent = controlLabel(control) + ' · ' + profileLabel();
  $('capture-chord').textContent = '请按下快捷键…';
  $('capture-mode').textContent = '';
  $('binding-success').hidden = true;
  $('editor').showModal();
  $('capture-chord').focus();
  postCapture(recordingSession, true);
}

function stopRecording() {
  if (!recording) return;
  recording = false;
  postCapture(nextSession(), false);
}

async function finishRecording(chord, source) {
  stopRecording();
  $('capture-chord').textContent = chord;
  const binding = 'key:' + chord;
  await api('binding', { app: profile(), control: recordingControl, binding: binding });
  $('success-target').textContent = controlLabel(recordingControl) + ' · ' + profileLabel();
  $('success-shortcut').textContent = fullName(binding);
  $('binding-success').dataset.captureSource = source;
  $('binding-success').hidden = false;
  render();
}

window.veltoMenuChord = function (value, session, source) {
  if (!recording || session !== recordingSession || typeof value !== 'string') return;
  finishRecording(value, String(source)).catch(showError);
};

window.veltoFnStatus = function (value, session) {
  if (!recording || session !== recordingSession) return;
  $('capture-mode').textContent = value === 'armed' ? '松开 Fn 即录制 Fn' : '此键盘不支持单独录制 Fn';
};

window.veltoCaptureStatus = function (status, session, capability) {
  if (session !== recordingSession) return;
  captureStatus = String(status);
  const eventTap = capability && capability.eventTap;
  $('capture-mode').textContent = status === 'inactive' ? '' : '原生录制：' + (eventTap || status);
};

function showError(error) { $('status').textContent = '出错了：' + error.message; }

document.addEventListener('keydown', (event) => {
  if (!recording || !$('editor').open) return;
  const chord = chordOf(event);
  if (!chord) return;
  event.preventDefault();
  finishRecording(chord, 'web-key').catch(showError);
});

for (const button of document.querySelectorAll('.keyboard [data-control]'))
  button.addEventListener('click', () => startRecording(button.dataset.control));

$('profile').addEventListener('change', render);
$('success-close').addEventListener('click', () => $('editor').close());
$('editor').addEventListener('close', stopRecording);

$('open-program').addEventListener('click', () => $('program-editor').showModal());
$('program-close').addEventListener('click', () => $('program-editor').close());

$('board-file').addEventListener('change', async (event) => {
  const file = event.target.files[0];
  if (!file) return;
  try {
    const program = JSON.parse(await file.text());
    await api('program', { program: program });
    $('program-message').textContent = '已导入并启用：' + program.name;
  } catch (error) {
    $('program-message').textContent = '无法导入：' + error.message;
  }
  event.target.value = '';
  render();
});

$('board-toggle').addEventListener('click', async () => {
  const enabled = $('board-toggle').getAttribute('aria-pressed') !== 'true';
  try {
    await api('program-enable', { enabled: enabled });
  } catch (error) {
    $('program-message').textContent = error.message;
  }
  render();
});

(async () => {
  try {
    await api('settings');
    await api('state');
    render();
    document.body.dataset.ready = 'true';
  } catch (error) {
    showError(error);
  }
})();
