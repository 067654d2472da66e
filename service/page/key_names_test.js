// node key_names_test.js KEY_NAMES_JS RECORDER_SOURCE
// The chords the page makes of its own key events: a table of cases, and
// every name it can give is one the desktop app's recorder gives too (read
// from the recorder's key and media tables).
'use strict';
const assert = require('node:assert');
const fs = require('node:fs');
const vm = require('node:vm');

const context = vm.createContext({});
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8') + '\nthis.VeltoKeys = VeltoKeys;', context);
const { chordOf, keyName, track, forget } = context.VeltoKeys;

const key = (code, more) => Object.assign({ code: code, key: '', ctrlKey: false, altKey: false, shiftKey: false, metaKey: false }, more);
const cases = [
  [key('KeyQ', { key: 'q' }), 'Q'],
  [key('KeyQ', { key: 'ф' }), 'Q'], // another layout: the physical key counts
  [key('Digit1', { key: '!', shiftKey: true }), 'Shift+1'],
  [key('KeyK', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+K'],
  [key('KeyK', { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }), 'Ctrl+Alt+Shift+Primary+K'],
  [key('Backquote'), 'Backtick'],
  [key('Escape'), 'Esc'],
  [key('Enter'), 'Enter'],
  [key('NumpadEnter'), 'NumpadEnter'],
  [key('Backspace'), 'Backspace'],
  [key('Delete'), 'Delete'],
  [key('Insert'), 'Help'],
  [key('Space', { ctrlKey: true }), 'Ctrl+Space'],
  [key('ArrowLeft'), 'Left'],
  [key('Backslash'), '\\'],
  [key('F5'), 'F5'],
  [key('F20'), 'F20'],
  [key('Numpad7'), 'Numpad7'],
  [key('NumLock'), 'NumpadClear'],
  [key('MediaPlayPause'), 'MediaPlayPause'],
  [key('AudioVolumeMute'), 'VolumeMute'],
  [key('ShiftLeft', { key: 'Shift', shiftKey: true }), null],
  [key('', { key: 'Control', ctrlKey: true }), null],
  [key('F21'), undefined],
  [key('BrowserBack'), undefined],
  [key(''), undefined],
];
for (const [event, chord] of cases) assert.strictEqual(chordOf(event), chord, JSON.stringify(event));

// Modifier keys pressed before the key, as WebKitGTK reports them: the
// families' flags on the key's event, except that Super sets no metaKey.
// The names are the recorder's for the same keys.
const flagOf = { Control: 'ctrlKey', Alt: 'altKey', Shift: 'shiftKey' };
function typed(modifiers, code, flags) {
  const state = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };
  for (const m of modifiers) {
    const family = m.replace(/(Left|Right)$/, '');
    if (flagOf[family]) state[flagOf[family]] = true;
    track(key(m, Object.assign({ type: 'keydown', key: family }, state)));
  }
  const event = key(code, Object.assign({ type: 'keydown' }, state, flags));
  track(event);
  const chord = chordOf(event);
  track(key(code, Object.assign({ type: 'keyup' }, state, flags)));
  for (const m of modifiers.slice().reverse()) track(key(m, Object.assign({ type: 'keyup' }, state)));
  return chord;
}
const sided = [
  [['MetaLeft'], 'KeyK', 'Primary+K'],
  [['MetaRight'], 'KeyK', 'RightMeta+K'],
  [['ControlRight'], 'KeyK', 'RightCtrl+K'],
  [['ControlLeft', 'ControlRight'], 'KeyK', 'LeftCtrl+RightCtrl+K'],
  [['ControlRight', 'ShiftRight'], 'KeyK', 'RightCtrl+RightShift+K'],
  [['AltRight'], 'KeyT', 'RightAlt+T'],
  [['ControlLeft', 'AltLeft'], 'KeyT', 'Ctrl+Alt+T'],
  [['MetaLeft'], 'Space', 'Primary+Space'],
];
for (const [modifiers, code, chord] of sided) assert.strictEqual(typed(modifiers, code), chord, modifiers.join('+'));
// A right Ctrl released while another window had the focus: the next key's
// event says Ctrl is up.
track(key('ControlRight', { type: 'keydown', key: 'Control', ctrlKey: true }));
assert.strictEqual(chordOf(key('KeyK', { type: 'keydown' })) , 'K');
track(key('KeyK', { type: 'keydown' }));
assert.strictEqual(chordOf(key('KeyK', { type: 'keydown' })), 'K');
// Super has no such word; losing the focus forgets it.
track(key('MetaLeft', { type: 'keydown', key: 'Meta' }));
forget();
assert.strictEqual(chordOf(key('KeyK', { type: 'keydown' })), 'K');

// The recorder's names: the entries {code, "name"} of its tables.
const recorder = fs.readFileSync(process.argv[3], 'utf8');
const names = new Set();
for (const match of recorder.matchAll(/\{\s*\d+,\s*"((?:[^"\\]|\\.)*)"\s*\}/g)) names.add(match[1].replace(/\\(.)/g, '$1'));
assert.ok(names.has('Backtick') && names.has('MediaPlayPause') && names.size > 100, 'the recorder tables were not read');
const codes = [];
for (let c = 65; c <= 90; c++) codes.push('Key' + String.fromCharCode(c));
for (let d = 0; d <= 9; d++) codes.push('Digit' + d, 'Numpad' + d);
for (let f = 1; f <= 24; f++) codes.push('F' + f);
codes.push('Backquote', 'Minus', 'Equal', 'BracketLeft', 'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Comma',
  'Period', 'Slash', 'IntlBackslash', 'IntlYen', 'IntlRo', 'Enter', 'Tab', 'Space', 'Backspace', 'Escape', 'Delete',
  'Insert', 'Help', 'Home', 'End', 'PageUp', 'PageDown', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'CapsLock',
  'ContextMenu', 'Lang1', 'Lang2', 'NumLock', 'NumpadDecimal', 'NumpadMultiply', 'NumpadAdd', 'NumpadDivide',
  'NumpadEnter', 'NumpadSubtract', 'NumpadEqual', 'NumpadComma', 'AudioVolumeUp', 'AudioVolumeDown', 'AudioVolumeMute',
  'MediaPlayPause', 'MediaTrackNext', 'MediaTrackPrevious', 'MediaStop', 'PrintScreen', 'ScrollLock', 'Pause');
let named = 0;
for (const code of codes) {
  const name = keyName(code);
  if (name === null) continue;
  named++;
  assert.ok(names.has(name), `${code} becomes "${name}", which the recorder never names`);
}
assert.ok(named > 90);
console.log(`key_names_test: ${cases.length + sided.length} cases, ${named} key codes named as the recorder names them`);
