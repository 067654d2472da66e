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

  const modifierCodes = [
    'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight', 'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight',
  ];

  // The chord of a page key event; null for a modifier alone (the chord comes
  // with the key) and undefined for a key the recorder has no name for.
  function chordOf(event) {
    if (modifierCodes.includes(event.code) || ['Control', 'Alt', 'Shift', 'Meta', 'OS'].includes(event.key)) return null;
    const name = keyName(event.code);
    if (!name) return undefined;
    const parts = [];
    if (event.ctrlKey) parts.push('Ctrl');
    if (event.altKey) parts.push('Alt');
    if (event.shiftKey) parts.push('Shift');
    if (event.metaKey) parts.push('Primary');
    parts.push(name);
    return parts.join('+');
  }

  return { keyName: keyName, chordOf: chordOf };
})();
