// The PDF document mock: its pages' text, the document text and properties, form fields, the
// outline tree, and the members the PDF scripts call (Pages.InsertPagesFromFile, SplitDocument,
// ExtractPages, Exports, Watermark, PdfToImage, SaveAs). Every call and set through it is recorded
// (mocks.js recording).
//
// Content description (every member optional):
//   pages: ["text", ...]   PageCount is their number and PageText(i) the i-th (0-based)
//   page_count: n | null   PageCount itself (null: missing)
//   text: "..."            DocumentText (missing without it)
//   properties: {Title, Author, Subject, CreationDate, ModifyDate} | null (DocProperty missing)
//   fields: [{name, type, value, read_only}]   FormFields (value, read_only left out: missing)
//   outline: [node]   node {title, page_index, children: [node]}; null in a list: a missing child
//   markdown: "missing" (no ExportToMarkdown) or "fails" (it answers false)
"use strict";

function pdfDocument(doc, desc, path, wrap) {
  const pages = (desc.pages || []).map(String);
  Object.defineProperty(doc, "PageCount", {
    get() {
      return desc.page_count !== undefined ? (desc.page_count === null ? undefined : desc.page_count) : pages.length;
    },
  });
  if (desc.text !== undefined) doc.DocumentText = desc.text;
  if (desc.properties !== null) doc.DocProperty = wrap(Object.assign({}, desc.properties || {}), `${path}.DocProperty`);
  doc.PageText = function (i) {
    return pages[i];
  };
  doc.SplitDocument = function () {};
  doc.ExtractPages = function () {};
  doc.PdfToImage = function () {};
  doc.SaveAs = function (p) {
    this.FullName = String(p);
  };
  doc.Pages = wrap({ InsertPagesFromFile() {} }, `${path}.Pages`);
  const exports = {
    ExportToText() {
      return true;
    },
  };
  if (desc.markdown !== "missing") {
    exports.ExportToMarkdown = function () {
      return desc.markdown !== "fails";
    };
  }
  doc.Exports = wrap(exports, `${path}.Exports`);
  doc.Watermark = wrap({ AddTextWatermark() {} }, `${path}.Watermark`);

  const fields = (desc.fields || []).map((f, i) => {
    const m = { Name: f.name, FieldType: f.type };
    if (f.value !== undefined) m.Value = f.value;
    if (f.read_only !== undefined) m.ReadOnly = f.read_only;
    return wrap(m, `${path}.FormFields#${i + 1}`);
  });
  doc.FormFields = wrap(
    {
      Count: fields.length,
      Item(i) {
        return fields[i - 1];
      },
    },
    `${path}.FormFields`,
  );

  function node(children, npath, own) {
    const kids = (children || []).map((c, i) => (c === null ? null : node(c.children, `${npath}#${i + 1}`, c)));
    const members = {
      Count: kids.length,
      Children(i) {
        return kids[i - 1];
      },
    };
    if (own) {
      members.Title = own.title;
      if (own.page_index !== undefined) members.PageIndex = own.page_index;
    }
    return wrap(members, npath);
  }
  doc.OutlineManager = wrap({ RootOutline: node(desc.outline, `${path}.Outline`, null) }, `${path}.OutlineManager`);
}

module.exports = { pdfDocument };
