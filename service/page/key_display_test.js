// node key_display_test.js KEY_DISPLAY_JS CHORD_CONFLICTS_JS RECORDER_SOURCE
// How chords are shown, and what a saved chord collides with.
'use strict';
const assert = require('node:assert');
const fs = require('node:fs');
const vm = require('node:vm');

const context = vm.createContext({});
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8') + '\n' + fs.readFileSync(process.argv[3], 'utf8') +
  '\nthis.display = VeltoKeyDisplay; this.conflicts = VeltoConflicts;', context);
const { display, conflicts } = context;

const shown = [
  ['key:MediaPlayPause', '播放/暂停'],
  ['key:Ctrl+MediaNext', 'Ctrl + 下一曲'],
  ['key:Shift+Primary+Q', 'Shift + Super + Q'],
  ['key:RightCtrl+K', 'RightCtrl + K'],
  ['key:Ctrl+LeftShift', 'Ctrl + LeftShift'],
  ['key:VolumeDown', '音量−'],
  ['key:F5', 'F5'],
  ['', ''],
];
for (const [binding, text] of shown) assert.strictEqual(display.text(binding), text, binding);

// Every media or system key the recorder names reads as words, not as a
// run of capitals that wraps mid-word.
const recorder = fs.readFileSync(process.argv[4], 'utf8');
const names = new Set();
for (const match of recorder.matchAll(/\{\s*\d+,\s*"((?:[^"\\]|\\.)*)"\s*\}/g)) names.add(match[1]);
assert.ok(names.has('MediaPlayPause') && names.size > 100, 'the recorder tables were not read');
const systemKeys = [...names].filter((n) => /^(Media|Volume|Brightness|KeyboardBrightness|Contrast|Launch|Mission|Display)/.test(n) ||
  ['Eject', 'Spotlight', 'Dictation', 'DoNotDisturb'].includes(n));
assert.ok(systemKeys.length >= 15, systemKeys.join());
for (const name of systemKeys) assert.notStrictEqual(display.keyText(name), name, name + ' is shown raw');

const profile = { k1: 'key:Ctrl+K', k2: 'key:F5', k3: 'key:Ctrl+K' };
assert.deepStrictEqual([...conflicts.holders(profile, 'k1', 'key:Ctrl+K')], ['k3']);
assert.deepStrictEqual([...conflicts.holders(profile, 'k2', 'key:F5')], []);
assert.deepStrictEqual([...conflicts.holders(undefined, 'k2', 'key:F5')], []);

const desktop = [
  ['key:Alt+Tab', '切换窗口'],
  ['key:RightAlt+Tab', '切换窗口'],
  ['key:RightAlt+RightShift+Tab', '反向切换窗口'],
  ['key:Alt+F4', '关闭窗口'],
  ['key:Ctrl+Alt+Delete', '注销'],
  ['key:LeftMeta', 'Super'],
  ['key:Primary+L', 'Super'],
  ['key:RightAlt+RightMeta+Tab', 'Super'],
  ['key:Tab', ''],
  ['key:Ctrl+Tab', ''],
  ['key:Alt+Shift+Q', ''],
  ['key:Ctrl+LeftAlt', ''],
];
for (const [binding, use] of desktop) {
  const said = conflicts.desktopUse(binding);
  if (use) assert.ok(said.includes(use), binding + ': ' + said);
  else assert.strictEqual(said, '', binding);
}
console.log(`key_display_test: ${shown.length} shown chords, ${systemKeys.length} system keys, ${desktop.length} desktop chords`);
