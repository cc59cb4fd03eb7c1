// Runs scripts the way a suite runner would, over the mocks of mocks.js, and reports what each
// script answered and every call it made:
//
//   node harness.js INPUT REPORT
//
// INPUT is {"scripts": [text, ...], "mock": description}; the scripts run one after another, each
// in a fresh global scope, over one set of mocks (a document one script leaves open, the next
// finds). REPORT receives {"results": [{"kind", "value", "threw"}], "calls": [...]}: kind is the
// answer's typeof, value the answer (null when undefined), threw the message of an exception that
// escaped the script.
"use strict";

const fs = require("fs");
const vm = require("vm");
const { makeSuite } = require("./mocks");

const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const suite = makeSuite(input.mock || {});
const results = [];
input.scripts.forEach((script, i) => {
  suite.recorder.script = i;
  const context = vm.createContext(suite.globals());
  const r = { kind: "undefined", value: null, threw: null };
  try {
    const v = vm.runInContext(script, context, { filename: `script${i}.js`, timeout: 10000 });
    r.kind = typeof v;
    r.value = v === undefined ? null : v;
  } catch (e) {
    r.threw = String((e && e.message) || e);
  }
  results.push(r);
});
fs.writeFileSync(process.argv[3], JSON.stringify({ results, calls: suite.recorder.calls }));
