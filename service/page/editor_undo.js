'use strict';

// The shortcut editor's way back. Every key is recordable, Esc and Tab too,
// so a keyboard user cannot cancel a recording by a key; instead each save
// or clear in the editor can be undone from its confirmation, putting back
// exactly what the change replaced. The confirmation also says what the new
// chord collides with and offers to move it.
var VeltoUndo = (function () {
  // The bindings to put back, newest change last: {app, control, binding}.
  let steps = [];
  let undoing = false;

  function fillChord(element, binding) {
    if (binding) VeltoKeyDisplay.fill(element, binding);
    else element.textContent = '未设置';
  }

  // The editor opens on the binding a recording would replace. Recording
  // again in the same editor adds to what one undo puts back: it returns to
  // the binding the editor was opened on.
  function recordingStarted(profile, control) {
    if (!$('editor').open) steps = [];
    fillChord($('capture-previous'), bindingsOf(profile)[control] || null);
  }

  function original() {
    return steps.length ? steps[0].binding : null;
  }

  function confirmation(verb, profile, control, shown) {
    $('success-verb').textContent = verb;
    $('success-target').textContent = controlLabel(control) + ' · ' + profileName(profile);
    fillChord($('success-shortcut'), shown);
    $('success-undo').hidden = false;
    $('success-undo').disabled = false;
    $('binding-success').hidden = false;
    $('capture-actions').hidden = true;
    $('capture-mode').textContent = '';
  }

  function replacedWords(previous) {
    return previous ? '原来是 ' + fullName(previous) + '；选“撤销”即改回。' : '原来未设置；选“撤销”即改回。';
  }

  function showConflicts(profile, control, binding) {
    const others = VeltoConflicts.holders(bindingsOf(profile), control, binding);
    const use = VeltoConflicts.desktopUse(binding);
    const lines = [];
    if (others.length) {
      lines.push(fullName(binding) + ' 也在' + others.map((id) => '“' + controlLabel(id) + '”').join('、') +
        '上（' + profileName(profile) + '）：按下其中任一个都会发出它。');
    }
    if (use) lines.push(fullName(binding) + ' 由桌面使用：' + use + '。按下这个按键时，桌面可能先接走它。');
    $('conflict-text').textContent = lines.join(' ');
    const move = $('conflict-move');
    move.hidden = !others.length;
    move.disabled = false;
    move.textContent = '移到这里：从' + others.map((id) => '“' + controlLabel(id) + '”').join('、') + '上移除';
    move.dataset.controls = others.join(' ');
    $('binding-conflict').hidden = !lines.length;
  }

  // A chord was saved on `control` in place of `previous` (null: none).
  function saved(profile, control, previous, binding) {
    steps.push({ app: profile, control: control, binding: previous });
    confirmation('已保存', profile, control, binding);
    show($('success-replaced'), replacedWords(original()));
    showConflicts(profile, control, binding);
  }

  function cleared(profile, control, previous) {
    steps.push({ app: profile, control: control, binding: previous });
    confirmation('已清除', profile, control, null);
    show($('success-replaced'), replacedWords(original()));
    $('binding-conflict').hidden = true;
    $('success-close').focus();
  }

  async function moveHere() {
    const move = $('conflict-move');
    const profile = recordingProfile;
    const controls = (move.dataset.controls || '').split(' ').filter(Boolean);
    const moved = bindingsOf(profile)[controls[0]];
    move.disabled = true;
    try {
      for (const control of controls) {
        await api('binding', { app: profile, control: control, binding: null });
        steps.push({ app: profile, control: control, binding: moved });
      }
    } catch (error) {
      show($('editor-message'), '未能移动：' + errorText(error));
      move.disabled = false;
      return;
    }
    render();
    $('conflict-text').textContent = '已从' + controls.map((id) => '“' + controlLabel(id) + '”').join('、') + '上移除。';
    move.hidden = true;
    $('success-close').focus();
  }

  // Puts back what this editor changed, newest first.
  async function undo() {
    if (undoing || !steps.length) return;
    undoing = true;
    $('success-undo').disabled = true;
    const first = steps[0];
    try {
      for (const step of steps.slice().reverse()) await api('binding', step);
    } catch (error) {
      show($('editor-message'), '未能撤销：' + errorText(error));
      $('success-undo').disabled = false;
      undoing = false;
      render();
      return;
    }
    steps = [];
    undoing = false;
    render();
    confirmation('已撤销', first.app, first.control, first.binding);
    fillChord($('capture-chord'), first.binding);
    fillChord($('capture-previous'), first.binding);
    $('success-undo').hidden = true;
    show($('success-replaced'), first.binding ? '已改回原来的快捷键。' : '已改回未设置。');
    $('binding-conflict').hidden = true;
    $('success-close').focus();
  }

  $('success-undo').addEventListener('click', () => undo().catch(showError));
  $('conflict-move').addEventListener('click', () => moveHere().catch(showError));

  return { recordingStarted: recordingStarted, saved: saved, cleared: cleared };
})();
