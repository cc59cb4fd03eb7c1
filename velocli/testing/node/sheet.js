// The workbook mock: worksheets of cells, Range with Value2 and Formula, UsedRange, Cells, Rows,
// ChartObjects and SaveAs. Every call and set through it is recorded (mocks.js recording).
//
// Content description (every member optional):
//   sheets: [{name, visible, cells: [[v, ...], ...], origin: [row, col],
//             flat: true (a one-row used range's Value2 is a flat list), no_used_range: true,
//             formulas: {"B2": "=A1*2"}, charts: [{name, type, title, throws: "chart" | "item"}]}]
//             (default: one empty sheet "Sheet1"); cells from origin (default [1, 1]), null is empty
//   active: the active sheet's number (default 1)
//   export_sheet_data: a global exportSheetData answers {"ok":true,...}; workbook_ex: GetWorkbookEx
"use strict";

// a1 reads "B3" (or "$B$3") as [row, col].
function a1(ref) {
  const m = /^\$?([A-Za-z]+)\$?([0-9]+)$/.exec(String(ref).trim());
  if (!m) throw new Error(`bad cell reference ${ref}`);
  let col = 0;
  for (const ch of m[1].toUpperCase()) col = col * 26 + (ch.charCodeAt(0) - 64);
  return [Number(m[2]), col];
}
function colName(c) {
  let s = "";
  for (let n = c; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}
// bounds reads "A1" or "A1:C3" as [r1, c1, r2, c2].
function bounds(address) {
  const parts = String(address).split(":");
  const [r1, c1] = a1(parts[0]);
  const [r2, c2] = parts.length > 1 ? a1(parts[1]) : [r1, c1];
  return [Math.min(r1, r2), Math.min(c1, c2), Math.max(r1, r2), Math.max(c1, c2)];
}

function workbookContent(wb, desc, path, wrap, env) {
  let chartsMade = 0;
  const makeSheet = (sd, i) => {
    const spath = `${path}.Sheets#${i + 1}`;
    const cells = new Map();  // "r,c" -> value
    const [or, oc] = sd.origin || [1, 1];
    (sd.cells || []).forEach((row, r) =>
      row.forEach((v, c) => {
        if (v !== null && v !== undefined) cells.set(`${or + r},${oc + c}`, v);
      }),
    );
    const formulas = Object.assign({}, sd.formulas || {});
    const get = (r, c) => (cells.has(`${r},${c}`) ? cells.get(`${r},${c}`) : undefined);
    const put = (r, c, v) => {
      if (v === null || v === undefined || v === "") cells.delete(`${r},${c}`);
      else cells.set(`${r},${c}`, v);
    };
    const grid = (r1, c1, r2, c2, f) => {
      const out = [];
      for (let r = r1; r <= r2; r++) {
        const row = [];
        for (let c = c1; c <= c2; c++) row.push(f(r, c));
        out.push(row);
      }
      return out;
    };
    const valueOf = (r, c) => {
      const v = get(r, c);
      return v === undefined ? null : v;
    };
    const used = () => {
      let r1 = Infinity, c1 = Infinity, r2 = 0, c2 = 0;
      for (const key of cells.keys()) {
        const [r, c] = key.split(",").map(Number);
        r1 = Math.min(r1, r);
        c1 = Math.min(c1, c);
        r2 = Math.max(r2, r);
        c2 = Math.max(c2, c);
      }
      return r2 === 0 ? [1, 1, 1, 1] : [r1, c1, r2, c2];
    };
    const charts = (sd.charts || []).map((cd) => makeChart(cd, `${spath}.ChartObjects#${++chartsMade}`));
    const sheet = {
      Name: sd.name === undefined ? `Sheet${i + 1}` : sd.name,
      Visible: sd.visible === undefined ? -1 : sd.visible,
      Range(address) {
        const [r1, c1, r2, c2] = bounds(address);
        const single = r1 === r2 && c1 === c2;
        return wrap(
          {
            get Value2() {
              return single ? valueOf(r1, c1) : grid(r1, c1, r2, c2, valueOf);
            },
            set Value2(v) {
              for (let r = r1; r <= r2; r++) for (let c = c1; c <= c2; c++) put(r, c, v);
            },
            get Formula() {
              const f = (r, c) => formulas[colName(c) + r] || (get(r, c) === undefined ? "" : String(get(r, c)));
              return single ? f(r1, c1) : grid(r1, c1, r2, c2, f);
            },
            set Formula(v) {
              for (let r = r1; r <= r2; r++) for (let c = c1; c <= c2; c++) formulas[colName(c) + r] = v;
            },
            Width: (c2 - c1 + 1) * 64,
            Height: (r2 - r1 + 1) * 20,
            CopyPicture() {},
          },
          `${spath}.Range`,
        );
      },
      get UsedRange() {
        if (sd.no_used_range) return null;
        const [r1, c1, r2, c2] = used();
        const single = r1 === r2 && c1 === c2;
        const values = grid(r1, c1, r2, c2, valueOf);
        return {
          Row: r1,
          Column: c1,
          Rows: { Count: r2 - r1 + 1 },
          Columns: { Count: c2 - c1 + 1 },
          Address: `$${colName(c1)}$${r1}` + (single ? "" : `:$${colName(c2)}$${r2}`),
          Value2: single ? valueOf(r1, c1) : sd.flat && r1 === r2 ? values[0] : values,
        };
      },
      Cells: {
        Item(r, c) {
          return wrap(
            {
              get Value2() {
                return valueOf(r, c);
              },
              set Value2(v) {
                put(r, c, v);
              },
            },
            `${spath}.Cells`,
          );
        },
      },
      Rows: {
        Item(row) {
          return wrap(
            {
              Delete() {
                const moved = new Map();
                for (const [key, v] of cells) {
                  const [r, c] = key.split(",").map(Number);
                  if (r < row) moved.set(key, v);
                  else if (r > row) moved.set(`${r - 1},${c}`, v);
                }
                cells.clear();
                for (const [k, v] of moved) cells.set(k, v);
              },
            },
            `${spath}.Rows#${row}`,
          );
        },
      },
      ChartObjects() {
        return wrap(
          {
            get Count() {
              return charts.length;
            },
            Item(i) {
              const c = charts[i - 1];
              if (!c || c.throws === "item") throw new Error(`chart ${i} unreadable`);
              return c.proxy;
            },
            Add() {
              const c = makeChart({ type: 51 }, `${spath}.ChartObjects#${++chartsMade}`);
              charts.push(c);
              return c.proxy;
            },
          },
          `${spath}.ChartObjects`,
        );
      },
      Activate() {
        active = i;
      },
      // What a test reads of the sheet after the scripts (not part of the suite's objects).
      _rows() {
        const [r1, c1, r2, c2] = used();
        return cells.size === 0 ? [] : grid(r1, c1, r2, c2, valueOf);
      },
    };
    return wrap(sheet, spath);
  };
  function makeChart(cd, cpath) {
    const chart = wrap(
      {
        ChartType: cd.type,
        HasTitle: cd.title !== undefined,
        ChartTitle: { Text: cd.title },
        SetSourceData() {},
        Paste() {},
        Export() {},
      },
      `${cpath}.Chart`,
    );
    const co = {
      Name: cd.name === undefined ? "Chart" : cd.name,
      get Chart() {
        if (cd.throws === "chart") throw new Error("chart unreadable");
        return chart;
      },
      Activate() {},
      Delete() {},
    };
    return { throws: cd.throws, proxy: wrap(co, cpath) };
  }
  const sheets = (desc.sheets || [{ name: "Sheet1" }]).map(makeSheet);
  let active = (desc.active || 1) - 1;
  Object.defineProperties(
    wb,
    Object.getOwnPropertyDescriptors({
      Worksheets: wrap(
        {
          get Count() {
            return sheets.length;
          },
          Item(key) {
            const s = typeof key === "number" ? sheets[key - 1] : sheets.find((x) => x.Name === key);
            if (!s) throw new Error(`no sheet ${key}`);
            return s;
          },
        },
        `${path}.Worksheets`,
      ),
      get ActiveSheet() {
        return sheets[active];
      },
      SaveAs() {},
    }),
  );
  if (desc.workbook_ex) wb.GetWorkbookEx = () => wrap({ ConvertToMarkdown() {} }, `${path}.WorkbookEx`);
  return wb;
}

module.exports = { workbookContent };
