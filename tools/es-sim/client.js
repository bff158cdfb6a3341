#!/usr/bin/env node
// Drives an Elasticsearch-shaped server with the official Node.js client and writes a record of every
// request it sent (method, path, query string, body as serialised, user) and what it got (status and
// body): {"server": "127.0.0.1:PORT", "requests": [...]}, one request per line. Each request carries its own X-Opaque-Id ("r-N"), by
// which a reader of the capture finds the record of an exchange.
//
// Usage: client.js PORT RECORD_FILE [CA_FILE]   (with a CA file: HTTPS, the server's certificate checked
// against it)
// Requests go in small concurrent batches, so the client's keep-alive pool opens several connections.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const zlib = require('zlib');
const { Client } = require('@elastic/elasticsearch');

const [port, recordFile, caFile] = process.argv.slice(2);
if (!port || !recordFile) {
  process.stderr.write('usage: client.js PORT RECORD_FILE\n');
  process.exit(2);
}
const node = (caFile ? 'https' : 'http') + '://127.0.0.1:' + port;
const tls = caFile ? { tls: { ca: fs.readFileSync(caFile) } } : {};
// Retries would send one request twice under one opaque id: each request is sent once.
const basic = new Client({ node, ...tls, auth: { username: 'app-user', password: 'app-pass' }, maxRetries: 0 });
const gzip = new Client({ node, ...tls, auth: { apiKey: { id: 'key-7', api_key: 'key-secret' } }, maxRetries: 0, compression: true });

const records = [];
let next = 0;

// The body as serialised, before the client compressed it.
function bodyText(body) {
  if (body === undefined || body === null || body === '') return '';
  if (typeof body === 'string') return body;
  const bytes = Buffer.from(body);
  return (bytes[0] === 0x1f && bytes[1] === 0x8b ? zlib.gunzipSync(bytes) : bytes).toString('utf8');
}

// Bodies longer than this are recorded by their first lines and their item count only.
const MAX_RECORDED_BODY = 64 * 1024;

// One request through `client`; `user` is the user the agent should name. Sends `call(opts)` and
// returns its result. With `uuid`, the X-Opaque-Id carries a fresh UUID before the id, as dashboards
// send it.
async function send(client, user, call, uuid = false) {
  const id = 'r-' + ++next;
  const opts = { opaqueId: uuid ? crypto.randomUUID() + ';' + id : id, meta: true };
  let result;
  try {
    result = await call(opts);
  } catch (err) {
    if (!err.meta || !err.meta.meta) throw err;
    result = err.meta;
  }
  const p = result.meta.request.params;
  const record = {
    id,
    user,
    method: p.method,
    path: p.path,
    query: p.querystring || '',
    // The body as serialised before compression (what the server reads after inflating it).
    body: bodyText(p.body),
    gzip: Buffer.isBuffer(p.body) && p.body[0] === 0x1f && p.body[1] === 0x8b,
    status: result.statusCode,
    answer: result.body === undefined ? null : result.body,
  };
  if (record.body.length > MAX_RECORDED_BODY) {
    const lines = record.body.split('\n').filter((l) => l !== '');
    record.bodyItems = lines.filter((l) => /^\{"(index|create|update|delete)"/.test(l)).length;
    record.body = lines.slice(0, 4).map((l) => l + '\n').join('');
    record.bodyCut = true;
    if (record.answer && Array.isArray(record.answer.items)) record.answer.items = [];
  }
  records.push(record);
  return result;
}

const ndjson = (lines) => lines.map((l) => JSON.stringify(l) + '\n').join('');

async function main() {
  const b = (call) => () => send(basic, 'app-user', call);
  const g = (call) => () => send(gzip, 'key-7', call);
  const k = (call) => () => send(basic, 'app-user', call, true);
  const isOneOf = (values) => ({ bool: { should: values.map((v) => ({ match_phrase: { host: v } })), minimum_should_match: 1 } });
  const batches = [
    [
      b((o) => basic.search({ index: 'logs', query: { match: { title: 'error' } }, size: 2 }, o)),
      b((o) => basic.search({ index: 'logs', query: { match: { title: 'warning' } }, size: 3 }, o)),
      b((o) => basic.search({ index: 'logs', query: { bool: { must: [{ match: { title: 'x' } }], filter: [{ terms: { n: [1, 2, 3] } }, { range: { n: { gte: 1, lt: 10 } } }] } } }, o)),
      b((o) => basic.search({ index: 'logs', q: 'title:doc', from: 0 }, o)),
    ],
    [
      b((o) => basic.search({ index: 'slow-logs', query: { match_all: {} } }, o)),
      b((o) => basic.search({ index: 'broken-logs', query: { term: { n: 5 } } }, o)),
      b((o) => basic.search({ index: 'missing', query: { match_all: {} } }, o)),
      b((o) => basic.search({ index: 'busy', query: { match_all: {} } }, o)),
    ],
    [
      b((o) => basic.count({ index: 'logs', query: { term: { n: 1 } } }, o)),
      b((o) =>
        basic.msearch({ searches: [{ index: 'logs' }, { query: { match: { title: 'a' } }, size: 1 }, { index: 'missing' }, { query: { match_all: {} } }, { index: 'logs' }, { query: { match: { title: 'b' } }, size: 2 }] }, o)),
      b((o) =>
        basic.bulk({ operations: [{ index: { _index: 'logs', _id: '1' } }, { title: 'one' }, { create: { _index: 'logs', _id: '2' } }, { title: 'two', bad: true }, { delete: { _index: 'old', _id: '3' } }, { index: { _index: 'logs' } }, { title: 'four' }] }, o)),
      b((o) => basic.bulk({ index: 'metrics', operations: [{ index: {} }, { cpu: 1 }, { index: {} }, { cpu: 2 }] }, o)),
    ],
    [
      b((o) => basic.index({ index: 'logs', id: '9', document: { title: 'nine', n: 9 } }, o)),
      b((o) => basic.get({ index: 'logs', id: '9' }, o)),
      b((o) => basic.get({ index: 'logs', id: 'nope' }, o)),
      b((o) => basic.cluster.health({}, o)),
    ],
    [
      b((o) => basic.deleteByQuery({ index: 'logs', query: { range: { n: { lt: 3 } } } }, o)),
      b((o) => basic.updateByQuery({ index: 'logs', query: { term: { title: 'x' } }, script: { source: 'ctx._source.n++' } }, o)),
      g((o) => gzip.search({ index: 'logs', query: { match: { title: 'zipped' } }, size: 3 }, o)),
      g((o) => gzip.bulk({ operations: [{ index: { _index: 'logs' } }, { title: 'g1' }, { index: { _index: 'logs' } }, { title: 'g2' }] }, o)),
    ],
    [
      // Dashboards: async searches with "is one of" filters, opaque ids with a UUID in front.
      k((o) => basic.asyncSearch.submit({ index: 'logs', query: { bool: { filter: [{ term: { host: 'a' } }] } }, wait_for_completion_timeout: '1s' }, o)),
      k((o) => basic.search({ index: 'logs', query: { bool: { filter: [isOneOf(['a', 'b'])] } } }, o)),
      k((o) => basic.search({ index: 'logs', query: { bool: { filter: [isOneOf(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'])] } } }, o)),
      b((o) => basic.sql.query({ query: "SELECT title FROM logs WHERE n > 5 AND title = 'x' AND n IN (1, 2, 3)", fetch_size: 10 }, o)),
      b((o) => basic.esql.query({ query: 'FROM logs | WHERE n > 5 AND title == "x" | LIMIT 10' }, o)),
      b((o) => basic.eql.search({ index: 'logs', query: 'process where process.name == "a.exe"' }, o)),
      b((o) => basic.searchTemplate({ index: 'logs', id: 'by-title', params: { title: 'x' } }, o)),
      b((o) => basic.msearchTemplate({ search_templates: [{ index: 'logs' }, { id: 'by-title', params: { title: 'y' } }, { index: 'broken-logs' }, { id: 'by-n', params: { n: 1 } }] }, o)),
      b((o) => basic.search({ index: 'logs', aggs: { hosts: { terms: { field: 'host' } }, ns: { terms: { field: 'n' } } }, size: 0 }, o)),
    ],
    [
      async () => {
        await k((o) => basic.asyncSearch.get({ id: 'async-1' }, o))();
        await k((o) => basic.asyncSearch.delete({ id: 'async-1' }, o))();
      },
      async () => {
        const pit = await b((o) => basic.openPointInTime({ index: 'logs', keep_alive: '1m' }, o))();
        await b((o) => basic.search({ pit: { id: pit.body.id, keep_alive: '1m' }, query: { match_all: {} }, size: 2 }, o))();
      },
      async () => {
        // Scroll pages of an index that loses a shard: the pages say so with HTTP 200.
        const first = await b((o) => basic.search({ index: 'broken-scroll', scroll: '1m', query: { match_all: {} }, size: 3 }, o))();
        let id = first.body._scroll_id;
        for (let i = 0; i < 2; i++) {
          const page = await b((o) => basic.scroll({ scroll_id: id, scroll: '1m' }, o))();
          id = page.body._scroll_id;
        }
      },
      b((o) => basic.search({ index: 'bad-query', query: { match_all: {} } }, o)),
    ],
    [
      g((o) => gzip.bulk({ operations: Array.from({ length: 20000 }, (_, i) => [{ index: { _index: 'logs-2026.12.17' } }, { n: i }]).flat() }, o)),
      // Administration bodies that carry credentials: never part of an event.
      b((o) => basic.reindex({ source: { remote: { host: 'http://old:9200', username: 'u', password: 'app-pass' }, index: 'logs' }, dest: { index: 'copy' } }, o)),
      b((o) => basic.watcher.putWatch({ id: 'w1', trigger: { schedule: { interval: '1m' } }, input: { http: { request: { host: 'h', port: 80, auth: { basic: { username: 'u', password: 'app-pass' } } } } } }, o)),
      b((o) => basic.inference.put({ task_type: 'text_embedding', inference_id: 'e1', inference_config: { service: 'openai', service_settings: { api_key: 'app-pass', model_id: 'm' } } }, o)),
      b((o) => basic.snapshot.createRepository({ name: 'backups', repository: { type: 's3', settings: { bucket: 'b', access_key: 'app-pass', secret_key: 'app-pass' } } }, o)),
      b((o) => basic.index({ index: 'users', id: '_x1', document: { name: 'jane', api_key: 'app-pass' } }, o)),
    ],
  ];
  for (const batch of batches) await Promise.all(batch.map((f) => f()));
  await basic.close();
  await gzip.close();
  records.sort((x, y) => Number(x.id.slice(2)) - Number(y.id.slice(2)));
  const lines = records.map((r) => JSON.stringify(r)).join(',\n');
  fs.writeFileSync(recordFile, '{"server":"127.0.0.1:' + port + '","requests":[\n' + lines + '\n]}\n');
}

main().catch((err) => {
  process.stderr.write('client: ' + (err && err.stack ? err.stack : String(err)) + '\n');
  process.exit(1);
});
