// Opens a report page in headless Chromium over the DevTools protocol and prints what it found as one
// JSON line: console errors and exceptions, requests that left the file, the shapes table's rows
// (query ID and count), the SVG histograms per shape, and whether sorting by count works. Saves a
// screenshot.
//   node --experimental-websocket html_check.js CHROMIUM PAGE.html SCREENSHOT.png PROFILE_DIR
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const [chromium, page, shot, profile] = process.argv.slice(2);

const browser = spawn(chromium, [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--user-data-dir=' + profile, '--remote-debugging-port=0', 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'] });
// A bound for a loaded machine; an idle one needs a few seconds.
const limit = setTimeout(() => finish({ error: 'timed out' }), 60000);
let finished = false;
function finish(result) {
  if (finished) return;
  finished = true;
  clearTimeout(limit);
  process.stdout.write(JSON.stringify(result) + '\n');
  browser.kill('SIGKILL');
  process.exit(result.error ? 1 : 0);
}

let stderr = '';
let started = false;
browser.stderr.on('data', (d) => {
  stderr += d;
  const m = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
  if (m && !started) {
    started = true;
    run(m[1]).catch((e) => finish({ error: String(e) }));
  }
});
browser.on('exit', () => finish({ error: 'chromium ended: ' + stderr.slice(-500) }));

async function run(url) {
  const ws = new WebSocket(url);
  await new Promise((ok, bad) => { ws.onopen = ok; ws.onerror = bad; });
  let id = 0;
  const waiting = new Map();
  const listeners = [];
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.id && waiting.has(msg.id)) {
      const { ok, bad } = waiting.get(msg.id);
      waiting.delete(msg.id);
      msg.error ? bad(new Error(JSON.stringify(msg.error))) : ok(msg.result);
    } else {
      listeners.forEach((l) => l(msg));
    }
  };
  const send = (method, params = {}, sessionId) => new Promise((ok, bad) => {
    waiting.set(++id, { ok, bad });
    ws.send(JSON.stringify({ id, method, params, sessionId }));
  });
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const s = (method, params) => send(method, params, sessionId);
  const errors = [], requests = [];
  const pageUrl = 'file://' + fs.realpathSync(page);
  let loaded;
  const load = new Promise((ok) => { loaded = ok; });
  listeners.push((msg) => {
    if (msg.sessionId !== sessionId) return;
    if (msg.method === 'Runtime.exceptionThrown') errors.push(msg.params.exceptionDetails.text);
    if (msg.method === 'Runtime.consoleAPICalled' && msg.params.type === 'error') errors.push('console.error');
    if (msg.method === 'Log.entryAdded' && msg.params.entry.level === 'error') errors.push(msg.params.entry.text);
    if (msg.method === 'Network.requestWillBeSent' && msg.params.request.url !== pageUrl) requests.push(msg.params.request.url);
    if (msg.method === 'Page.loadEventFired') loaded();
  });
  for (const d of ['Page', 'Runtime', 'Log', 'Network']) await s(d + '.enable');
  await s('Emulation.setDeviceMetricsOverride', { width: 1400, height: 1800, deviceScaleFactor: 1, mobile: false });
  await s('Page.navigate', { url: pageUrl });
  await load;
  const probe = `(() => {
    const rows = Array.from(document.querySelectorAll('#shapes tbody tr'));
    const shapes = rows.map((r) => ({ query_id: r.dataset.queryId, count: Number(r.cells[2].dataset.v) }));
    const histograms = {};
    document.querySelectorAll('div.shape').forEach((d) => {
      histograms[d.id.slice(1)] = d.querySelectorAll('svg.hist rect').length; });
    document.querySelectorAll('#shapes th')[2].click();
    const sorted = Array.from(document.querySelectorAll('#shapes tbody tr')).map((r) => Number(r.cells[2].dataset.v));
    return JSON.stringify({ shapes, histograms, sorted });
  })()`;
  const { result } = await s('Runtime.evaluate', { expression: probe, returnByValue: true });
  const found = JSON.parse(result.value);
  const { data } = await s('Page.captureScreenshot', { format: 'png' });
  fs.writeFileSync(shot, Buffer.from(data, 'base64'));
  finish({ errors, requests, ...found });
}
