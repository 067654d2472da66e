'use strict';

// The keyboard screen's preview on the settings page: feeds the display
// kernel (dashboard.js) the records the keyboard would show for the chosen
// profile (the host's clock, which controls carry a shortcut, whether a
// recording runs, whether the live display is on) and paints "#ai-panel".
// The canvas says which kernel build painted (data-renderer) and which
// profile and frame it shows (data-frame).
var VeltoPanel = (function () {
  const every = 250;
  let kernel = null;
  let canvas = null;
  let readState = null;
  let layout = null;
  let frames = 0;

  const two = (n) => String(n).padStart(2, '0');
  const hex = (n, width) => n.toString(16).toUpperCase().padStart(width, '0');

  // "@TYYYYMMDDhhmmssWA": local time, weekday 1 (Monday) to 7, set by the host.
  function stamp(now) {
    const weekday = now.getDay() === 0 ? 7 : now.getDay();
    return '@T' + now.getFullYear() + two(now.getMonth() + 1) + two(now.getDate()) + two(now.getHours()) +
      two(now.getMinutes()) + two(now.getSeconds()) + weekday + 'A';
  }

  // "@SMMMMBBLXN": the controls that carry a shortcut, full brightness, no
  // microphone level, K while a shortcut is recorded and H otherwise, and
  // whether the live display is on.
  function statusWord(state) {
    return '@S' + hex(state.controls & 0xffff, 4) + 'FF' + '0' + (state.recording ? 'K' : 'H') + (state.linked ? '1' : '0');
  }

  function describe(state, now) {
    return '键盘屏幕：' + state.profile.name + '，' + two(now.getHours()) + ':' + two(now.getMinutes()) +
      (state.recording ? '，正在录制快捷键' : '');
  }

  function update(force) {
    const state = readState();
    if (!state.profile || !state.profile.ai_screen) {
      canvas.hidden = true;
      return;
    }
    canvas.hidden = false;
    if (!kernel) return;
    const tick = Math.floor(performance.now());
    if (layout !== state.profile.layout) {
      layout = state.profile.layout;
      kernel.event('layout', layout, tick);
      force = true;
    }
    const now = new Date();
    kernel.event('sample', [stamp(now), statusWord(state)], tick);
    if (kernel.paint(tick, force)) {
      frames += 1;
      canvas.dataset.frame = state.profile.id + '/' + frames;
      canvas.setAttribute('aria-label', describe(state, now));
    }
  }

  // read() answers {profile, controls, recording, linked}.
  async function start(element, read) {
    canvas = element;
    readState = read;
    update(false);
    kernel = await VeltoLCD.load('/ai-screens/dashboard.wasm', '/ai-screens/dashboard.js', canvas.getContext('2d'));
    canvas.dataset.renderer = kernel.kind;
    update(true);
    setInterval(() => update(false), every);
  }

  // Shows a change (another profile) at once rather than at the next step.
  function refresh() {
    if (canvas) update(true);
  }

  return { start: start, refresh: refresh };
})();
