// node kernel_equality_test.js AI_SCREENS_FOLDER
// Runs the display kernel's two builds outside the browser, through the same
// loader the page uses: dashboard.wasm on node's WebAssembly, and the script
// build inside dashboard.js. Both get the same events; every paint must
// answer the same and put the same bytes.
'use strict';
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { loadLoader, sendSelfTestSamples } = require('./node_host.js');

const folder = process.argv[2];
const wasmBytes = fs.readFileSync(path.join(folder, 'dashboard.wasm'));

function canvasContext() {
  return {
    frame: null,
    createImageData(width, height) {
      return { width, height, data: new Uint8ClampedArray(width * height * 4) };
    },
    putImageData(image, x, y) {
      assert.strictEqual(x, 0);
      assert.strictEqual(y, 0);
      this.frame = Buffer.from(image.data);
    },
  };
}

async function bothBuilds() {
  const { VeltoLCD, text } = loadLoader(folder);
  const builds = [];
  for (const bytes of [wasmBytes, Buffer.from(text)]) {
    const context = canvasContext();
    builds.push({ context, kernel: await VeltoLCD.start(bytes, context) });
  }
  assert.deepStrictEqual(builds.map((b) => b.kernel.kind), ['wasm', 'javascript']);
  return builds;
}

function region(frame, x, y, width, height) {
  const rows = [];
  for (let row = y; row < y + height; row++) rows.push(frame.subarray((row * 428 + x) * 4, (row * 428 + x + width) * 4));
  return Buffer.concat(rows);
}

// Sends the same calls to both builds and compares every paint.
class Pair {
  constructor(builds) {
    this.builds = builds;
    this.paints = 0;
  }
  event(name, values, tick) {
    for (const b of this.builds) b.kernel.event(name, values, tick);
  }
  paint(tick, force, what) {
    const answers = this.builds.map((b) => b.kernel.paint(tick, force));
    assert.strictEqual(answers[0], answers[1], `paint answers differ (${what})`);
    const [a, b] = this.builds.map((x) => x.context.frame);
    if (a === null && b === null) return null;
    assert.ok(a && b && a.length === 428 * 142 * 4, `no whole frame (${what})`);
    if (!a.equals(b)) {
      let at = 0;
      while (a[at] === b[at]) at++;
      assert.fail(`${what}: the builds differ first at pixel x ${(at >> 2) % 428}, y ${Math.floor((at >> 2) / 428)}`);
    }
    this.paints++;
    return a;
  }
}

// The stream the interface self-test sends in the page.
async function selfTestStream() {
  const pair = new Pair(await bothBuilds());
  const tick = sendSelfTestSamples(pair, (code, at) => pair.paint(at, true, 'after the ' + code + ' samples'));
  pair.event('sample', ['@T202612022146593A', '@SFFFF74CK1', '@D1KR0101'], tick);
  const first = pair.paint(tick, false, 'first step');
  pair.event('sample', ['@T202612022146593A', '@SFFFF74CK1', '@D1KX0102'], tick);
  const second = pair.paint(tick, false, 'second step');
  pair.event('sample', ['@T202612032146594A', '@SFFFF74CK1', '@D1KX0102'], tick);
  const third = pair.paint(tick, false, 'next day');
  assert.ok(!region(first, 0, 28, 270, 110).equals(region(second, 0, 28, 270, 110)), 'the step did not show');
  assert.ok(!region(second, 270, 0, 158, 72).equals(region(third, 270, 0, 158, 72)), 'the date did not show');
  assert.strictEqual(pair.paint(tick, false, 'unchanged'), third, 'a paint without a change drew');
}

// Every layout of the catalog, and one the kernel does not know.
async function layouts(catalog) {
  const pair = new Pair(await bothBuilds());
  for (const name of catalog.profiles.map((p) => p.layout).concat(['Unknown', ''])) {
    pair.event('layout', name, 0);
    pair.event('sample', ['@T202602290000001M', '@S00017F0S0', '@D9GX9999'], 0);
    pair.paint(1000, false, 'layout ' + name);
  }
}

// A fixed pseudo-random stream of near-records and garbage: values that are
// not texts, texts of any length and any code unit, ticks of any number.
async function hostileStream() {
  const pair = new Pair(await bothBuilds());
  let seed = 0x2545f491;
  const next = (n) => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) % n;
  };
  const pieces = ['@T', '@S', '@D', '@', '2026', '1231', '2359', '60', '0', '9', 'F', 'Z', 'K', 'R', 'X', 'A', 'M', '\u00e9', '\ud83d', '\u0000', '\u0100'];
  const text = () => {
    let out = '';
    for (let n = next(12); n > 0; n--) out += pieces[next(pieces.length)];
    if (next(20) === 0) out = out.repeat(1 + next(200));
    return out;
  };
  const values = [null, undefined, 42, {}, ['@SFFFF74CK1', 7], '@SFFFF74CK1', '@T202612022146593A', '@D1KR0101'];
  const ticks = [-1, NaN, Infinity, 2 ** 32, 2 ** 31, 1.5, '12', null];
  for (let round = 0; round < 3000; round++) {
    const name = ['sample', 'sample', 'sample', 'layout', 'other'][next(5)];
    const value = next(4) === 0 ? values[next(values.length)] : next(3) === 0 ? [text(), text()] : text();
    const tick = next(6) === 0 ? ticks[next(ticks.length)] : next(100000000);
    pair.event(name, value, tick);
    if (next(10) === 0) pair.paint(tick, next(2) === 0, 'hostile round ' + round);
  }
  pair.paint(0, true, 'after the hostile stream');
  assert.ok(pair.paints > 100);
}

(async () => {
  const catalog = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'page', 'catalog.json'), 'utf8'));
  await selfTestStream();
  await layouts(catalog);
  await hostileStream();
  console.log('kernel_equality_test: both builds painted the same bytes');
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
