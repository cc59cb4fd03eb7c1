// Call-recording mocks of the suite's scripting objects, built from a small description per test.
// Every method call on a mock and every property set is recorded, in order, under the mock's path
// ("Application.Documents.Open", "Documents#1.Close", "Presentations#1.Saved").
//
// Description (every member optional):
//   documents, presentations, workbooks: objects already open, each {FullName, ...more members}
//   open_fails: every Open answers null
//   names: "backslash" (default: an opened file's FullName is its path with "/" as "\") or "as_given"
//   ocr: the text OCR answers; ocr_error: OCR throws an Error with this message
"use strict";

const PATH = Symbol("mockPath");

class Recorder {
  constructor() {
    this.calls = [];
    this.script = 0;
  }
  call(path, args) {
    this.calls.push({ op: "call", path, args: args.map(describe), script: this.script });
  }
  set(path, value) {
    this.calls.push({ op: "set", path, value: describe(value), script: this.script });
  }
}

// describe turns a value into what the record shows: mocks by their path.
function describe(v) {
  if (v && (typeof v === "object" || typeof v === "function") && v[PATH]) return { mock: v[PATH] };
  if (Array.isArray(v)) return v.map(describe);
  if (v && typeof v === "object") {
    const out = {};
    for (const k of Object.keys(v)) out[k] = describe(v[k]);
    return out;
  }
  if (v === undefined) return null;
  return v;
}

// recording wraps target so that its method calls and property sets are recorded under path.
function recording(target, path, rec) {
  return new Proxy(target, {
    get(t, prop, receiver) {
      if (prop === PATH) return path;
      const v = Reflect.get(t, prop, receiver);
      if (typeof v === "function" && typeof prop === "string") {
        return function (...args) {
          rec.call(path + "." + prop, args);
          return v.apply(receiver, args);
        };
      }
      return v;
    },
    set(t, prop, value) {
      if (typeof prop === "string") rec.set(path + "." + prop, value);
      t[prop] = value;
      return true;
    },
  });
}

// collection is an open-document list of the application: Count, Item(i) from 1, Open.
function collection(name, desc, rec, opened) {
  const items = [];
  let made = 0;
  const makeDoc = (members) => {
    const path = `${name}#${++made}`;
    const doc = Object.assign({ FullName: "", Saved: false }, members);
    doc.Save = function () {};
    doc.Close = function () {
      const i = items.indexOf(this);
      if (i >= 0) items.splice(i, 1);
    };
    const proxy = recording(doc, path, rec);
    items.push(proxy);
    return proxy;
  };
  for (const d of desc[name.toLowerCase()] || []) makeDoc(d);
  const list = {
    get Count() {
      return items.length;
    },
    Item(i) {
      return items[i - 1];
    },
    Open(filePath) {
      if (desc.open_fails) return null;
      const full = desc.names === "as_given" ? String(filePath) : String(filePath).replace(/\//g, "\\");
      opened.push(filePath);
      return makeDoc({ FullName: full });
    },
  };
  return recording(list, "Application." + name, rec);
}

// makeSuite builds the mocks of one description; globals() are a script's global objects.
function makeSuite(desc) {
  const rec = new Recorder();
  const opened = [];
  const app = recording(
    {
      DisplayAlerts: true,
      Documents: collection("Documents", desc, rec, opened),
      Presentations: collection("Presentations", desc, rec, opened),
      Workbooks: collection("Workbooks", desc, rec, opened),
    },
    "Application",
    rec,
  );
  function OCR(path) {
    rec.call("OCR", [path]);
    if (desc.ocr_error !== undefined) throw new Error(desc.ocr_error);
    return desc.ocr === undefined ? "" : desc.ocr;
  }
  return {
    recorder: rec,
    globals() {
      return { Application: app, OCR };
    },
  };
}

module.exports = { makeSuite, recording, describe, Recorder };
