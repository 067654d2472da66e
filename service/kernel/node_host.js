// The display kernel's page loader hosted in node, outside the browser, for
// the equality test and the benchmark: the loader runs as a classic script in
// a context of its own, as in a page, and paints into a bare image buffer.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

// The loader of the AI-screens folder, and its text.
function loadLoader(folder) {
  const text = fs.readFileSync(path.join(folder, 'dashboard.js'), 'utf8');
  const context = vm.createContext({ WebAssembly, console });
  vm.runInContext(text + '\nthis.VeltoLCD = VeltoLCD;', context);
  return { VeltoLCD: context.VeltoLCD, text };
}

// The interface self-test's stream: the layout, then 600 samples of each of
// three status codes, 10,000 ticks apart. `afterCode(code, tick)` runs after
// each code's samples. Answers the tick after the last sample.
function sendSelfTestSamples(kernel, afterCode = () => {}) {
  let tick = 0;
  kernel.event('layout', 'ChatGPT', tick);
  for (const code of ['H', 'S', 'G']) {
    for (let i = 0; i < 600; i++) {
      kernel.event('sample', ['@T202612022146593A', '@SFFFF74C' + code + '1'], tick);
      tick += 10000;
    }
    afterCode(code, tick);
  }
  return tick;
}

module.exports = { loadLoader, sendSelfTestSamples };
