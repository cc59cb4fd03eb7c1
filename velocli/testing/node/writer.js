// The writer document mock: a document's text as paragraphs (each closed by "\r"), its ranges,
// Find, tables, bookmarks, built-in properties, inline pictures, the page view's pages, Compare
// with its revisions, and SaveAs2. Every call and set through it is recorded (mocks.js recording).
//
// Content description (every member optional):
//   paragraphs: ["text", {text, style}]   style a name, or {NameLocal} for a style object
//   tables: [table]   table {rows: [[cell, ...], ...]}; cell "text" or {text, tables: [table]}
//                     (a nested table is listed in Tables too, with NestingLevel 2, after its parent)
//   bookmarks: {name: "text"}
//   properties: {Name: value}   a value {"throws": true} makes its Item throw
//   pages: n          the page view's page count
//   compare: {revisions: n | [{type, author, text}], creates: false}
//                     what Compare makes: a new document holding the revisions (none with creates
//                     false; the revisions then go to the compared document itself)
//   markdown: "export" (a global exportDocumentAsMarkdown) or "docex" (GetDocumentEx)
"use strict";

// writerDocument fills doc (the members of one document) with the content of desc; wrap(target,
// path) makes a recording mock; env.addDocument(members, content) opens one more document.
function writerDocument(doc, desc, path, wrap, env) {
  const state = {
    paras: (desc.paragraphs || []).map((p) =>
      typeof p === "string" ? { text: p, style: "Normal" } : { text: p.text || "", style: p.style === undefined ? "Normal" : p.style },
    ),
    cache: null,
  };
  const text = () => {
    if (state.cache === null) state.cache = state.paras.map((p) => p.text + "\r").join("");
    return state.cache;
  };
  const setText = (t) => {
    const parts = t.split("\r");
    if (parts.length > 1 && parts[parts.length - 1] === "") parts.pop();
    const old = state.paras;
    state.paras = parts.map((x, i) => ({ text: x, style: old.length === parts.length ? old[i].style : "Normal" }));
    state.cache = null;
  };
  const paraStart = (i) => {
    let s = 0;
    for (let k = 0; k < i; k++) s += state.paras[k].text.length + 1;
    return s;
  };

  let ranges = 0;
  function makeRange(start, end, name, extra) {
    const r = {
      start,
      end,
      get Start() {
        return r.start;
      },
      get End() {
        return r.end;
      },
      get Text() {
        return text().slice(r.start, r.end);
      },
      set Text(v) {
        const t = text();
        setText(t.slice(0, r.start) + String(v) + t.slice(r.end));
        r.end = r.start + String(v).length;
      },
      Collapse(direction) {
        if (direction === 0) r.start = r.end;
        else r.end = r.start;
      },
      InsertAfter(s) {
        const t = text();
        setText(t.slice(0, r.end) + String(s) + t.slice(r.end));
        r.end += String(s).length;
      },
      InsertBefore(s) {
        const t = text();
        setText(t.slice(0, r.start) + String(s) + t.slice(r.start));
        r.end += String(s).length;
      },
    };
    Object.assign(r, extra || {});
    const rpath = name || `${path}.Range#${++ranges}`;
    let find = null;
    Object.defineProperty(r, "Find", {
      get() {
        if (!find) find = makeFind(r, `${rpath}.Find`);
        return find;
      },
    });
    let shapes = null;
    Object.defineProperty(r, "InlineShapes", {
      get() {
        if (!shapes) shapes = wrap({ AddPicture() { return {}; } }, `${rpath}.InlineShapes`);
        return shapes;
      },
    });
    return wrap(r, rpath);
  }

  // makeFind searches the range's text from where the last hit ended; a hit makes the range the
  // found text. Execute with arguments replaces (replace 2: all of them) in one pass.
  function makeFind(r, name) {
    const scopeEnd = r.end;
    let from = r.start;
    const replacement = wrap({ Text: "", ClearFormatting() {} }, `${name}.Replacement`);
    const f = {
      Text: "",
      Forward: true,
      Wrap: 0,
      MatchWildcards: false,
      Replacement: replacement,
      ClearFormatting() {},
      Execute(...args) {
        if (args.length === 0) {
          const needle = String(this.Text);
          if (needle === "") return false;
          const i = text().indexOf(needle, from);
          if (i < 0 || i + needle.length > scopeEnd) return false;
          r.start = i;
          r.end = i + needle.length;
          from = r.end;
          return true;
        }
        const needle = String(args[0]);
        const replaceWith = args.length > 9 ? String(args[9]) : "";
        if (args[10] !== 2 || needle === "") return false;
        const t = text();
        const inside = t.slice(r.start, r.end);
        if (inside.indexOf(needle) < 0) return false;
        setText(t.slice(0, r.start) + inside.split(needle).join(replaceWith) + t.slice(r.end));
        return true;
      },
    };
    return wrap(f, name);
  }

  // Paragraphs of the document.
  const paragraphs = wrap(
    {
      get Count() {
        return state.paras.length;
      },
      Item(i) {
        if (i < 1 || i > state.paras.length) throw new Error(`paragraph ${i} does not exist`);
        const start = paraStart(i - 1);
        const p = state.paras[i - 1];
        const rng = makeRange(start, start + p.text.length + 1, `${path}.Paragraphs#${i}.Range`, {
          Style: p.style && typeof p.style === "object" ? wrap(Object.assign({}, p.style), `${path}.Style`) : p.style,
        });
        return wrap({ Range: rng }, `${path}.Paragraphs#${i}`);
      },
    },
    `${path}.Paragraphs`,
  );

  // Tables: every table of the description and the ones nested in their cells, in document order,
  // on positions of their own after the text.
  const tables = [];
  let pos = 1000000;
  function makeTable(td, level) {
    const tpath = `${path}.Tables#${tables.length + 1}`;
    const entry = { level, proxy: null };
    tables.push(entry);
    const tStart = pos;
    const rows = (td.rows || []).map((row, ri) =>
      row.map((cd, ci) => {
        const cell = typeof cd === "string" ? { text: cd } : cd;
        const own = { text: (cell.text || "") + "\r", start: pos };
        pos += own.text.length;
        const nested = (cell.tables || []).map((n) => makeTable(n, level + 1));
        const paras = [own];
        for (const n of nested) paras.push(...n.paragraphs);
        const cellRange = wrap(
          {
            Start: own.start,
            End: pos,
            Text: paras.map((p) => p.text).join("") + "\x07",
            Paragraphs: wrap(
              {
                get Count() {
                  return paras.length;
                },
                Item(i) {
                  const p = paras[i - 1];
                  return { Range: { Text: p.text, Start: p.start, End: p.start + p.text.length } };
                },
              },
              `${tpath}.Cell(${ri + 1},${ci + 1}).Paragraphs`,
            ),
            Tables: {
              get Count() {
                return nested.length;
              },
              Item(i) {
                return nested[i - 1].proxy;
              },
            },
          },
          `${tpath}.Cell(${ri + 1},${ci + 1}).Range`,
        );
        return { cellRange, paras };
      }),
    );
    const tEnd = pos;
    const allParas = [];
    for (const row of rows) for (const c of row) allParas.push(...c.paras);
    const cols = rows.reduce((m, row) => Math.max(m, row.length), 0);
    const rowText = (ri) => rows[ri].map((c) => c.cellRange.Text).join("");
    const proxy = wrap(
      {
        NestingLevel: level,
        Rows: {
          Count: rows.length,
          Item: (r) => ({ Range: { Text: rowText(r - 1) } }),
        },
        Columns: {
          Count: cols,
          Item: (c) => ({ Range: { Text: rows.map((row) => (row[c - 1] ? row[c - 1].cellRange.Text : "")).join("") } }),
        },
        Cell(r, c) {
          const row = rows[r - 1];
          if (!row || !row[c - 1]) throw new Error(`cell ${r},${c} does not exist`);
          return { Range: row[c - 1].cellRange };
        },
        Range: { Start: tStart, End: tEnd, Text: rows.map((_, i) => rowText(i)).join("") },
      },
      tpath,
    );
    entry.proxy = proxy;
    return { proxy, paragraphs: allParas };
  }
  for (const td of desc.tables || []) makeTable(td, 1);
  // Document order: a parent before what is nested in it (makeTable pushed them so).

  const props = Object.entries(desc.properties || {});
  const revisionsOf = (list) =>
    wrap(
      {
        get Count() {
          return list.length;
        },
        Item(i) {
          const r = list[i - 1];
          if (r && r.throws) throw new Error("revision unreadable");
          return { Type: r.type, Author: r.author, Range: { Text: r.text } };
        },
      },
      `${path}.Revisions`,
    );
  let ownRevisions = desc.revisions || [];

  Object.defineProperties(doc, Object.getOwnPropertyDescriptors({
    get Content() {
      return makeRange(0, text().length, `${path}.Content`);
    },
    Range(s, e) {
      return makeRange(s, e, `${path}.Range`);
    },
    Paragraphs: paragraphs,
    Tables: wrap(
      {
        get Count() {
          return tables.length;
        },
        Item(i) {
          return tables[i - 1].proxy;
        },
      },
      `${path}.Tables`,
    ),
    Bookmarks(name) {
      const b = desc.bookmarks || {};
      if (!Object.prototype.hasOwnProperty.call(b, name)) throw new Error(`bookmark ${name} does not exist`);
      return { Range: { Text: b[name] } };
    },
    BuiltInDocumentProperties: wrap(
      {
        Count: props.length,
        Item(i) {
          const [name, value] = props[i - 1];
          if (value && typeof value === "object" && value.throws) throw new Error("property unreadable");
          return { Name: name, Value: value };
        },
      },
      `${path}.BuiltInDocumentProperties`,
    ),
    Windows: {
      Item: () => ({
        Panes: {
          Item: () => ({
            Pages: wrap(
              {
                Count: desc.pages === undefined ? 1 : desc.pages,
                Item(i) {
                  return wrap({ SaveAsPNG() {} }, `${path}.Pages#${i}`);
                },
              },
              `${path}.Pages`,
            ),
          }),
        },
      }),
    },
    get Revisions() {
      return revisionsOf(ownRevisions);
    },
    SaveAs2() {},
    Compare() {
      const c = desc.compare || {};
      const n = c.revisions === undefined ? 0 : c.revisions;
      const list = Array.isArray(n)
        ? n
        : Array.from({ length: n }, (_, i) => ({ type: (i % 18) + 1, author: "velocli", text: `change ${i + 1}\r` }));
      if (c.creates === false) {
        ownRevisions = list;
        return;
      }
      env.addDocument({ FullName: "", Name: "Compared" }, { revisions: list });
    },
  }));
  if (desc.markdown === "docex") {
    doc.GetDocumentEx = () => wrap({ ConvertToMarkdown: () => true }, `${path}.DocumentEx`);
  }
  return doc;
}

module.exports = { writerDocument };
