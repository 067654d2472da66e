'use strict';

// The help dialog's frame exists only while the dialog is open: a frame,
// even a blank one, is a whole document the page would otherwise carry.
function showHelpPage(href) {
  if (!href.startsWith('/help/')) return;
  const frame = document.createElement('iframe');
  frame.id = 'help-frame';
  frame.title = '帮助页面';
  frame.src = href;
  $('help-frame-place').replaceChildren(frame);
  $('help-dialog').showModal();
}

$('help-dialog').addEventListener('close', () => $('help-frame-place').replaceChildren());
