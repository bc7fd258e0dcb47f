// graphql-js on the analytics schema, the same queries and data as bench/micro/graphql_bench.cpp
// (bench/compare/graphql-js/make_data.py writes both),
// and the same steps as our POST transport: the request body is read as JSON, the
// document is parsed and validated (cold) or taken from a cache keyed by the query text
// (cached), the operation is executed against the fixture with graphql-js's default
// resolvers, and the response is written as JSON text.
// BENCH_ENGINE=jit runs graphql-jit instead, as its users run it: parsed, validated and
// compiled to JavaScript once per document (every time when cold), the compiled query run
// on the fixture and its answer written by the compiled query's own serializer.
// Output: one line per case, "<name> <ns per op> ns/op (<ops> ops)"; with --json a JSON
// object of the ns per op instead.
// The packages are installed outside the source tree (bench/compare/graphql_compare.sh puts them
// under the build directory and points NODE_PATH there).
'use strict';
const fs = require('fs');
const path = require('path');
const { buildSchema, parse, validate, execute } = require('graphql');

const root = path.join(__dirname, '..', '..', '..', 'src', 'graphql', 'embedded');
const sources = ['schema.graphql', 'type/event.graphql', 'type/facts.graphql', 'type/filter.graphql',
  'type/graphs.graphql', 'type/host.graphql', 'type/page.graphql'];
const schema = buildSchema(sources.map((s) => fs.readFileSync(path.join(root, s), 'utf8')).join('\n'));
const data = JSON.parse(fs.readFileSync(path.join(__dirname, 'queries.json'), 'utf8'));
const asJSON = process.argv.includes('--json');
const seconds = Number(process.env.BENCH_SECONDS || 2);

// Warm-up before timing: at least 300 calls and BENCH_WARMUP_SECONDS (1 by default), so that
// the JIT has compiled the case's paths as a long-running server's would be.
const warmup = Number(process.env.BENCH_WARMUP_SECONDS || 1);

function measure(name, fn) {
  const warmStart = process.hrtime.bigint();
  const warmLimit = BigInt(Math.round(warmup * 1e9));
  for (let i = 0; i < 300 || process.hrtime.bigint() - warmStart < warmLimit; i++) fn();
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  const limit = BigInt(Math.round(seconds * 1e9));
  while (elapsed < limit) {
    for (let i = 0; i < 20; i++) fn();
    n += 20;
    elapsed = process.hrtime.bigint() - start;
  }
  const ns = Number(elapsed) / n;
  if (!asJSON) console.log(`${name.padEnd(28)} ${ns.toFixed(0).padStart(10)} ns/op  (${n} ops)`);
  return ns;
}

// The POST handler: body in, response text out.
function handler(cached) {
  const documents = new Map();
  return (body) => {
    const req = JSON.parse(body);
    let doc = cached ? documents.get(req.query) : undefined;
    if (!doc) {
      doc = parse(req.query);
      const errors = validate(schema, doc);
      if (errors.length) return JSON.stringify({ errors });
      if (cached) documents.set(req.query, doc);
    }
    const result = execute({ schema, document: doc, rootValue: data.fixture, variableValues: req.variables });
    return JSON.stringify(result);
  };
}

// The same handler with graphql-jit: the cache holds compiled queries.
function jitHandler(cached) {
  const { compileQuery, isCompiledQuery } = require('graphql-jit');
  const compiledByText = new Map();
  return (body) => {
    const req = JSON.parse(body);
    let compiled = cached ? compiledByText.get(req.query) : undefined;
    if (!compiled) {
      const doc = parse(req.query);
      const errors = validate(schema, doc);
      if (errors.length) return JSON.stringify({ errors });
      compiled = compileQuery(schema, doc);
      if (!isCompiledQuery(compiled)) return JSON.stringify(compiled);
      if (cached) compiledByText.set(req.query, compiled);
    }
    return compiled.stringify(compiled.query(data.fixture, undefined, req.variables));
  };
}

const makeHandler = process.env.BENCH_ENGINE === 'jit' ? jitHandler : handler;

function run(query, variables, cached) {
  const body = JSON.stringify(variables === undefined ? { query } : { query, variables });
  const handle = makeHandler(cached);
  const first = handle(body);
  if (first.includes('"errors"')) throw new Error(first.slice(0, 300));
  return () => handle(body);
}

if (process.argv.includes('--print')) {
  // The first answer of each case, to compare with bench/micro/graphql_bench's (GRAPHQL_BENCH_PRINT=1).
  for (const c of data.cases) {
    const body = JSON.stringify(c.variables === undefined ? { query: c.query } : { query: c.query, variables: c.variables });
    console.log(`BM_${c.name}Cold ${makeHandler(false)(body)}`);
  }
  process.exit(0);
}

// BENCH_CASE=<name> (e.g. DashboardCached) measures that case alone.
const only = process.env.BENCH_CASE;
const results = {};
for (const c of data.cases)
  for (const cached of [false, true]) {
    const name = c.name + (cached ? 'Cached' : 'Cold');
    if (only && name !== only) continue;
    results[name] = measure(name, run(c.query, c.variables, cached));
  }
if (asJSON) console.log(JSON.stringify(results));
