'use strict';

// How the page shows a stored chord to a person. The stored text keeps the
// recorder's names (docs/settings-api.md, CHORD); only what is shown
// changes: media and system keys as short words or keycap symbols, and
// Super for the key the recorder calls Primary.
var VeltoKeyDisplay = (function () {
  const words = {
    Primary: 'Super', LeftMeta: 'LeftSuper', RightMeta: 'RightSuper',
    MediaPlayPause: '播放/暂停', MediaNext: '下一曲', MediaPrevious: '上一曲',
    MediaFastForward: '快进', MediaRewind: '快退',
    VolumeUp: '音量+', VolumeDown: '音量−', VolumeMute: '静音',
    BrightnessUp: '亮度+', BrightnessDown: '亮度−',
    KeyboardBrightnessUp: '键盘背光+', KeyboardBrightnessDown: '键盘背光−', KeyboardBrightnessToggle: '键盘背光',
    ContrastUp: '对比度+', ContrastDown: '对比度−', DisplayMirror: '镜像显示',
    Eject: '⏏', LaunchPanel: '启动面板', Launchpad: '启动台', MissionControl: '调度中心', Spotlight: '搜索',
    Dictation: '听写', DoNotDisturb: '勿扰', ContextMenu: '菜单',
    Left: '←', Right: '→', Up: '↑', Down: '↓', Backtick: '`',
  };

  function keyText(name) {
    return Object.prototype.hasOwnProperty.call(words, name) ? words[name] : name;
  }

  // The shown names of a stored binding ("key:Ctrl+K") or chord, key by key
  // (no recorder name holds a "+").
  function parts(binding) {
    if (typeof binding !== 'string' || !binding) return [];
    const chord = binding.startsWith('key:') ? binding.slice(4) : binding;
    return chord.split('+').map(keyText);
  }

  function text(binding) {
    return parts(binding).join(' + ');
  }

  // Fills `element` with the chord, each key in a box that never wraps
  // inside itself; the chord may wrap between keys. Its text stays
  // text(binding).
  function fill(element, binding) {
    const keys = parts(binding);
    const nodes = [];
    keys.forEach((key, index) => {
      if (index) nodes.push(document.createTextNode(' + '));
      const box = document.createElement('span');
      box.className = 'key';
      box.textContent = key;
      nodes.push(box);
    });
    element.replaceChildren(...nodes);
  }

  return { keyText: keyText, parts: parts, text: text, fill: fill };
})();
