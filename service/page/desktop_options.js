'use strict';

// The settings dialog's part that belongs to the desktop app rather than to
// the service: starting at login (the app keeps it, as in its menus) and
// the help pages. Outside the desktop app there is no one to ask, and the
// switch stays hidden.
(function () {
  const box = $('start-at-login');
  // The state asked for, until the app answers.
  let wanted = null;

  // The app's answer: what the session will do at the next login. One that
  // differs from what was asked means the entry could not be changed.
  window.veltoStartAtLogin = function (enabled) {
    if (typeof enabled !== 'boolean') return;
    show($('login-message'), wanted !== null && wanted !== enabled ? '未能更改登录时启动。' : '');
    wanted = null;
    box.checked = enabled;
    $('login-row').hidden = false;
  };

  // The switch stays usable while the app answers: disabling it would take
  // the keyboard's focus away from it.
  function ask(value) {
    wanted = value;
    if (!postToBridge({ session: 0, startAtLogin: value })) $('login-row').hidden = true;
  }

  $('open-settings').addEventListener('click', () => ask(null));
  box.addEventListener('change', () => ask(box.checked));

  $('open-help').addEventListener('click', () => showHelpPage('/help/index.html'));
  // The window's Help menu item.
  window.veltoShowHelp = function () {
    if (!$('help-dialog').open) showHelpPage('/help/index.html');
  };
})();
