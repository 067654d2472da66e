// node bench/dashboard_kernel.js AI_SCREENS_FOLDER
// The display kernel's two builds outside the browser, through the page's
// loader: the interface self-test's 1,800 samples and one forced paint,
// repeated, for the WebAssembly build and the script build. Reports the
// median of each and their ratio; asserts nothing.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { loadLoader, sendSelfTestSamples } = require('../service/kernel/node_host.js');

const folder = process.argv[2];
const { VeltoLCD } = loadLoader(folder);
const canvas = {
  createImageData: (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }),
  putImageData() {},
};

async function run(bytes) {
  const kernel = await VeltoLCD.start(bytes, canvas);
  const started = process.hrtime.bigint();
  kernel.paint(sendSelfTestSamples(kernel), true);
  return { kind: kernel.kind, ms: Number(process.hrtime.bigint() - started) / 1e6 };
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

(async () => {
  const runs = Number(process.env.RUNS || 50);
  const builds = { wasm: fs.readFileSync(path.join(folder, 'dashboard.wasm')), javascript: Buffer.from('not wasm') };
  const figures = {};
  for (const [name, bytes] of Object.entries(builds)) {
    const times = [];
    for (let i = 0; i < runs; i++) times.push((await run(bytes)).ms);
    figures[name] = median(times);
  }
  console.log(`1,800 samples and a paint, median of ${runs} fresh kernels on node ${process.version}:`);
  console.log(`  primary (wasm)        ${figures.wasm.toFixed(3)} ms`);
  console.log(`  fallback (javascript) ${figures.javascript.toFixed(3)} ms`);
  console.log(`  fallback / primary    ${(figures.javascript / figures.wasm).toFixed(2)}`);
})();
