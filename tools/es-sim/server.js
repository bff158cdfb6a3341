#!/usr/bin/env node
// An Elasticsearch-shaped HTTP server for capturing real client traffic: it answers the endpoints the
// client script uses with bodies of the server's real shape, including error answers, 429 rejections,
// timed-out searches, shard failures, bulk item errors and _msearch item errors, and compresses larger
// answers with gzip when the client accepts it. It keeps connections alive.
//
// Usage: server.js [PORT [CERT KEY]]   (default 0: any free port). Listens on 127.0.0.1 only and prints
// "listening PORT" once ready; with a certificate and its key (PEM files) it speaks HTTPS. Ends on SIGTERM
// or SIGINT.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const zlib = require('zlib');

const PRODUCT = { 'x-elastic-product': 'Elasticsearch' };
// Answers above this size go out gzip-compressed to a client that accepts it.
const GZIP_FROM = 200;

function errorBody(status, type, reason) {
  return { error: { root_cause: [{ type, reason }], type, reason }, status };
}

function shards(failed) {
  const s = { total: 2, successful: 2 - failed, skipped: 0, failed };
  if (failed > 0) {
    s.failures = [{ shard: 1, index: 'x', node: 'n1', reason: { type: 'query_shard_exception', reason: 'failed to create query' } }];
  }
  return s;
}

// Hits of a search on `index`: as many as asked for (size), at most 3, out of a total of 42.
function hits(index, size) {
  const n = Math.min(size === undefined ? 3 : size, 3);
  const list = [];
  for (let i = 0; i < n; i++) {
    list.push({ _index: index, _id: String(i + 1), _score: 1.0, _source: { title: 'doc ' + (i + 1), n: i } });
  }
  return { total: { value: n === 0 ? 0 : 42, relation: 'eq' }, max_score: n ? 1.0 : null, hits: list };
}

// One search answer, shaped by the index name: "slow-*" times out, "broken-*" loses a shard.
function searchAnswer(index, body) {
  const size = body && typeof body.size === 'number' ? body.size : undefined;
  return {
    took: 7,
    timed_out: index.startsWith('slow'),
    _shards: shards(index.startsWith('broken') ? 1 : 0),
    hits: hits(index, size),
  };
}

// An opaque id of `n` characters, as scroll and point-in-time ids are.
function scrollId(n) {
  return 'DXF1ZXJ5' + 'A'.repeat(Math.max(0, n - 8));
}

function parseNdjson(text) {
  return text.split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l));
}

// [status, body] for one request.
function answer(method, path, query, text) {
  const parts = path.split('/').filter((p) => p !== '');
  const index = parts.length > 0 && !parts[0].startsWith('_') ? decodeURIComponent(parts[0]) : '';
  const endpoint = parts.find((p, i) => i > 0 && p.startsWith('_')) || (parts[0] && parts[0].startsWith('_') ? parts[0] : '');
  const body = text && endpoint !== '_bulk' && endpoint !== '_msearch' ? JSON.parse(text) : undefined;

  if (index === 'missing') return [404, errorBody(404, 'index_not_found_exception', 'no such index [missing]')];
  if (index === 'busy') {
    return [429, errorBody(429, 'es_rejected_execution_exception', 'rejected execution of search on thread pool')];
  }
  if (parts.length === 0) {
    return [200, { name: 'sim', cluster_name: 'sim', version: { number: '8.19.1' }, tagline: 'You Know, for Search' }];
  }
  if (index === 'bad-query') {
    const failure = errorBody(400, 'search_phase_execution_exception', 'all shards failed');
    failure.error.root_cause = [{ type: 'query_shard_exception', reason: 'failed to create query' }];
    return [400, failure];
  }
  switch (endpoint) {
    case '_search': {
      if (parts[parts.length - 1] === 'scroll') {
        // Every page of a scroll over a broken index: three of six shards lost.
        return [200, Object.assign({ _scroll_id: scrollId(body.scroll_id.length) }, searchAnswer('broken', { size: 3 }), { _shards: Object.assign(shards(0), { total: 6, successful: 3, failed: 3 }) })];
      }
      const answer = searchAnswer(index, body);
      // A scroll's first page and a point-in-time search lead with their long ids.
      if (/\bscroll=/.test(query)) return [200, Object.assign({ _scroll_id: scrollId(12000) }, answer)];
      if (body && body.pit) return [200, Object.assign({ pit_id: body.pit.id }, answer)];
      if (body && body.aggs) answer.aggregations = { hosts: { buckets: [] }, ns: { buckets: [] } };
      return [200, answer];
    }
    case '_async_search': {
      if (method === 'DELETE') return [200, { acknowledged: true }];
      const running = method === 'GET';
      const response = searchAnswer(index || 'logs', body);
      if (running) response.took = 900;
      return [200, { id: 'async-1', is_partial: running, is_running: running, start_time_in_millis: 1, expiration_time_in_millis: 2, response }];
    }
    case '_sql':
      return [200, { columns: [{ name: 'title', type: 'text' }], rows: [['x'], ['y']] }];
    case '_query':
      return [200, { took: 4, columns: [{ name: 'title', type: 'text' }], values: [['x']] }];
    case '_eql':
      return [200, { took: 6, timed_out: false, hits: { total: { value: 2, relation: 'eq' }, events: [{ _index: index, _id: '1' }, { _index: index, _id: '2' }] } }];
    case '_pit':
      return [200, { id: scrollId(6000), _shards: shards(0) }];
    case '_count':
      return [200, { count: 42, _shards: shards(0) }];
    case '_msearch': {
      const lines = parseNdjson(text);
      const responses = [];
      for (let i = 0; i + 1 < lines.length; i += 2) {
        const target = lines[i].index || index;
        if (target === 'broken-logs') {
          responses.push(Object.assign(searchAnswer(target, lines[i + 1]), { status: 200 }));
        } else if (target === 'missing') {
          responses.push(Object.assign(errorBody(404, 'index_not_found_exception', 'no such index [missing]')));
        } else {
          responses.push(Object.assign(searchAnswer(target, lines[i + 1]), { status: 200 }));
        }
      }
      return [200, { took: 9, responses }];
    }
    case '_bulk': {
      const lines = parseNdjson(text);
      const items = [];
      let errors = false;
      for (let i = 0; i < lines.length; i++) {
        const action = Object.keys(lines[i])[0];
        const meta = lines[i][action];
        const source = action === 'delete' ? undefined : lines[++i];
        const item = { _index: meta._index || index, _id: meta._id || 'auto' + i, _version: 1, result: action === 'delete' ? 'deleted' : 'created', status: action === 'delete' ? 200 : 201 };
        if (source && source.bad) {
          errors = true;
          delete item.result;
          delete item._version;
          item.status = 400;
          item.error = { type: 'document_parsing_exception', reason: 'failed to parse field [bad]' };
        }
        items.push({ [action]: item });
      }
      return [200, { took: 11, errors, items }];
    }
    case '_delete_by_query':
    case '_update_by_query': {
      const n = endpoint === '_delete_by_query' ? { deleted: 5 } : { updated: 5 };
      return [200, Object.assign({ took: 13, timed_out: false, total: 5 }, n, { batches: 1, version_conflicts: 0, noops: 0, failures: [] })];
    }
    case '_doc': {
      const id = parts[2] || 'auto';
      if (method === 'GET' || method === 'HEAD') {
        if (id === 'nope') return [404, { _index: index, _id: id, found: false }];
        return [200, { _index: index, _id: id, _version: 1, found: true, _source: { title: 'doc ' + id } }];
      }
      if (method === 'DELETE') return [200, { _index: index, _id: id, _version: 2, result: 'deleted' }];
      return [201, { _index: index, _id: id, _version: 1, result: 'created', _shards: shards(0) }];
    }
    case '_reindex':
      return [200, { took: 5, timed_out: false, total: 0, created: 0, updated: 0, failures: [] }];
    case '_watcher':
      return [201, { _id: parts[2], _version: 1, created: true }];
    case '_inference':
      return [200, { inference_id: parts[2], task_type: parts[1], service: 'openai' }];
    case '_snapshot':
      return [200, { acknowledged: true }];
    case '_cluster':
      return [200, { cluster_name: 'sim', status: 'green', timed_out: false, number_of_nodes: 1 }];
    default:
      return [400, errorBody(400, 'illegal_argument_exception', 'unknown endpoint')];
  }
}

function respond(req, res, text) {
  const [path, query = ''] = req.url.split('?');
  let status;
  let body;
  try {
    [status, body] = answer(req.method, path, query, text);
  } catch (e) {
    [status, body] = [400, errorBody(400, 'parse_exception', String(e.message))];
  }
  let payload = Buffer.from(req.method === 'HEAD' ? '' : JSON.stringify(body));
  const headers = Object.assign({ 'content-type': 'application/json' }, PRODUCT);
  if (payload.length >= GZIP_FROM && /\bgzip\b/.test(req.headers['accept-encoding'] || '')) {
    payload = zlib.gzipSync(payload);
    headers['content-encoding'] = 'gzip';
  }
  headers['content-length'] = String(payload.length);
  res.writeHead(status, headers);
  res.end(req.method === 'HEAD' ? undefined : payload);
}

const [certFile, keyFile] = process.argv.slice(3);
const tlsOptions = certFile ? { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) } : undefined;
const handle = (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let raw = Buffer.concat(chunks);
    if (/\bgzip\b/.test(req.headers['content-encoding'] || '')) raw = zlib.gunzipSync(raw);
    respond(req, res, raw.toString('utf8'));
  });
};
const server = tlsOptions ? https.createServer(tlsOptions, handle) : http.createServer(handle);
server.keepAliveTimeout = 30000;
server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  process.stdout.write('listening ' + server.address().port + '\n');
});
for (const sig of ["SIGTERM", "SIGINT"]) {
  process.on(sig, () => {
    server.closeAllConnections();
    server.close(() => process.exit(0));
  });
}
