// graphql-js on the analytics schema, the same queries and data as bench/graphql_bench.cpp.
// Cold: parse + validate + execute every time. Cached: parse and validate once, then execute.
'use strict';
const fs = require('fs');
const path = require('path');
const { buildSchema, parse, validate, execute } = require('graphql');

const root = path.join(__dirname, '..', '..', 'src', 'graphql', 'embedded');
const sources = ['schema.graphql', 'type/event.graphql', 'type/facts.graphql', 'type/filter.graphql',
  'type/graphs.graphql', 'type/host.graphql', 'type/page.graphql'];
const schema = buildSchema(sources.map((s) => fs.readFileSync(path.join(root, s), 'utf8')).join('\n'));
const data = JSON.parse(fs.readFileSync(path.join(__dirname, 'queries.json'), 'utf8'));

function measure(name, fn) {
  for (let i = 0; i < 200; i++) fn();  // warm up the JIT
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 2000000000n) {
    for (let i = 0; i < 50; i++) fn();
    n += 50;
    elapsed = process.hrtime.bigint() - start;
  }
  const ns = Number(elapsed) / n;
  console.log(`${name.padEnd(28)} ${ns.toFixed(0).padStart(10)} ns/op  (${n} ops)`);
  return ns;
}

function check(result) {
  if (result.errors) throw new Error(JSON.stringify(result.errors));
  return result;
}

function run(query, variables, cached) {
  if (cached) {
    const doc = parse(query);
    if (validate(schema, doc).length) throw new Error('invalid');
    check(execute({ schema, document: doc, rootValue: data.fixture, variableValues: variables }));
    return () => JSON.stringify(execute({ schema, document: doc, rootValue: data.fixture, variableValues: variables }));
  }
  return () => {
    const doc = parse(query);
    const errors = validate(schema, doc);
    if (errors.length) throw new Error(errors[0].message);
    return JSON.stringify(execute({ schema, document: doc, rootValue: data.fixture, variableValues: variables }));
  };
}

measure('IntrospectionCold', run(data.introspection, undefined, false));
measure('IntrospectionCached', run(data.introspection, undefined, true));
measure('DashboardCold', run(data.dashboard, data.variables, false));
measure('DashboardCached', run(data.dashboard, data.variables, true));
