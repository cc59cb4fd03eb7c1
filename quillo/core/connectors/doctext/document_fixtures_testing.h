// Small documents of each kind the document reader reads, made in memory, for the tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adk/sandbox/exec/zip_testing.h"

namespace quillo::core::connectors::doctext::testing {

// PDFOfObjects is a PDF of the given objects, numbered from 1 in order (1 being the catalog),
// with their cross-reference table.
inline std::string PDFOfObjects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// StreamObject is a PDF stream object of content, Flate-compressed when asked.
inline std::string StreamObject(const std::string& content, bool compressed) {
  std::string stream = content, filter;
  if (compressed) {
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    stream.assign(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(stream.data()), &size,
                  reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
                  Z_BEST_SPEED) != Z_OK) {
      return "";
    }
    stream.resize(size);
    filter = " /Filter /FlateDecode";
  }
  return "<< /Length " + std::to_string(stream.size()) + filter + " >>\nstream\n" + stream + "\nendstream";
}

// PagesPDF is a PDF of pages pages that all show one content stream, Flate-compressed when asked.
inline std::string PagesPDF(const std::string& content, bool compressed, const std::string& mediaBox,
                            size_t pages) {
  std::string kids;
  for (size_t i = 0; i < pages; ++i) kids += (i ? " " : "") + std::to_string(5 + i) + " 0 R";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
      StreamObject(content, compressed),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  for (size_t i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + mediaBox +
                      "] /Contents 3 0 R /Resources << /Font << /F1 4 0 R >> >> >>");
  }
  return PDFOfObjects(objects);
}

// OnePagePDF is a PDF of one page that shows text in a standard font.
inline std::string OnePagePDF(const std::string& text) {
  return PagesPDF("BT /F1 18 Tf 20 100 Td (" + text + ") Tj ET", false, "0 0 400 144", 1);
}

// TextBombPDF is a small PDF that shows about textBytes bytes of text: its pages share one
// compressed content stream of some 92 KB of text.
inline std::string TextBombPDF(size_t textBytes) {
  constexpr size_t kLine = 400, kLines = 230;
  std::string content = "BT /F1 5 Tf 6 TL 10 1430 Td\n";
  for (size_t i = 0; i < kLines; ++i) content += "(" + std::string(kLine, 'A') + ") Tj T*\n";
  content += "ET";
  return PagesPDF(content, true, "0 0 2000 1440", textBytes / (kLine * kLines) + 1);
}

// BusyContent is a content stream of operators state changes that show nothing.
inline std::string BusyContent(size_t operators) {
  std::string content;
  content.reserve(operators * 8);
  for (size_t i = 0; i < operators; ++i) content += "q 1 w Q\n";
  return content;
}

// BusyPDF is a small PDF whose one page takes its reader long to go through: a compressed content
// stream of millions of state changes that show nothing.
inline std::string BusyPDF(size_t operators) {
  return PagesPDF(BusyContent(operators), true, "0 0 400 144", 1);
}

// ReadyThenBusyPDF is a PDF whose first page, read at once, shows "ready" and whose second keeps
// its reader busy: once "ready" comes out, the reader is at work on the document.
inline std::string ReadyThenBusyPDF() {
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 144] /Resources << /Font << /F1 5 0 R >> >> ";
  return PDFOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                       page + "/Contents 6 0 R >>", page + "/Contents 7 0 R >>",
                       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                       StreamObject("BT /F1 18 Tf 20 100 Td (ready) Tj ET", false),
                       StreamObject(BusyContent(20'000'000), true)});
}

// WordXML is a .docx holding the given body part.
inline std::string WordXML(const std::string& documentXML) {
  return adk::sandbox::exec::testing::MakeZip(
      {{"[Content_Types].xml",
        R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
       {"word/document.xml", documentXML}});
}

// Word97 is a Word 97 document: a compound file whose WordDocument stream holds the file
// information block and the 8-bit text it points at.
inline std::string Word97(const std::string& cp1252Text) {
  auto put16 = [](std::string& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); };
  auto put32 = [](std::string& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); };
  std::string stream(4096, '\0');  // not below the mini-stream cutoff: plain sectors
  put16(stream, 0, 0xA5EC);
  put16(stream, 2, 0xC1);
  put32(stream, 24, 512);
  put32(stream, 28, static_cast<int32_t>(512 + cp1252Text.size()));
  stream.replace(512, cp1252Text.size(), cp1252Text);

  std::string header(512, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  put16(header, 24, 0x3E);
  put16(header, 26, 3);
  put16(header, 28, 0xFFFE);
  put16(header, 30, 9);
  put16(header, 32, 6);
  put32(header, 44, 1);     // one FAT sector (sector 0)
  put32(header, 48, 1);     // the directory in sector 1
  put32(header, 56, 4096);  // mini-stream cutoff
  put32(header, 60, -2);
  put32(header, 68, -2);
  put32(header, 76, 0);
  for (int i = 1; i < 109; ++i) put32(header, 76 + 4 * i, -1);

  std::string fat(512, '\0');
  const int32_t chain[] = {-3, -2, 3, 4, 5, 6, 7, 8, 9, -2};
  for (int i = 0; i < 128; ++i) put32(fat, 4 * i, i < 10 ? chain[i] : -1);

  auto entry = [&](const std::u16string& name, uint8_t type, int32_t start, int32_t size, int32_t child) {
    std::string e(128, '\0');
    std::memcpy(e.data(), name.data(), name.size() * 2);
    put16(e, 64, static_cast<uint16_t>((name.size() + 1) * 2));
    e[66] = static_cast<char>(type);
    e[67] = 1;
    put32(e, 68, -1);
    put32(e, 72, -1);
    put32(e, 76, child);
    put32(e, 116, start);
    put32(e, 120, size);
    return e;
  };
  std::string dir =
      entry(u"Root Entry", 5, -2, 0, 1) + entry(u"WordDocument", 2, 2, 4096, -1) + std::string(256, '\0');
  return header + fat + dir + stream;
}

}  // namespace quillo::core::connectors::doctext::testing
