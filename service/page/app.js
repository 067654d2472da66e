'use strict';

// The settings page of velto-core. The API token arrives in the address
// fragment, which is never sent over the network; every API call carries it
// back in the Authorization header.
const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';

// Read by the desktop app's interface self-test as well as by this page.
var settings = { config: null };
var latest = { keyboard_live: { enabled: false } };
// The live link's last answer (docs/settings-api.md, "LIVE"); null before the first.
var liveState = null;
var recordingSession = 0;
var recording = false;
var captureStatus = 'inactive';

let catalog = { profiles: [], controls: [] };
// The capability object of the last capture status of this page's session.
let captureCapability = null;
let recordingControl = null;
let recordingProfile = null;
// The control button that opened the editor, to give the focus back.
let editorOpener = null;
// Set while the settings dialog stands over a recording it stopped.
let recordingBehindDialog = false;

const $ = (id) => document.getElementById(id);
const groups = ['top', 'bottom', 'knob', 'lever'];
const largestProgramFile = 256 * 1024;

function show(element, text) {
  element.textContent = text;
  element.hidden = !text;
}

function errorText(error) {
  return error && error.message ? error.message : String(error);
}

// Errors nobody else shows end up here, so none is swallowed.
function showError(error) {
  show($('status'), '出错了：' + errorText(error));
}

async function api(name, body) {
  let response;
  try {
    response = await fetch('/api/' + name, {
      method: 'POST',
      headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
      cache: 'no-store',
    });
  } catch (error) {
    throw new Error('无法连接 Velto 后台服务');
  }
  let answer = null;
  try {
    answer = await response.json();
  } catch (error) {
    answer = null;
  }
  if (!response.ok || !answer || typeof answer !== 'object') {
    const reason = answer && typeof answer.error === 'string' ? answer.error : 'HTTP ' + response.status;
    throw new Error(reason);
  }
  if (answer.config) {
    settings.config = answer.config;
    if (answer.config.keyboard_live) latest.keyboard_live = answer.config.keyboard_live;
  }
  if (answer.keyboard_live) latest.keyboard_live = answer.keyboard_live;
  if (typeof answer.notice === 'string') show($('notice'), answer.notice);
  return answer;
}

// ---- The page bridge to the desktop app's native capture ----

function captureBridge() {
  return window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.recordShortcut;
}

// The desktop app obeys a capture command only when its session is above
// every earlier one, for as long as it runs, across reloads of this page; so
// numbers continue from the last one this tab used.
function nextSession() {
  const last = Number(sessionStorage.getItem('velto-session') || 0);
  const next = Math.max(last + 1, Date.now());
  sessionStorage.setItem('velto-session', String(next));
  return next;
}

function postToBridge(message) {
  const bridge = captureBridge();
  if (bridge) bridge.postMessage(message);
  return !!bridge;
}

// A recorded chord: modifier prefixes and a key name joined by "+".
function validChord(value) {
  return typeof value === 'string' && value.length > 0 && value.length <= 120 && /^[\x21-\x7e]+$/.test(value);
}

window.veltoMenuChord = function (value, session, source) {
  if (!recording || session !== recordingSession) return;
  if (!validChord(value)) {
    $('capture-mode').textContent = '无法识别这个按键，请换一个。';
    return;
  }
  finishRecording(value, typeof source === 'string' ? source : 'app-window');
};

window.veltoFnStatus = function (value, session) {
  if (!recording || session !== recordingSession) return;
  if (value === 'armed') $('capture-mode').textContent = '松开 Fn 键即录制 Fn。';
  else if (value === 'unsupported') $('capture-mode').textContent = '不支持这个组合，请一次只按一个普通键。';
};

window.veltoCaptureStatus = function (status, session, capability) {
  if (session !== recordingSession || typeof status !== 'string') return;
  captureStatus = status;
  if (capability && typeof capability === 'object') {
    captureCapability = {
      eventTap: String(capability.eventTap),
      physicalGlobe: capability.physicalGlobe === true,
      globePermissionNeeded: capability.globePermissionNeeded === true,
    };
  }
  if (recording) {
    const words = { ready: '正在录制：系统级捕获已启用。', local: '正在录制：仅捕获发给本窗口的按键。', inactive: '窗口失去焦点，回到窗口后继续录制。' };
    $('capture-mode').textContent = words[status] || '';
  }
  renderPermissions();
};

// ---- Names ----

function profileById(id) {
  return catalog.profiles.find((p) => p.id === id) || null;
}

function profileId() {
  return $('profile').value;
}

function profileName(id) {
  const profile = profileById(id);
  return profile ? profile.name : id;
}

function controlLabel(id) {
  const control = catalog.controls.find((c) => c.id === id);
  return control ? control.label : id;
}

// The display text of a stored binding such as "key:Ctrl+K".
function fullName(binding) {
  return VeltoKeyDisplay.text(binding);
}

// ---- Building the page from the catalog ----

async function loadCatalog() {
  let answer;
  try {
    answer = await fetch('/catalog.json', { cache: 'no-store' });
  } catch (error) {
    throw new Error('无法连接 Velto 后台服务');
  }
  if (!answer.ok) throw new Error('无法读取按键目录（HTTP ' + answer.status + '）');
  const data = await answer.json();
  if (!data || !Array.isArray(data.profiles) || !Array.isArray(data.controls)) throw new Error('按键目录格式不对');
  for (const c of data.controls) if (!groups.includes(c.group)) throw new Error('按键目录中有未知的分组：' + c.group);
  catalog = data;
}

function buildProfiles() {
  const select = $('profile');
  select.replaceChildren();
  for (const profile of catalog.profiles) {
    const option = document.createElement('option');
    option.value = profile.id;
    option.dataset.profile = profile.id;
    option.textContent = profile.name;
    select.append(option);
  }
  select.value = catalog.profiles.length ? catalog.profiles[0].id : '';
  // The live link's profile: the same names, but its own choice.
  const pin = $('live-profile');
  pin.replaceChildren();
  for (const profile of catalog.profiles) {
    const option = document.createElement('option');
    option.value = profile.id;
    option.textContent = profile.name;
    pin.append(option);
  }
}

function buildControls() {
  for (const group of groups) $(group).replaceChildren();
  for (const control of catalog.controls) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'control';
    button.dataset.control = control.id;
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = control.label;
    const bound = document.createElement('span');
    bound.className = 'binding';
    button.append(name, bound);
    button.addEventListener('click', () => {
      editorOpener = button;
      startRecording(control.id);
    });
    $(control.group).append(button);
  }
}

// Where each control sits on the keyboard picture (564 x 260): x, y, width,
// height. The knob and the lever each take three: turned or pushed left,
// pressed, right.
const picturePlaces = {
  k1: [14, 172, 101, 34], k2: [123, 172, 101, 34], k3: [232, 172, 101, 34], k4: [341, 172, 101, 34],
  k5: [16, 214, 64, 34], k6: [88, 214, 64, 34], k7: [160, 214, 64, 34], k8: [232, 214, 64, 34],
  k9: [304, 214, 64, 34], k10: [376, 214, 64, 34],
  knob_left: [457, 24, 32, 92], knob_press: [489, 24, 32, 92], knob_right: [521, 24, 32, 92],
  lever_left: [461, 186, 29, 28], lever_press: [490, 186, 30, 28], lever_right: [520, 186, 29, 28],
};

// The picture's controls start the same recording as their tiles.
function buildPictureKeys() {
  const layer = $('picture-keys');
  layer.replaceChildren();
  for (const control of catalog.controls) {
    const place = picturePlaces[control.id];
    if (!place) continue;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'picture-key';
    // The same control's tile below takes the keyboard: the picture's keys
    // are for the pointer, not sixteen more stops on the way through.
    button.tabIndex = -1;
    button.dataset.pictureControl = control.id;
    button.title = control.label;
    button.setAttribute('aria-label', control.label);
    button.style.left = (place[0] / 564 * 100) + '%';
    button.style.top = (place[1] / 260 * 100) + '%';
    button.style.width = (place[2] / 564 * 100) + '%';
    button.style.height = (place[3] / 260 * 100) + '%';
    button.addEventListener('click', () => {
      editorOpener = button;
      startRecording(control.id);
    });
    layer.append(button);
  }
}

// ---- What the keyboard's screen shows, as velto-core streams it ----

var screenStatus = { controls: 0, level: 0, mode: 'H', linked: false };
let microphoneState = null;

// "@SMMMMBBLXN" into the page's lights.
function showStatusRecord(text) {
  if (text.length !== 11 || !/^@S[0-9A-F]{4}[0-9A-F]{2}[0-9A-F][HSGK][01]$/.test(text)) return;
  screenStatus = { controls: parseInt(text.slice(2, 6), 16), level: parseInt(text[8], 16), mode: text[9], linked: text[10] === '1' };
  const held = new Set((liveStateHeld || []));
  catalog.controls.forEach((control, index) => {
    const lit = index < 16 && (screenStatus.controls >> index) & 1;
    const key = document.querySelector('[data-picture-control="' + control.id + '"]');
    if (key) {
      key.classList.toggle('bound', !!lit);
      key.classList.toggle('held', held.has(control.id));
    }
    const tile = document.querySelector('.keyboard [data-control="' + control.id + '"]');
    if (tile) tile.classList.toggle('held', held.has(control.id));
  });
  $('screen-microphone').textContent = microphoneState && microphoneState.running ? '麦克风：' + screenStatus.level + '/15' : '';
}

// The controls the live link holds now, as the stream names them.
var liveStateHeld = [];

let lastStatusRecord = '';

function onRecord(text) {
  VeltoPanel.record(text);
  if (text.startsWith('@S')) {
    lastStatusRecord = text;
    showStatusRecord(text);
  }
}

function onMeter(meter) {
  microphoneState = meter;
  const problem = meter.wanted && typeof meter.problem === 'string' ? meter.problem : '';
  $('microphone-reason').textContent = problem;
  const help = typeof meter.help === 'string' && meter.help.startsWith('/help/') ? meter.help : '';
  $('microphone-help').hidden = !help;
  if (help) $('microphone-help').setAttribute('href', help);
  $('microphone-problem').hidden = !problem;
  renderPermissions();
  showStatusRecord(VeltoPanelStatus());
}

function VeltoPanelStatus() {
  return lastStatusRecord;
}

function screenView() {
  const profile = profileById(profileId());
  const shown = !!profile && profile.ai_screen === true && document.visibilityState === 'visible';
  return { visible: shown, profile: profile ? profile.id : '' };
}

const microphoneWords = {
  AUTHORIZED: '可以使用（声音服务器允许录音）',
  DENIED: '声音服务器拒绝了录音',
  RESTRICTED: '不可用：没有声音服务器或没有可录音的输入',
  NOT_DETERMINED: '尚未决定',
  UNAVAILABLE: '无法检查：麦克风助手未能运行',
  CHECKING: '正在检查…',
};

function selectProfile(id) {
  if (!profileById(id)) return;
  $('profile').value = id;
  render();
  VeltoPanel.refresh();
  VeltoStream.viewChanged();
}

// ---- Showing the settings ----

function bindingsOf(profile) {
  const all = settings.config && settings.config.bindings;
  return (all && all[profile]) || {};
}

function render() {
  const bindings = bindingsOf(profileId());
  for (const button of document.querySelectorAll('.keyboard [data-control]')) {
    const bound = bindings[button.dataset.control];
    const label = controlLabel(button.dataset.control);
    if (bound) VeltoKeyDisplay.fill(button.querySelector('.binding'), bound);
    else button.querySelector('.binding').textContent = '未设置';
    button.classList.toggle('bound', !!bound);
    button.setAttribute('aria-label', label + '，' + (bound ? '快捷键 ' + fullName(bound) : '未设置快捷键'));
  }
  const profile = profileById(profileId());
  $('screen-note').textContent = profile && profile.ai_screen ? '键盘屏幕预览' : '此配置不使用键盘屏幕的 AI 面板。';
  renderProgram();
  renderPermissions();
  renderLive();
  const weather = settings.config && settings.config.weather_mode;
  $('weather-mode').value = ['off', 'celsius', 'fahrenheit'].includes(weather) ? weather : 'off';
  const units = { off: '天气：关闭', celsius: '天气：°C（未连接天气来源）', fahrenheit: '天气：°F（未连接天气来源）' };
  $('screen-weather').textContent = profile && profile.ai_screen ? units[$('weather-mode').value] : '';
}

function renderPermissions() {
  const tap = $('permission-tap');
  const globe = $('permission-globe');
  if (!captureCapability) {
    tap.textContent = globe.textContent = '尚未录制';
  } else {
    tap.textContent = captureCapability.eventTap === 'local' ? '未启用：只能录制发给本窗口的按键' : '已启用';
    if (captureCapability.physicalGlobe) globe.textContent = '已启用';
    else if (captureCapability.globePermissionNeeded) globe.textContent = '需要授权才能读取外接键盘的 Fn 键';
    else globe.textContent = '未找到可读取 Fn 键的外接键盘';
  }
  const status = microphoneState && typeof microphoneState.status === 'string' ? microphoneState.status : 'CHECKING';
  $('permission-microphone').textContent = microphoneWords[status] || microphoneWords.UNAVAILABLE;
  const canAsk = (recording || recordingBehindDialog) && !!captureBridge();
  $('request-permission').disabled = !canAsk || (captureCapability && captureCapability.eventTap !== 'local');
  $('request-globe-permission').disabled = !canAsk || !(captureCapability && captureCapability.globePermissionNeeded);
  $('permissions-hint').textContent = canAsk ? '授权后录制会自动重新开始。' : '录制快捷键时才能请求权限。';
}

const programTemplate = {
  kind: 'keyboard',
  version: 2,
  name: '我的程序',
  events: { k1: [{ key: 'Ctrl+C' }], k2: [{ text: '你好' }, { delay_ms: 100 }, { key: 'Enter' }] },
};

function renderProgram() {
  const config = settings.config || {};
  const program = config.keyboard_program;
  $('board-program-name').textContent = program && typeof program.name === 'string' ? program.name : '无';
  // The button says what it will do; the state beside it says what is.
  const enabled = !!program && config.keyboard_program_enabled === true;
  $('board-state').textContent = !program ? '' : enabled ? '已在键盘上启用' : '已停用';
  $('board-toggle').textContent = enabled ? '停用此程序' : '在键盘上启用此程序';
  $('board-toggle').dataset.enabled = String(enabled);
  // Only while the editor shows it: a program can be 64 KB of text. The
  // service keeps its members in the order the user wrote them.
  $('program-json').textContent = $('program-editor').open ? JSON.stringify(program || programTemplate, null, 2) : '';
  $('program-json-title').textContent = program ? '当前程序的 JSON：' : '尚未导入程序；下面是程序 JSON 的示例。';
  VeltoPrograms.render();
}

// ---- Recording a shortcut ----

function startRecording(control) {
  recordingControl = control;
  recordingProfile = profileId();
  recordingSession = nextSession();
  recording = true;
  captureStatus = 'inactive';
  $('capture-target').textContent = controlLabel(control) + ' · ' + profileName(recordingProfile);
  VeltoUndo.recordingStarted(recordingProfile, control);
  $('capture-chord').textContent = '请按下快捷键…';
  $('capture-chord').classList.add('listening');
  $('capture-mode').textContent = '';
  show($('editor-message'), '');
  $('binding-success').hidden = true;
  $('capture-actions').hidden = false;
  $('capture-retry').hidden = true;
  $('capture-options').open = false;
  if (!$('editor').open) $('editor').showModal();
  $('capture-chord').focus();
  postToBridge({ session: recordingSession, active: true });
  renderPermissions();
}

function stopRecording() {
  if (!recording) return;
  recording = false;
  $('capture-chord').classList.remove('listening');
  postToBridge({ session: nextSession(), active: false });
  renderPermissions();
}

async function finishRecording(chord, source) {
  stopRecording();
  const control = recordingControl;
  const profile = recordingProfile;
  const binding = 'key:' + chord;
  const previous = bindingsOf(profile)[control] || null;
  VeltoKeyDisplay.fill($('capture-chord'), binding);
  try {
    await api('binding', { app: profile, control: control, binding: binding });
  } catch (error) {
    show($('editor-message'), '未能保存：' + errorText(error));
    $('capture-retry').hidden = false;
    $('capture-retry').focus();
    return;
  }
  render();
  VeltoUndo.saved(profile, control, previous, binding);
  $('binding-success').dataset.captureSource = source;
  $('success-close').focus();
}

async function clearBinding() {
  stopRecording();
  const previous = bindingsOf(recordingProfile)[recordingControl] || null;
  try {
    await api('binding', { app: recordingProfile, control: recordingControl, binding: null });
    render();
    VeltoUndo.cleared(recordingProfile, recordingControl, previous);
  } catch (error) {
    show($('editor-message'), '未能清除：' + errorText(error));
  }
}

// Every key belongs to the recorder while it records. The desktop app
// captures natively and reports through veltoMenuChord; keys that reach the
// page itself are recorded here.
document.addEventListener('keydown', (event) => {
  if (!recording || !$('editor').open || $('settings').open) return;
  event.preventDefault();
  event.stopPropagation();
  if (event.repeat) return;
  const chord = VeltoKeys.chordOf(event);
  if (chord === undefined) $('capture-mode').textContent = '无法录制这个按键，请换一个。';
  if (chord) finishRecording(chord, 'web-key');
}, true);

// ---- The settings dialog ----

function openSettings() {
  // The dialog gets the keys: native capture, which would take them for
  // the recording behind it, stops first, and closing the dialog starts
  // nothing again by itself.
  recordingBehindDialog = recording;
  if (recording) {
    stopRecording();
    $('capture-chord').textContent = '录制已停止';
    $('capture-retry').hidden = false;
  }
  api('microphone').then((answer) => {
    if (answer && answer.microphone && typeof answer.microphone === 'object') onMeter(answer.microphone);
  }).catch(() => {});
  render();
  show($('settings-message'), '');
  $('settings').showModal();
}

async function changeWeather() {
  const mode = $('weather-mode').value;
  show($('settings-message'), '');
  try {
    await api('weather-mode', { mode: mode });
  } catch (error) {
    show($('settings-message'), '未能保存天气设置：' + errorText(error));
  }
  render();
}

function askPermission(kind) {
  if (!recording && !recordingBehindDialog) return;
  // Asked from over a stopped recording: the user wants it back, with the
  // permission.
  if (!recording) {
    recordingBehindDialog = false;
    $('settings').close();
    startRecording(recordingControl);
  }
  const message = { session: recordingSession };
  message[kind] = true;
  postToBridge(message);
  $('permissions-hint').textContent = '已请求授权；授权后录制会自动重新开始。';
}

// ---- The program editor ----

function setProgramBusy(busy) {
  const hasProgram = !!(settings.config && settings.config.keyboard_program);
  $('board-file').disabled = busy;
  $('board-copy').disabled = busy;
  $('board-toggle').disabled = busy || !hasProgram;
}

async function openProgramEditor() {
  $('program-message').textContent = '';
  setProgramBusy(true);
  $('program-editor').showModal();
  try {
    await api('settings');
    render();
    setProgramBusy(false);
    $('board-file').focus();
  } catch (error) {
    $('program-message').textContent = '无法读取设置：' + errorText(error);
  }
}

async function importProgram(input) {
  const file = input.files && input.files[0];
  if (!file) return;
  setProgramBusy(true);
  try {
    if (file.size > largestProgramFile) throw new Error('文件太大，程序文件最多 256 KB');
    let program;
    try {
      program = JSON.parse(await file.text());
    } catch (error) {
      throw new Error('不是 JSON 文件');
    }
    if (!program || typeof program !== 'object' || Array.isArray(program)) throw new Error('不是键盘程序');
    await api('program', { program: program });
    $('program-message').textContent = '已导入并启用：' + program.name + (liveWorking() ? '' : '。' + liveCondition);
  } catch (error) {
    $('program-message').textContent = '无法导入：' + errorText(error);
  }
  input.value = '';
  render();
  setProgramBusy(false);
}

async function toggleProgram() {
  const enabled = $('board-toggle').dataset.enabled !== 'true';
  setProgramBusy(true);
  try {
    await api('program-enable', { enabled: enabled });
    if (!enabled) $('program-message').textContent = '程序已停用。';
    else $('program-message').textContent = liveWorking() ? '程序已在键盘上启用。' : '程序已启用。' + liveCondition;
  } catch (error) {
    $('program-message').textContent = '无法切换：' + errorText(error);
  }
  render();
  setProgramBusy(false);
}

async function copyProgram() {
  const text = $('program-json').textContent;
  try {
    await navigator.clipboard.writeText(text);
    $('program-message').textContent = '已复制程序 JSON。';
  } catch (error) {
    const range = document.createRange();
    range.selectNodeContents($('program-json'));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    $('program-json').focus();
    $('program-message').textContent = '已选中程序 JSON，请按 Ctrl+C 复制。';
  }
}

// ---- The live link ----

const liveCondition = '打开实时连接并连接键盘后，程序在键盘上生效。';
const livePollMs = 1500;
let livePollTimer = 0;
let livePolling = false;

const grabWords = {
  waiting: '等待所有按键松开后接管',
  grabbed: '已接管',
  busy: '被另一个程序独占',
  denied: '没有权限打开',
  failed: '无法读取',
};

// The live link takes the keyboard's keys now: running, and a keyboard grabbed.
function liveWorking() {
  return !!liveState && liveState.running === true && Array.isArray(liveState.devices) &&
    liveState.devices.some((device) => device && device.grab === 'grabbed');
}

function liveSwitchOn() {
  const link = settings.config && settings.config.keyboard_live;
  return !!link && link.enabled === true;
}

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

function deviceLine(device) {
  const item = document.createElement('li');
  const grab = textOf(device.grab);
  let line = textOf(device.name) || '键盘';
  const facts = [];
  if (textOf(device.node)) facts.push(device.node);
  if (Number.isInteger(device.firmware_revision)) facts.push('固件版本 ' + device.firmware_revision);
  if (facts.length) line += '（' + facts.join('，') + '）';
  line += '：' + (grabWords[grab] || grab || '未知');
  if (textOf(device.detail)) line += '。' + device.detail;
  item.textContent = line;
  if (grab === 'grabbed') item.className = 'grabbed';
  else if (['busy', 'denied', 'failed'].includes(grab)) item.className = 'refused';
  return item;
}

function outputWords(state) {
  const why = textOf(state.output_error) ? '：' + state.output_error : '';
  if (!state.running) return '—';
  if (state.output === 'uinput') return 'Velto 虚拟键盘（uinput）';
  if (state.output === 'xtest') return 'X11 模拟输入（XTest）' + why;
  return '无' + why;
}

function summaryWords(state) {
  if (!liveSwitchOn()) return '实时连接已关闭：键盘按原样工作，这里的设置不在键盘上生效。';
  if (!state) return '正在读取实时连接的状态…';
  if (liveWorking()) return '实时连接已打开：按下键盘上的按键即执行这里的设置。';
  return '实时连接已打开，但尚未生效。';  // why, and its help, show below
}

function renderLive() {
  const on = liveSwitchOn();
  const toggle = $('live-toggle');
  toggle.setAttribute('aria-checked', String(on));
  toggle.textContent = on ? '已打开' : '已关闭';
  toggle.title = on ? '关闭实时连接' : '打开实时连接';
  const state = liveState;
  $('live-summary').textContent = summaryWords(state);

  const devices = $('live-devices');
  devices.replaceChildren();
  const list = state && Array.isArray(state.devices) ? state.devices.filter((d) => d && typeof d === 'object') : [];
  for (const device of list) devices.append(deviceLine(device));
  if (!list.length) {
    const item = document.createElement('li');
    item.textContent = state && state.running ? '未连接 Velto 键盘' : '—';
    devices.append(item);
  }
  $('live-output').textContent = state ? outputWords(state) : '—';

  const config = settings.config || {};
  const pinned = typeof config.pinned_profile === 'string' ? config.pinned_profile : 'office';
  const pin = $('live-profile');
  if (document.activeElement !== pin) pin.value = pinned;
  const active = state && state.running ? textOf(state.profile) : '';
  $('live-active').textContent = active && active !== pinned ? '正在使用：' + profileName(active) : '';
  const last = state ? textOf(state.last_control) : '';
  const step = state ? textOf(state.program_step) : '';
  $('live-last').textContent = last ? controlLabel(last) + (step ? '（' + step + '）' : '') : '—';

  // A refusal shows with its help section; a link that is off refuses nothing.
  const help = on && state && typeof state.help === 'string' && state.help.startsWith('/help/') ? state.help : '';
  let reason = on && state && !liveWorking() ? textOf(state.reason) : '';
  if (!reason && help) reason = (state && textOf(state.output_error)) || '有一项被拒绝。';
  $('live-reason').textContent = reason;
  $('live-help').hidden = !help;
  if (help) $('live-help').setAttribute('href', help);
  $('live-problem').hidden = !reason;
  if (typeof renderFollow === 'function') renderFollow(state);
}

async function refreshLive() {
  try {
    const answer = await api('live');
    liveState = answer && answer.live && typeof answer.live === 'object' ? answer.live : null;
  } catch (error) {
    liveState = null;
    renderLive();
    $('live-summary').textContent = '无法读取实时连接的状态：' + errorText(error);
    return;
  }
  renderLive();
}

// Polls while the page is in view; a hidden page costs the service nothing.
function scheduleLivePoll() {
  clearTimeout(livePollTimer);
  livePollTimer = 0;
  if (document.visibilityState !== 'visible') return;
  livePollTimer = setTimeout(async () => {
    livePollTimer = 0;
    if (livePolling) return;
    livePolling = true;
    await refreshLive();
    livePolling = false;
    scheduleLivePoll();
  }, livePollMs);
}

async function toggleLive() {
  const enabled = !liveSwitchOn();
  const toggle = $('live-toggle');
  toggle.disabled = true;
  try {
    await api('keyboard-live-enable', { enabled: enabled });
  } catch (error) {
    toggle.disabled = false;
    $('live-summary').textContent = '未能切换实时连接：' + errorText(error);
    return;
  }
  toggle.disabled = false;
  renderLive();
  await refreshLive();
}

async function pinProfile() {
  const profile = $('live-profile').value;
  try {
    await api('pin-profile', { profile: profile });
  } catch (error) {
    renderLive();
    $('live-summary').textContent = '未能更换生效配置：' + errorText(error);
    return;
  }
  renderLive();
  await refreshLive();
}

// The help page opens inside this page, which keeps its place and its token.
function openHelp(event) {
  event.preventDefault();
  const href = $('live-help').getAttribute('href') || '';
  showHelpPage(href);
}

// ---- Whole-device reset ----

function openReset() {
  show($('reset-message'), '');
  $('reset-settings-confirm').disabled = false;
  $('reset-settings-cancel').disabled = false;
  $('reset-settings-dialog').showModal();
  $('reset-settings-cancel').focus();
}

async function confirmReset() {
  $('reset-settings-confirm').disabled = true;
  $('reset-settings-cancel').disabled = true;
  try {
    await api('reset');
  } catch (error) {
    show($('reset-message'), '未能恢复默认设置：' + errorText(error));
    $('reset-settings-confirm').disabled = false;
    $('reset-settings-cancel').disabled = false;
    return;
  }
  location.reload();
}

// ---- Wiring ----

function on(id, type, handler) {
  $(id).addEventListener(type, (event) => {
    const result = handler(event);
    if (result && typeof result.catch === 'function') result.catch(showError);
  });
}

on('profile', 'change', () => selectProfile(profileId()));
// A click on a listed profile picks it, also where the list box itself does not.
on('profile', 'click', (event) => {
  const option = event.target.closest && event.target.closest('option');
  if (option && option.value !== profileId()) selectProfile(option.value);
});

on('success-close', 'click', () => $('editor').close());
on('success-again', 'click', () => startRecording(recordingControl));
on('capture-retry', 'click', () => startRecording(recordingControl));
on('capture-cancel', 'click', () => $('editor').close());
on('capture-clear', 'click', clearBinding);
on('capture-permissions', 'click', openSettings);
// A dialog's close event comes a task after close(): the editor may already
// be open again for the next recording, which must go on.
on('editor', 'close', () => {
  if ($('editor').open) return;
  stopRecording();
  if (editorOpener && document.contains(editorOpener)) editorOpener.focus();
});

on('open-settings', 'click', openSettings);
on('settings-close', 'click', () => $('settings').close());
on('settings', 'close', () => {
  recordingBehindDialog = false;
  renderPermissions();
});
on('weather-mode', 'change', changeWeather);
on('request-permission', 'click', () => askPermission('requestPermission'));
on('request-globe-permission', 'click', () => askPermission('requestGlobePermission'));

on('open-program', 'click', openProgramEditor);
on('program-close', 'click', () => $('program-editor').close());
on('program-editor', 'close', renderProgram);
on('board-file', 'change', (event) => importProgram(event.target));
on('board-toggle', 'click', toggleProgram);
on('board-copy', 'click', copyProgram);

on('live-toggle', 'click', toggleLive);
on('live-profile', 'change', pinProfile);
on('live-help', 'click', openHelp);
on('help-close', 'click', () => $('help-dialog').close());
document.addEventListener('visibilitychange', scheduleLivePoll);
document.addEventListener('visibilitychange', () => VeltoStream.viewChanged());

on('factory-reset-main', 'click', openReset);
on('reset-settings-cancel', 'click', () => $('reset-settings-dialog').close());
on('reset-settings-confirm', 'click', confirmReset);

window.addEventListener('unhandledrejection', (event) => showError(event.reason));

// What the keyboard's screen shows for the chosen profile.
function panelState() {
  const profile = profileById(profileId());
  const bindings = bindingsOf(profileId());
  let mask = 0;
  catalog.controls.forEach((control, index) => {
    if (index < 16 && bindings[control.id]) mask |= 1 << index;
  });
  return { profile: profile, controls: mask, recording: recording, linked: latest.keyboard_live.enabled === true };
}

(async () => {
  try {
    await loadCatalog();
    buildProfiles();
    buildControls();
    buildPictureKeys();
    await api('settings');
    await api('state');
    // The page opens on the profile the live link uses, whose screen the
    // keyboard shows.
    const pinned = settings.config && settings.config.pinned_profile;
    if (profileById(pinned)) $('profile').value = pinned;
    render();
    document.body.dataset.ready = 'true';
    refreshLive().then(scheduleLivePoll);
  } catch (error) {
    showError(error);
    return;
  }
  VeltoPanel.start($('ai-panel'), panelState, showError);
  VeltoStream.start({
    token: token,
    api: api,
    record: onRecord,
    meter: onMeter,
    held: (ids) => {
      liveStateHeld = ids;
      showStatusRecord(VeltoPanelStatus());
    },
    connected: () => {},
  }, screenView);
})();
