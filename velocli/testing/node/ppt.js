// The presentation mock: slides with their shapes, placeholders and notes pages, the slide master,
// PageSetup, AddTextbox with a fixed text measure, AddPicture, Export and SaveAs. Every call and set
// through it is recorded (mocks.js recording).
//
// Content description (every member optional):
//   slides: [{name, shapes: [shape], notes: "text" | {shapes: [shape], no_placeholder: true}}]
//     shape: {name, type, text, has_text_frame (default true), left, top, width, height,
//             placeholder_type}
//   width, height: the slide size in points (default 960 x 540)
//   master: {name, shapes: [shape]}
//   markdown: the presentation has ConvertToMarkdown (answering true)
// A text box that sizes itself to its text (AutoSize 1, WordWrap 0) is 14 points a character at
// size 28 and 34 points high, in proportion to its font size.
"use strict";

function presentationContent(pres, desc, path, wrap, env) {
  let made = 0;  // slides made
  function makeShape(sd, spath) {
    const state = {
      text: sd.text === undefined ? "" : String(sd.text),
      size: 18,
      autoSize: 0,
      wordWrap: -1,
      width: sd.width === undefined ? 100 : sd.width,
      height: sd.height === undefined ? 50 : sd.height,
    };
    const measured = () => state.autoSize === 1 && state.wordWrap === 0;
    const bullets = [];
    const range = wrap(
      {
        get Text() {
          return state.text;
        },
        set Text(v) {
          state.text = String(v);
        },
        Font: wrap(
          {
            get Size() {
              return state.size;
            },
            set Size(v) {
              state.size = v;
            },
            Bold: 0,
            Color: wrap({ RGB: 0 }, `${spath}.Font.Color`),
          },
          `${spath}.Font`,
        ),
        ParagraphFormat: wrap({ Alignment: 1 }, `${spath}.ParagraphFormat`),
        Paragraphs(start, length) {
          const paras = state.text.split("\r");
          if (start === undefined) return { Count: paras.length };
          if (!bullets[start]) {
            bullets[start] = wrap({ Type: 0, Character: 0 }, `${spath}.Paragraphs#${start}.Bullet`);
          }
          return { Text: paras[start - 1], ParagraphFormat: { Bullet: bullets[start] } };
        },
      },
      `${spath}.TextRange`,
    );
    const frame = wrap(
      {
        get HasText() {
          return state.text !== "" ? -1 : 0;
        },
        TextRange: range,
        get AutoSize() {
          return state.autoSize;
        },
        set AutoSize(v) {
          state.autoSize = v;
        },
        get WordWrap() {
          return state.wordWrap;
        },
        set WordWrap(v) {
          state.wordWrap = v;
        },
        MarginLeft: 7,
        MarginRight: 7,
        MarginTop: 3,
        MarginBottom: 3,
      },
      `${spath}.TextFrame`,
    );
    const fill2 = wrap(
      { Visible: 0, Transparency: 0, ForeColor: wrap({ RGB: 0 }, `${spath}.Fill2.ForeColor`), Solid() {} },
      `${spath}.Fill2`,
    );
    const shape = {
      Name: sd.name === undefined ? "" : sd.name,
      Type: sd.type === undefined ? 17 : sd.type,
      HasTextFrame: sd.has_text_frame === false ? 0 : -1,
      TextFrame: frame,
      TextFrame2: { TextRange: { Font: { Fill: fill2 } } },
      Fill: wrap({ Visible: -1 }, `${spath}.Fill`),
      Line: wrap({ Visible: -1 }, `${spath}.Line`),
      PlaceholderFormat: { Type: sd.placeholder_type },
      Rotation: 0,
      Left: sd.left === undefined ? 0 : sd.left,
      Top: sd.top === undefined ? 0 : sd.top,
      get Width() {
        return measured() ? Math.round((state.text.length * 14 * state.size) / 28) : state.width;
      },
      set Width(v) {
        state.width = v;
      },
      get Height() {
        return measured() ? Math.round((34 * state.size) / 28) : state.height;
      },
      set Height(v) {
        state.height = v;
      },
      ZOrder() {},
      Delete() {},
    };
    return { shape, proxy: wrap(shape, spath) };
  }

  // shapesOf is a Shapes collection over list (entries of makeShape), its shapes numbered in the order
// they were made; a shape's Delete takes it out.
  function shapesOf(list, spath) {
    let shapesMade = 0;
    const add = (sd) => {
      const entry = makeShape(sd, `${spath}#${++shapesMade}`);
      entry.shape.Delete = function () {
        const i = list.indexOf(entry);
        if (i >= 0) list.splice(i, 1);
      };
      list.push(entry);
      return entry.proxy;
    };
    const collection = wrap(
      {
        get Count() {
          return list.length;
        },
        Item(key) {
          const e = typeof key === "number" ? list[key - 1] : list.find((x) => x.shape.Name === key);
          if (!e) throw new Error(`no shape ${key}`);
          return e.proxy;
        },
        AddTextbox(orientation, left, top, width, height) {
          return add({ left, top, width, height, type: 17 });
        },
        AddPicture(file, link, save, left, top, width, height) {
          return add({ left, top, width, height, type: 13, has_text_frame: false });
        },
        Placeholders: {
          Item(i) {
            const e = list[i - 1];
            if (!e) throw new Error(`no placeholder ${i}`);
            return e.proxy;
          },
        },
      },
      spath,
    );
    return { add, collection };
  }

  const slides = [];
  function makeSlide(sd) {
    const spath = `${path}.Slides#${++made}`;
    const list = [];
    const shapes = shapesOf(list, `${spath}.Shapes`);
    for (const sh of sd.shapes || []) shapes.add(sh);
    const notes = sd.notes;
    const notesList = [];
    const notesShapes = shapesOf(notesList, `${spath}.NotesPage.Shapes`);
    if (typeof notes === "string") {
      notesShapes.add({ text: "", placeholder_type: 12 });
      notesShapes.add({ text: notes, placeholder_type: 2 });
    } else if (notes) {
      for (const sh of notes.shapes || []) notesShapes.add(sh);
    }
    const page = {
      Shapes: wrap(
        {
          get Count() {
            return notesList.length;
          },
          Item: (i) => notesList[i - 1].proxy,
          Placeholders: {
            Item(i) {
              if (notes && notes.no_placeholder) throw new Error("no placeholder");
              const e = notesList[i - 1];
              if (!e) throw new Error(`no placeholder ${i}`);
              return e.proxy;
            },
          },
        },
        `${spath}.NotesPage.Shapes`,
      ),
    };
    const slide = {
      Name: sd.name === undefined ? `Slide${slides.length + 1}` : sd.name,
      Shapes: shapes.collection,
      NotesPage: page,
      Export() {},
      Delete() {
        const i = slides.findIndex((s) => s.proxy === this);
        if (i >= 0) slides.splice(i, 1);
      },
    };
    return { proxy: wrap(slide, spath) };
  }
  for (const sd of desc.slides || []) slides.push(makeSlide(sd));

  const masterList = [];
  const masterShapes = shapesOf(masterList, `${path}.SlideMaster.Shapes`);
  for (const sh of (desc.master && desc.master.shapes) || []) masterShapes.add(sh);

  Object.defineProperties(
    pres,
    Object.getOwnPropertyDescriptors({
      Slides: wrap(
        {
          get Count() {
            return slides.length;
          },
          Item(i) {
            if (!slides[i - 1]) throw new Error(`no slide ${i}`);
            return slides[i - 1].proxy;
          },
          Add(index, layout) {
            // Two placeholders: the title and the subtitle or body.
            const s = makeSlide({ shapes: [{ name: "Title" }, { name: layout === 2 ? "Body" : "Subtitle" }] });
            slides.splice(index - 1, 0, s);
            return s.proxy;
          },
        },
        `${path}.Slides`,
      ),
      SlideMaster: wrap(
        { Name: desc.master && desc.master.name !== undefined ? desc.master.name : "", Shapes: masterShapes.collection },
        `${path}.SlideMaster`,
      ),
      PageSetup: { SlideWidth: desc.width === undefined ? 960 : desc.width, SlideHeight: desc.height === undefined ? 540 : desc.height },
      SaveAs() {},
    }),
  );
  if (desc.markdown) pres.ConvertToMarkdown = () => true;
  return pres;
}

module.exports = { presentationContent };
