'use strict';

// The keyboard screen's preview on the settings page: feeds the display
// kernel (dashboard.js) the records velto-core streams from what really
// happens (the clock, the controls bound and held, the microphone's level,
// the mode, whether the live link holds a keyboard, a program's steps) and
// paints "#ai-panel". The canvas says which kernel build painted
// (data-renderer), which profile and frame it shows (data-frame) and the
// last status word (data-status). The kernel is loaded the first time a
// profile with a screen is shown, so a page that never shows one never
// fetches, parses or compiles it.
var VeltoPanel = (function () {
  const every = 250;
  let kernel = null;
  let loading = false;
  let failed = null;
  let canvas = null;
  let readState = null;
  let layout = null;
  let frames = 0;
  // Records not yet given to the kernel, and the latest of each kind, which
  // a kernel loaded later starts from.
  let queued = [];
  const latest = {};

  const two = (n) => String(n).padStart(2, '0');

  function describe(state) {
    const clock = latest.T || '';
    const time = clock.length === 18 ? clock.slice(10, 12) + ':' + clock.slice(12, 14) : '--:--';
    const status = latest.S || '';
    const level = status.length === 11 ? parseInt(status[8], 16) : 0;
    return '键盘屏幕：' + state.profile.name + '，' + time + (level ? '，麦克风 ' + level + '/15' : '');
  }

  function update(force) {
    const state = readState();
    if (!state.profile || !state.profile.ai_screen) {
      canvas.hidden = true;
      return;
    }
    canvas.hidden = false;
    if (!kernel) {
      if (!loading) {
        loading = true;
        loadKernel().catch(failed);
      }
      return;
    }
    const tick = Math.floor(performance.now());
    if (layout !== state.profile.layout) {
      layout = state.profile.layout;
      kernel.event('layout', layout, tick);
      force = true;
    }
    if (queued.length) {
      kernel.event('sample', queued, tick);
      queued = [];
    }
    if (kernel.paint(tick, force)) {
      frames += 1;
      canvas.dataset.frame = state.profile.id + '/' + frames;
      if (latest.S) canvas.dataset.status = latest.S;
      canvas.setAttribute('aria-label', describe(state));
    }
  }

  function loadScript(url) {
    return new Promise((resolve, reject) => {
      const element = document.createElement('script');
      element.src = url;
      element.onload = resolve;
      element.onerror = () => reject(new Error('显示内核未能加载'));
      document.head.append(element);
    });
  }

  // dashboard.js carries the loader (VeltoLCD) and the script build.
  async function loadKernel() {
    if (typeof VeltoLCD === 'undefined') await loadScript('/ai-screens/dashboard.js');
    kernel = await VeltoLCD.load('/ai-screens/dashboard.wasm', '/ai-screens/dashboard.js', canvas.getContext('2d'));
    canvas.dataset.renderer = kernel.kind;
    queued = Object.keys(latest).sort().reverse().map((kind) => latest[kind]);
    update(true);
  }

  // read() answers {profile}; a kernel that cannot be loaded is reported
  // to onFailure(error).
  function start(element, read, onFailure) {
    canvas = element;
    readState = read;
    failed = onFailure;
    update(false);
    setInterval(() => update(false), every);
  }

  // Shows a change (another profile) at once rather than at the next step.
  function refresh() {
    if (canvas) update(true);
  }

  // One record of the stream: painted at once where the screen shows.
  function record(text) {
    if (typeof text !== 'string' || text.length < 2 || text[0] !== '@') return;
    latest[text[1]] = text;
    if (kernel) {
      queued.push(text);
      // A hidden screen takes none; the latest of each kind is enough then.
      if (queued.length > 256) queued = Object.keys(latest).map((kind) => latest[kind]);
    }
    if (canvas && kernel && !canvas.hidden) update(false);
  }

  return { start: start, refresh: refresh, record: record };
})();
