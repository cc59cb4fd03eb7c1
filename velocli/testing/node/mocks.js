// Call-recording mocks of the suite's scripting objects, built from a small description per test.
// Every method call on a mock and every property set is recorded, in order, under the mock's path
// ("Application.Documents.Open", "Documents#1.Close", "Presentations#1.Saved").
//
// Description (every member optional):
//   documents, presentations, workbooks: objects already open, each {FullName, ...more members};
//     a document's members may hold writer content (writer.js)
//   writer: the writer content of every document opened (writer.js); added: of Documents.Add()
//   workbook, presentation: the content of every workbook and presentation opened or added
//     (sheet.js, ppt.js)
//   pdf: the content of every document opened, which is then a PDF document (pdf.js) instead of a
//     writer document
//   active_window: Application.ActiveWindow exists (ViewType 1)
//   open_fails: every Open answers null
//   names: "backslash" (default: an opened file's FullName is its path with "/" as "\") or "as_given"
//   ocr: the text OCR answers; ocr_error: OCR throws an Error with this message
"use strict";

const { writerDocument } = require("./writer");
const { workbookContent } = require("./sheet");
const { presentationContent } = require("./ppt");
const { pdfDocument } = require("./pdf");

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
    set(t, prop, value, receiver) {
      if (typeof prop === "string") rec.set(path + "." + prop, value);
      return Reflect.set(t, prop, value, receiver);
    },
  });
}

// baseName is the last part of a path with / or \ separators.
function baseName(p) {
  const s = String(p);
  const i = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
  return s.slice(i + 1);
}

// collection is an open-document list of the application: Count, Item(i) from 1, Open, Add. fill
// gives a document of the kind its content: what desc[opened] describes for an opened one,
// desc[added] for one added.
function collection(name, desc, rec, fill, opened, added) {
  const items = [];
  let made = 0;
  let last = null;
  const wrap = (t, p) => recording(t, p, rec);
  const makeDoc = (members, content) => {
    const path = `${name}#${++made}`;
    const doc = Object.assign({ FullName: "", Name: "", Saved: false }, members);
    doc.Save = function () {};
    doc.Close = function () {
      const i = items.indexOf(this);
      if (i >= 0) items.splice(i, 1);
    };
    if (fill) fill(doc, content || {}, path, wrap, { addDocument: makeDoc });
    const proxy = wrap(doc, path);
    items.push(proxy);
    last = proxy;
    return proxy;
  };
  for (const d of desc[name.toLowerCase()] || []) makeDoc(d, d);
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
      return makeDoc({ FullName: full, Name: baseName(filePath) }, desc[opened]);
    },
    Add() {
      return makeDoc({ Name: `${name}${made + 1}` }, desc[added]);
    },
  };
  return {
    proxy: recording(list, "Application." + name, rec),
    active: () => (last && items.includes(last) ? last : items[items.length - 1]),
  };
}

// makeSuite builds the mocks of one description; globals() are a script's global objects.
function makeSuite(desc) {
  const rec = new Recorder();
  const documents = desc.pdf
    ? collection("Documents", desc, rec, pdfDocument, "pdf", "pdf")
    : collection("Documents", desc, rec, writerDocument, "writer", "added");
  const presentations = collection("Presentations", desc, rec, presentationContent, "presentation", "presentation");
  const workbooks = collection("Workbooks", desc, rec, workbookContent, "workbook", "workbook");
  const app = recording(
    {
      DisplayAlerts: true,
      Documents: documents.proxy,
      Presentations: presentations.proxy,
      Workbooks: workbooks.proxy,
      get ActiveDocument() {
        return documents.active();
      },
      get ActiveWorkbook() {
        return workbooks.active();
      },
      ActiveWindow: desc.active_window ? recording({ ViewType: 1 }, "Application.ActiveWindow", rec) : null,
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
      const g = {
        Application: app,
        OCR,
        DoEvents() {
          rec.call("DoEvents", []);
        },
        ppViewSlideMaster: 2,
        xlColumnClustered: 51,
        xlLine: 4,
        xlPie: 5,
      };
      const workbook = desc.workbook || {};
      if (workbook.export_sheet_data) {
        g.exportSheetData = function (wb, opts) {
          rec.call("exportSheetData", [wb, opts]);
          return { ok: true, path: opts.path, format: opts.format };
        };
      }
      const writer = desc.writer || {};
      if (writer.markdown === "export") {
        g.exportDocumentAsMarkdown = function (opts) {
          rec.call("exportDocumentAsMarkdown", [{ savePath: opts.savePath }]);
          return { ok: true, savePath: opts.savePath };
        };
      }
      return g;
    },
  };
}

module.exports = { makeSuite, recording, describe, Recorder, PATH };
