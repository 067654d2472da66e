'use strict';

// The kept programs in the program editor: each with its size and whether
// it is the one in use, to switch to or delete. Deleting is how room is
// made once the service keeps as many as it will. The list is built only
// while the editor is open, so a page that never shows it pays nothing.
var VeltoPrograms = (function () {
  const encoder = new TextEncoder();

  function sizeWords(program) {
    const bytes = encoder.encode(JSON.stringify(program)).length;
    return bytes < 1024 ? bytes + ' 字节' : (bytes / 1024).toFixed(1) + ' KB';
  }

  function inUse(config, name) {
    const used = config.keyboard_program;
    return !!used && used.name === name;
  }

  // The row of `name`, after the list was built again.
  function rowOf(name) {
    return name === null ? null : document.querySelector('#program-list li[data-program="' + CSS.escape(name) + '"]');
  }

  // Runs the call and rebuilds the list; the focus goes to `focusName`'s
  // row (its first button that can be used), else to the import field, never
  // to the page behind the dialog.
  async function run(call, name, done, focusName) {
    const message = $('program-message');
    try {
      await api(call, { name: name });
      message.textContent = done;
    } catch (error) {
      message.textContent = (call === 'program-delete' ? '无法删除：' : '无法切换：') + errorText(error);
    }
    render();
    const row = rowOf(focusName);
    const button = row && [...row.querySelectorAll('button')].find((b) => !b.disabled);
    (button || $('board-file')).focus();
  }

  function row(config, name, program) {
    const item = document.createElement('li');
    item.dataset.program = name;
    const title = document.createElement('span');
    title.className = 'program-name';
    title.textContent = name;
    const facts = document.createElement('span');
    facts.className = 'hint';
    const used = inUse(config, name);
    const enabled = used && config.keyboard_program_enabled === true;
    facts.textContent = sizeWords(program) + (used ? (enabled ? ' · 正在使用' : ' · 当前程序（已停用）') : '');
    item.append(title, ' ', facts);
    if (used) item.className = 'in-use';

    const choose = document.createElement('button');
    choose.type = 'button';
    choose.className = 'program-select';
    choose.textContent = enabled ? '正在使用' : '切换到此程序';
    choose.disabled = enabled;
    choose.setAttribute('aria-label', '切换到程序 ' + name);
    choose.addEventListener('click', () => run('program-select', name, '已切换到：' + name, name).catch(showError));

    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'program-delete danger';
    remove.textContent = '删除';
    remove.setAttribute('aria-label', '删除程序 ' + name);
    remove.addEventListener('click', () => {
      const next = item.nextElementSibling || item.previousElementSibling;
      const said = '已删除：' + name + (used ? '；键盘上不再运行程序。' : '');
      run('program-delete', name, said, next ? next.dataset.program : null).catch(showError);
    });
    item.append(' ', choose, ' ', remove);
    return item;
  }

  function renderList() {
    const list = $('program-list');
    if (!$('program-editor').open) {
      list.replaceChildren();
      return;
    }
    const config = settings.config || {};
    const kept = config.programs && typeof config.programs === 'object' ? config.programs : {};
    const names = Object.keys(kept);
    list.replaceChildren(...names.map((name) => row(config, name, kept[name])));
    $('program-list-title').textContent = names.length
      ? '已保存的程序（' + names.length + ' / 32）'
      : '已保存的程序：还没有';
  }

  return { render: renderList };
})();
