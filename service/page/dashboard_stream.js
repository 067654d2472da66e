'use strict';

// The keyboard screen's records as velto-core streams them (GET
// /api/stream, Server-Sent Events). fetch() rather than EventSource, which
// cannot send the Authorization header; the token never goes into a URL.
// A stream that ends or fails (velto-core drops a page that falls behind)
// is opened again after a second; one refused because as many streams run
// as velto-core allows, after the time its Retry-After names.
var VeltoStream = (function () {
  const retryMs = 1000;
  const mostRetryMs = 60000;
  let handlers = null;
  let streamId = 0;
  let viewSent = '';
  let readView = null;

  // One event of the stream: its type ("" for a record) and its data.
  function dispatch(block) {
    let event = '';
    const data = [];
    for (const line of block.split('\n')) {
      if (line.startsWith('event: ')) event = line.slice(7);
      else if (line.startsWith('data: ')) data.push(line.slice(6));
    }
    const text = data.join('\n');
    if (event === 'hello') {
      let hello = null;
      try { hello = JSON.parse(text); } catch (error) { hello = null; }
      streamId = hello && Number.isInteger(hello.stream) ? hello.stream : 0;
      viewSent = '';
      sendView();
    } else if (event === 'meter') {
      let meter = null;
      try { meter = JSON.parse(text); } catch (error) { meter = null; }
      if (meter && typeof meter === 'object') handlers.meter(meter);
    } else if (event === 'held') {
      let held = null;
      try { held = JSON.parse(text); } catch (error) { held = null; }
      if (Array.isArray(held)) handlers.held(held.filter((id) => typeof id === 'string'));
    } else if (event === '' && text.startsWith('@')) {
      handlers.record(text, performance.now());
    }
  }

  // How long to wait after a refusal: the seconds velto-core named, spread
  // by up to half again so that pages refused together do not all come
  // back at the same moment.
  function refusedFor(retryAfter) {
    const seconds = /^[0-9]+$/.test(retryAfter || '') ? Number(retryAfter) : 0;
    const named = Math.min(Math.max(seconds * 1000, retryMs), mostRetryMs);
    return named * (1 + Math.random() / 2);
  }

  // Reads the stream to its end; how long to wait before asking again.
  async function readStream() {
    const response = await fetch('/api/stream', {
      headers: { 'Authorization': 'Bearer ' + handlers.token },
      cache: 'no-store',
    });
    if (response.status === 503) return refusedFor(response.headers.get('Retry-After'));
    if (!response.ok || !response.body) throw new Error('HTTP ' + response.status);
    handlers.connected(true);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let pending = '';
    while (true) {
      const { value, done } = await reader.read();
      if (done) return retryMs;
      pending += decoder.decode(value, { stream: true });
      let end;
      while ((end = pending.indexOf('\n\n')) >= 0) {
        dispatch(pending.slice(0, end));
        pending = pending.slice(end + 2);
      }
      // No event of the stream is this long; a stream that says otherwise
      // is not velto-core's.
      if (pending.length > 65536) return retryMs;
    }
  }

  async function run() {
    for (;;) {
      let wait = retryMs;
      try {
        wait = await readStream();
      } catch (error) {
        // Opened again below.
      }
      streamId = 0;
      handlers.connected(false);
      await new Promise((resolve) => setTimeout(resolve, wait));
    }
  }

  // Tells velto-core whether this page shows the keyboard screen, and
  // whose: the microphone is metered only while something shows it.
  function sendView() {
    if (!streamId || !readView) return;
    const view = readView();
    const body = { stream: streamId, visible: view.visible, profile: view.visible ? view.profile : null };
    const key = JSON.stringify(body);
    if (key === viewSent) return;
    viewSent = key;
    handlers.api('dashboard-view', body).catch(() => { viewSent = ''; });
  }

  // on: {token, api(name, body), record(text, at), meter(object), held(ids),
  // connected(bool)}; view() answers {visible, profile}.
  function start(on, view) {
    handlers = on;
    readView = view;
    run();
  }

  return { start: start, viewChanged: sendView };
})();
