// The keyboard display's kernel for the settings page. The build puts the
// JavaScript build of the kernel (the same C as dashboard.wasm, translated
// from that module) where the marker below stands, so this one file is both
// the loader and the script fallback.
'use strict';

var VeltoLCD = (function () {
  /* KERNEL BUILD */

  // The kernel reads plain ASCII; anything else becomes '?', which no
  // record accepts.
  function writeInput(exports, text) {
    const bytes = new Uint8Array(exports.memory.buffer);
    const at = exports.velto_input();
    const length = Math.min(text.length, exports.velto_input_capacity());
    for (let i = 0; i < length; i++) {
      const code = text.charCodeAt(i);
      bytes[at + i] = code < 0x80 ? code : 0x3f;
    }
    return length;
  }

  // Ticks are milliseconds on an unsigned 32-bit clock.
  function tickOf(tick) {
    const value = Math.floor(Number(tick));
    return value >= 0 && value <= 0xffffffff ? value >>> 0 : 0;
  }

  // One kernel instance painting into a 2D context.
  function kernelFrom(exports, kind, context) {
    const width = exports.velto_width();
    const height = exports.velto_height();
    const image = context.createImageData(width, height);
    return {
      kind: kind,
      width: width,
      height: height,
      // name: "layout" (a layout name) or "sample" (records); values: one
      // text or a list of texts. Other names and values are ignored.
      event(name, values, tick) {
        const list = Array.isArray(values) ? values : [values];
        const at = tickOf(tick);
        for (const value of list) {
          if (typeof value !== 'string') continue;
          const length = writeInput(exports, value);
          if (name === 'layout') exports.velto_layout(length);
          else if (name === 'sample') exports.velto_sample(length, at);
        }
      },
      // Answers whether the frame was drawn (it is, when anything it shows
      // changed, or with `force`).
      paint(tick, force) {
        if (!exports.velto_paint(tickOf(tick), force ? 1 : 0)) return false;
        const from = exports.velto_frame();
        image.data.set(new Uint8Array(exports.memory.buffer, from, width * height * 4));
        context.putImageData(image, 0, 0);
        return true;
      },
    };
  }

  // A kernel from the bytes of a WebAssembly module, or the script build
  // when they are none, not WebAssembly, or not allowed to run here.
  async function start(bytes, context) {
    if (bytes && typeof WebAssembly === 'object') {
      try {
        const built = await WebAssembly.instantiate(bytes, {});
        return kernelFrom(built.instance.exports, 'wasm', context);
      } catch (error) {
        // Falls through to the script build, which paints the same bytes.
      }
    }
    return kernelFrom(asmFunc({ abort: () => { throw new Error('display kernel aborted'); } }), 'javascript', context);
  }

  // url: the WebAssembly kernel; script: the script that carries the
  // script build, which is this file, already loaded.
  async function load(url, script, context) {
    let bytes = null;
    try {
      const answer = await fetch(url, { cache: 'no-store' });
      if (answer.ok) bytes = await answer.arrayBuffer();
    } catch (error) {
      bytes = null;
    }
    return start(bytes, context);
  }

  return { load: load, start: start };
})();
