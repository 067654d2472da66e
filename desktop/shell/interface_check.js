// The interface self-test's check, evaluated again and again in the settings
// page's main frame as "(<this text>)(windowKey)". Each evaluation looks at
// the page, moves the check on by one step where it can and answers at once:
// false (not finished), {postTestKey: "Q" or "Fn"} (press that key natively),
// {testError: text}, or the receipt. Its state lives in the page (window
// members, and the session storage item "velto-native-verifier" across the
// reloads that a whole-device reset causes), so checks that poll in parallel
// see the same progress. windowKey: the app also presses keys natively.
(windowKey) => {
  const storageKey = 'velto-native-verifier';
  const byId = (id) => document.getElementById(id);
  const officeDocument = {
    kind: 'keyboard',
    version: 2,
    name: 'Velto 自检程序',
    events: { k1: [{ key: 'Esc' }], knob_right: [{ key: 'Right' }], lever_left: [{ key: 'Left' }] },
  };

  // Neither the element nor any ancestor is hidden or not displayed.
  const shown = (element) => {
    for (let e = element; e; e = e.parentElement) {
      if (e.hidden || getComputedStyle(e).display === 'none') return false;
    }
    return !!element;
  };
  const hasNoMembers = (value) => !!value && typeof value === 'object' && Object.keys(value).length === 0;
  const store = (receipt) => sessionStorage.setItem(storageKey, JSON.stringify(receipt));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function waitFor(condition) {
    for (let i = 0; i < 150; i++) {
      if (condition()) return;
      await sleep(35);
    }
    throw new Error('editor transition timed out');
  }

  function rendered() {
    const version = byId('version');
    const panels = byId('panels');
    return document.title === 'Velto' && !!document.body && document.body.dataset.ready === 'true' &&
      !!version && version.textContent === 'Velto v1.0' && !!panels && panels.naturalWidth === 564 &&
      document.querySelectorAll('#profile option').length === 11 &&
      document.querySelectorAll('.keyboard [data-control]').length === 16 &&
      document.querySelectorAll('#bottom button').length === 6;
  }

  // Some pixel after the first has another first colour channel and is opaque.
  function showsContent(canvas) {
    const data = canvas.getContext('2d').getImageData(0, 0, 428, 142).data;
    for (let at = 4; at < data.length; at += 4) {
      if (data[at] !== data[0] && data[at + 3] === 255) return true;
    }
    return false;
  }

  async function fingerprint(context, x, y, width, height) {
    const bytes = context.getImageData(x, y, width, height).data;
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return Array.from(digest).join('.');
  }

  async function kernelRun(url) {
    const canvas = document.createElement('canvas');
    canvas.width = 428;
    canvas.height = 142;
    const context = canvas.getContext('2d');
    const kernel = await VeltoLCD.load(url, '/ai-screens/dashboard.js', context);
    const started = performance.now();
    let tick = 0;
    kernel.event('layout', 'ChatGPT', tick);
    for (const code of ['H', 'S', 'G']) {
      for (let i = 0; i < 600; i++) {
        kernel.event('sample', ['@T202612022146593A', '@SFFFF74C' + code + '1'], tick);
        tick += 10000;
      }
    }
    kernel.paint(tick, true);
    const ms = Math.round(performance.now() - started);
    const whole = await fingerprint(context, 0, 0, 428, 142);

    kernel.event('sample', ['@T202612022146593A', '@SFFFF74CK1', '@D1KR0101'], tick);
    kernel.paint(tick, true);
    const stepBefore = await fingerprint(context, 0, 28, 270, 110);
    kernel.event('sample', ['@T202612022146593A', '@SFFFF74CK1', '@D1KX0102'], tick);
    kernel.paint(tick, true);
    const stepChanged = (await fingerprint(context, 0, 28, 270, 110)) !== stepBefore;
    const dateBefore = await fingerprint(context, 270, 0, 158, 72);
    kernel.event('sample', ['@T202612032146594A', '@SFFFF74CK1', '@D1KX0102'], tick);
    kernel.paint(tick, true);
    const dateChanged = (await fingerprint(context, 270, 0, 158, 72)) !== dateBefore;
    return { kind: kernel.kind, ms: ms, whole: whole, changes: stepChanged && dateChanged };
  }

  async function programImport() {
    byId('open-settings').click();
    const dialog = byId('settings');
    const settingsShown = !!dialog && dialog.open && !!dialog.querySelector('#permissions') &&
      !!dialog.querySelector('#weather-mode');
    if (dialog) dialog.close();

    byId('open-program').click();
    await waitFor(() => !byId('board-copy').disabled && byId('program-editor').open);
    const transfer = new DataTransfer();
    transfer.items.add(new File([JSON.stringify(officeDocument)], 'Velto.json', { type: 'application/json' }));
    const input = byId('board-file');
    input.files = transfer.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    const toggle = byId('board-toggle');
    await waitFor(() => toggle.dataset.enabled === 'true');
    const imported = byId('board-program-name').textContent === officeDocument.name &&
      byId('program-message').textContent.includes('已导入并启用');
    toggle.click();
    await waitFor(() => toggle.dataset.enabled === 'false');
    const config = (await api('settings')).config;
    const board = settingsShown && imported && !!config.keyboard_program &&
      config.keyboard_program.name === officeDocument.name && config.keyboard_program_enabled === false;
    byId('program-close').click();
    return board;
  }

  async function recordOnce(receipt, input, expected, source) {
    document.querySelector('#bottom button[data-control="k5"]').click();
    if (!receipt.oldStart) receipt.oldStart = recordingSession;
    const editor = byId('editor');
    const options = byId('capture-options');
    if (!editor.open || (options && options.open) || byId('edit-program')) {
      throw new Error('a single click must immediately start shortcut recording');
    }
    if (byId('manual') || byId('chord') || editor.textContent.includes('用文字填写') || editor.textContent.includes('手动输入')) {
      throw new Error('the shortcut recorder contains a manual text entry');
    }
    if (source === 'web-key') {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'q', code: 'KeyQ', bubbles: true, cancelable: true }));
    } else {
      window.veltoRequestTestKey = input;
    }
    const success = byId('binding-success');
    await waitFor(() => editor.open && shown(success));
    const close = byId('success-close');
    if (!editor.contains(success) || !close || close.textContent.trim() !== '完成') {
      throw new Error('confirmation must remain in the same editor until Done');
    }
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'x', code: 'KeyX', bubbles: true, cancelable: true }));
    document.dispatchEvent(new KeyboardEvent('keyup', { key: 'x', code: 'KeyX', bubbles: true, cancelable: true }));
    await sleep(650);
    if (!editor.open || !shown(success) || recording) {
      throw new Error('confirmation was dismissed or shortcut capture remained active');
    }
    const bindings = (await api('settings')).config.bindings || {};
    const office = bindings.office || {};
    if (Object.keys(office).length !== 1 || office.k5 !== 'key:' + expected) {
      throw new Error('binding is missing or was saved to another key');
    }
    const target = byId('success-target').textContent;
    if (!target.includes('下排左一') || !target.includes('日常办公') ||
        byId('success-shortcut').textContent !== fullName(office.k5) || success.dataset.captureSource !== source) {
      throw new Error('missing explicit confirmation, target, shortcut or input source');
    }
    close.click();
    await waitFor(() => !editor.open);
  }

  async function mainCheck() {
    const board = await programImport();
    const primary = await kernelRun('/ai-screens/dashboard.wasm');
    const fallback = await kernelRun('/ai-screens/assets.js');
    const receipt = {
      ok: board && primary.whole === fallback.whole && primary.changes && fallback.changes &&
        fallback.kind === 'javascript',
      engine: 'WKWebView',
      board: board,
      lcd: byId('ai-panel').dataset.renderer,
      primary_ms: primary.ms,
      fallback_ms: fallback.ms,
    };
    if (!receipt.ok) throw new Error('editor or LCD smoke test failed');

    document.querySelector('[data-profile="office"]').click();
    await recordOnce(receipt, 'Q', 'Q', 'web-key');
    receipt.directCapture = true;
    receipt.successDialog = true;
    receipt.confirmationUntilDone = true;
    receipt.noManualShortcut = true;
    if (windowKey) {
      await recordOnce(receipt, 'Q', 'Q', 'app-window');
      receipt.nativeWindowKey = true;
      await recordOnce(receipt, 'Fn', 'Fn', 'app-window');
      receipt.nativeFnFlags = true;
    }
    const lastKey = windowKey ? 'Fn' : 'Q';

    await api('binding', { app: 'chatgpt', control: 'k2', binding: 'key:F5' });
    await api('keyboard-live-enable', { enabled: true });

    const reset = byId('factory-reset-main');
    const settingsDialog = byId('settings');
    if (!reset || reset.getBoundingClientRect().width === 0 || (settingsDialog && settingsDialog.open)) {
      throw new Error('whole-device reset entry missing from the home screen');
    }
    const dialog = byId('reset-settings-dialog');
    reset.click();
    await waitFor(() => dialog.open);
    if (document.activeElement !== byId('reset-settings-cancel')) throw new Error('reset confirmation focus');
    byId('reset-settings-cancel').click();
    await waitFor(() => !dialog.open);
    const kept = (await api('settings')).config;
    const live = (await api('state')).keyboard_live;
    const keptBindings = kept.bindings || {};
    if (!kept.keyboard_program || kept.keyboard_program.name !== officeDocument.name ||
        !keptBindings.office || keptBindings.office.k5 !== 'key:' + lastKey ||
        !keptBindings.chatgpt || keptBindings.chatgpt.k2 !== 'key:F5' || !live || live.enabled !== true) {
      throw new Error('cancelling whole-device reset changed a layout');
    }

    reset.click();
    await waitFor(() => dialog.open);
    receipt.homeReset = true;
    receipt.oldStop = recordingSession;
    window.veltoResetRequested = true;
    store(receipt);
    byId('reset-settings-confirm').click();
  }

  // The page reloaded after a confirmed reset; `receipt` is what the check
  // stored before.
  function afterReset(receipt) {
    if (window.veltoResetRequested === true) return false;
    if (!window.veltoCheckingAfterReset) {
      const config = settings.config;
      const resetShown = byId('reset-settings-dialog').open;
      if (!config || config.keyboard_program !== null || config.keyboard_program_enabled ||
          !hasNoMembers(config.bindings) || !hasNoMembers(config.programs) ||
          latest.keyboard_live.enabled !== false || resetShown) {
        return false;
      }
      if (!windowKey) return Object.assign(receipt, { reset: true });
      window.veltoCheckingAfterReset = true;
      document.querySelector('[data-profile="office"]').click();
      document.querySelector('#bottom [data-control="k5"]').click();
      if (!byId('editor').open || document.activeElement !== byId('capture-chord')) {
        return { testError: 'reset did not return focus to the shortcut recorder on the first click' };
      }
      const session = recordingSession;
      // What the page before the reset may still have in flight; the new
      // recording must survive all of it.
      window.veltoMenuChord('F9', receipt.oldStart, 'app-window');
      window.veltoCaptureStatus('inactive', receipt.oldStart);
      captureBridge().postMessage({ active: false, session: receipt.oldStop });
      receipt.oldStart = session;
      store(receipt);
      window.veltoRequestTestKey = receipt.afterResetQ ? 'Fn' : 'Q';
      return false;
    }
    const success = byId('binding-success');
    if (!shown(success)) return false;
    const expected = receipt.afterResetQ ? 'Fn' : 'Q';
    const office = (settings.config.bindings || {}).office || {};
    const shortcut = byId('success-shortcut').textContent;
    if (success.dataset.captureSource !== 'app-window' || office.k5 !== 'key:' + expected ||
        shortcut !== fullName(office.k5)) {
      return { testError: 'wrong first shortcut after reset: ' + shortcut };
    }
    if (receipt.afterResetQ) return Object.assign(receipt, { reset: true, afterResetFn: true });
    byId('success-close').click();
    byId('factory-reset-main').click();
    window.veltoResetRequested = true;
    receipt.afterResetQ = true;
    receipt.oldStop = recordingSession;
    store(receipt);
    byId('reset-settings-confirm').click();
    return false;
  }

  if (!rendered()) return false;

  if (window.veltoRequestTestKey) {
    const key = window.veltoRequestTestKey;
    window.veltoRequestTestKey = undefined;
    return { postTestKey: key };
  }

  const stored = sessionStorage.getItem(storageKey);
  if (stored !== null) return afterReset(JSON.parse(stored));

  if (window.veltoLCDCheck) {
    return typeof window.veltoLCDCheck.testError === 'string' ? { testError: window.veltoLCDCheck.testError } : false;
  }

  const canvas = byId('ai-panel');
  if (!canvas) return false;
  if (!shown(canvas)) document.querySelector('[data-profile="chatgpt"]').click();
  if (!(canvas.dataset.frame || '').startsWith('chatgpt/') || !showsContent(canvas)) return false;

  window.veltoLCDCheck = { pending: true };
  mainCheck().catch((error) => {
    window.veltoLCDCheck = { testError: error && error.message ? error.message : String(error) };
  });
  return false;
}
