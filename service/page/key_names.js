'use strict';

// The chords of the keys the page sees itself, named as the desktop app's
// recorder names the same keys, so that a chord recorded by the page and one
// captured natively are texts of one vocabulary.
var VeltoKeys = (function () {
  // Web key codes (the physical key) to recorder names.
  const keyNames = {
    Backquote: 'Backtick', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\',
    Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/', IntlBackslash: 'IntlBackslash',
    IntlYen: 'IntlYen', IntlRo: 'IntlRo', Enter: 'Enter', Tab: 'Tab', Space: 'Space', Backspace: 'Backspace',
    Escape: 'Esc', Delete: 'Delete', Insert: 'Help', Help: 'Help', Home: 'Home', End: 'End', PageUp: 'PageUp',
    PageDown: 'PageDown', ArrowLeft: 'Left', ArrowRight: 'Right', ArrowUp: 'Up', ArrowDown: 'Down',
    CapsLock: 'CapsLock', ContextMenu: 'ContextMenu', Lang1: 'Lang1', Lang2: 'Lang2', NumLock: 'NumpadClear',
    NumpadDecimal: 'NumpadDecimal', NumpadMultiply: 'NumpadMultiply', NumpadAdd: 'NumpadAdd',
    NumpadDivide: 'NumpadDivide', NumpadEnter: 'NumpadEnter', NumpadSubtract: 'NumpadSubtract',
    NumpadEqual: 'NumpadEqual', NumpadComma: 'NumpadComma', AudioVolumeUp: 'VolumeUp',
    AudioVolumeDown: 'VolumeDown', AudioVolumeMute: 'VolumeMute', MediaPlayPause: 'MediaPlayPause',
    MediaTrackNext: 'MediaNext', MediaTrackPrevious: 'MediaPrevious',
  };

  function keyName(code) {
    if (/^Key[A-Z]$/.test(code)) return code.slice(3);
    if (/^Digit[0-9]$/.test(code)) return code.slice(5);
    if (/^Numpad[0-9]$/.test(code)) return code;
    if (/^F([1-9]|1[0-9]|20)$/.test(code)) return code;
    return Object.prototype.hasOwnProperty.call(keyNames, code) ? keyNames[code] : null;
  }

  // The modifier families in chord order, each with its left and right key.
  // A key event tells only whether a family is held, and WebKitGTK does not
  // even say that of Super; the sides come from the modifier keys' own
  // events, as the recorder reads them from the keyboard.
  const families = [
    { prefix: 'Ctrl', flag: 'ctrlKey', left: ['ControlLeft'], right: ['ControlRight'], names: ['LeftCtrl', 'RightCtrl'] },
    { prefix: 'Alt', flag: 'altKey', left: ['AltLeft'], right: ['AltRight'], names: ['LeftAlt', 'RightAlt'] },
    { prefix: 'Shift', flag: 'shiftKey', left: ['ShiftLeft'], right: ['ShiftRight'], names: ['LeftShift', 'RightShift'] },
    { prefix: 'Primary', flag: 'metaKey', left: ['MetaLeft', 'OSLeft'], right: ['MetaRight', 'OSRight'], names: ['LeftMeta', 'RightMeta'] },
  ];
  const modifierCodes = families.flatMap((family) => family.left.concat(family.right));

  // The modifier keys held now, by side.
  const held = new Set();
  function sideOf(code) {
    for (const family of families) {
      if (family.left.includes(code)) return family.names[0];
      if (family.right.includes(code)) return family.names[1];
    }
    return null;
  }

  // Follows the modifier keys; every key event of the page passes here
  // before the recorder reads it.
  function track(event) {
    const side = sideOf(event.code);
    if (side) {
      if (event.type === 'keydown') held.add(side);
      else if (event.type === 'keyup') held.delete(side);
      return;
    }
    // A family the event says is up was released where the page did not
    // see it (another window had the focus). Super has no such word.
    for (const family of families) {
      if (family.flag !== 'metaKey' && !event[family.flag]) family.names.forEach((name) => held.delete(name));
    }
  }

  // Keys released while the page had no focus never reach it.
  function forget() {
    held.clear();
  }

  // The chord of a page key event; null for a modifier alone (the chord comes
  // with the key) and undefined for a key the recorder has no name for. One
  // held member of a family is named by the family, unless it is the right
  // one; both are named by their sides, as the recorder names them.
  function chordOf(event) {
    if (modifierCodes.includes(event.code) || ['Control', 'Alt', 'Shift', 'Meta', 'OS', 'Super'].includes(event.key)) return null;
    const name = keyName(event.code);
    if (!name) return undefined;
    const parts = [];
    for (const family of families) {
      // Held sides count while the event agrees; Super it never reports.
      const agrees = event[family.flag] || family.flag === 'metaKey';
      const members = agrees ? family.names.filter((side) => held.has(side)) : [];
      if (!event[family.flag] && members.length === 0) continue;
      if (members.length === 2) parts.push(members[0], members[1]);
      else if (members.length === 1 && members[0] === family.names[1]) parts.push(members[0]);
      else parts.push(family.prefix);
    }
    parts.push(name);
    return parts.join('+');
  }

  if (typeof document !== 'undefined') {
    document.addEventListener('keydown', track, true);
    document.addEventListener('keyup', track, true);
    window.addEventListener('blur', forget);
  }

  return { keyName: keyName, chordOf: chordOf, track: track, forget: forget };
})();
