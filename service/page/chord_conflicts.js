'use strict';

// What a newly saved chord collides with: another control of the same
// profile holding it, or the desktop using it for itself. The page warns and
// offers a way out; it never refuses, since a user may want either.
var VeltoConflicts = (function () {
  // Sides do not matter to the desktop: RightAlt+Tab switches windows too.
  const families = {
    LeftCtrl: 'Ctrl', RightCtrl: 'Ctrl', LeftAlt: 'Alt', RightAlt: 'Alt', LeftShift: 'Shift', RightShift: 'Shift',
    Primary: 'Super', LeftMeta: 'Super', RightMeta: 'Super',
  };
  const order = ['Ctrl', 'Alt', 'Shift', 'Super'];

  // Chords window managers and desktops keep for themselves by default.
  const desktopChords = {
    'Alt+Tab': '切换窗口',
    'Alt+Shift+Tab': '反向切换窗口',
    'Alt+Backtick': '切换同一程序的窗口',
    'Alt+F1': '打开应用程序菜单',
    'Alt+F2': '运行命令',
    'Alt+F4': '关闭窗口',
    'Alt+Space': '打开窗口菜单',
    'Ctrl+Alt+Delete': '注销',
    'Ctrl+Alt+Left': '切换工作区',
    'Ctrl+Alt+Right': '切换工作区',
    'Ctrl+Alt+Up': '切换工作区',
    'Ctrl+Alt+Down': '切换工作区',
  };

  // "RightAlt+LeftShift+Tab" → "Alt+Shift+Tab"; a modifier alone stays a family name.
  function normal(chord) {
    const names = chord.split('+');
    const key = names[names.length - 1];
    const held = new Set(names.slice(0, -1).map((n) => families[n] || n));
    if (families[key]) held.add(families[key]);
    const prefix = order.filter((f) => held.has(f));
    for (const other of held) if (!order.includes(other)) prefix.push(other);
    return families[key] ? prefix.join('+') : prefix.concat(key).join('+');
  }

  function chordOf(binding) {
    return typeof binding === 'string' && binding.startsWith('key:') ? binding.slice(4) : '';
  }

  // The other controls of `bindings` (one profile's) holding `binding`.
  function holders(bindings, control, binding) {
    return Object.keys(bindings || {}).filter((id) => id !== control && bindings[id] === binding);
  }

  // What the desktop does with the chord, or '' when it leaves it alone.
  function desktopUse(binding) {
    const chord = chordOf(binding);
    if (!chord) return '';
    const plain = normal(chord);
    if (Object.prototype.hasOwnProperty.call(desktopChords, plain)) return desktopChords[plain];
    if (plain.split('+').includes('Super')) return 'Super 键的组合多由桌面使用（活动概览、窗口和工作区）';
    return '';
  }

  return { holders: holders, desktopUse: desktopUse, normal: normal };
})();
