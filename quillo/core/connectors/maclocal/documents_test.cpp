#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "quillo/core/connectors/maclocal/files.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors::maclocal {
namespace {

// onePagePDF is a PDF of one page that shows text in a standard font.
std::string onePagePDF(const std::string& text) {
  const std::string content = "BT /F1 18 Tf 20 100 Td (" + text + ") Tj ET";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// wordXML is a .docx holding the given body part.
std::string wordXML(const testsupport::TempDir& dir, const std::string& documentXML) {
  const std::string path = dir.Join("fixture.docx");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  if (!za) return "";
  auto add = [&](const char* name, const std::string& data) {
    zip_source_t* src = zip_source_buffer(za, strdup(data.c_str()), data.size(), 1);
    EXPECT_GE(zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8), 0);
  };
  add("[Content_Types].xml", R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)");
  add("word/document.xml", documentXML);
  EXPECT_EQ(zip_close(za), 0);
  return base::fs::ReadFile(path).value_or("");
}

// word97 is a Word 97 document: a compound file whose WordDocument stream holds the file
// information block and the 8-bit text it points at.
std::string word97(const std::string& cp1252Text) {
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
  std::string dir = entry(u"Root Entry", 5, -2, 0, 1) + entry(u"WordDocument", 2, 2, 4096, -1) + std::string(256, '\0');
  return header + fat + dir + stream;
}

TEST(DocumentText, EachDocumentKindGivesItsText) {
  testsupport::TempDir dir;
  const std::string docx = wordXML(
      dir, R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
           R"(<w:p><w:r><w:t>第一段</w:t></w:r></w:p>)"
           R"(<w:p><w:r><w:t xml:space="preserve">名称 </w:t></w:r><w:r><w:tab/><w:t>数量</w:t></w:r></w:p>)"
           R"(<w:p><w:r><w:delText>删掉的</w:delText><w:t>末行</w:t></w:r></w:p>)"
           R"(</w:body></w:document>)");
  const std::string rtf =
      R"({\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0 Times;}}{\colortbl;\red0\green0\blue0;})"
      R"({\*\generator Writer;}\f0 Caf\'e9 \b bold\b0\par)"
      "\\uc1\\u20013?\\u25991?\\tab end\\par}";
  const struct {
    std::string path;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"/d/REPORT.PDF", onePagePDF("Quarterly revenue"), "Quarterly revenue"},
      {"/d/plan.docx", docx, "第一段\n名称 \t数量\n末行"},
      {"/d/note.rtf", rtf, "Café bold\n中文\tend\n"},
      {"/d/old.doc", word97("Caf\xE9 from Word 97\r"), "Café from Word 97\n"},
      {"/d/empty.docx", "", ""},
      {"/d/plain.md", "# 标题\n", "# 标题\n"},
  };
  for (const auto& c : cases) {
    auto got = DecodeFileText(base::Context::Background(), c.path, c.bytes);
    ASSERT_OK(got) << c.path;
    // A PDF page's text ends with the page's own line end.
    std::string text = *got;
    if (c.path.ends_with(".PDF")) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\f' || text.back() == ' ')) text.pop_back();
    }
    EXPECT_EQ(text, c.text) << c.path;
  }
}

TEST(DocumentText, WhatIsNotItsKindIsRefused) {
  const std::string utf16("\xFF\xFEh\0i\0", 6);
  const struct {
    std::string path;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"/d/a.pdf", "not a pdf", "无法读取 PDF 正文"},
      {"/d/a.pdf", "", "无法读取 PDF 正文"},
      {"/d/a.docx", "PK but not a zip", "系统操作失败（QuilloDocument:1），请检查资源权限及状态"},
      {"/d/a.rtf", "plain words", "系统操作失败（QuilloDocument:1），请检查资源权限及状态"},
      {"/d/a.txt", utf16, "不支持该文件格式或编码"},
  };
  for (const auto& c : cases) {
    auto got = DecodeFileText(base::Context::Background(), c.path, c.bytes);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.message) << c.path;
  }
}

TEST(DocumentText, AnRTFReaderSkipsWhatHoldsNoBodyText) {
  const std::pair<std::string, std::string> cases[] = {
      // A picture's hex data and a field's instruction are not text; the field's result is.
      {R"({\rtf1{\pict\pngblip 89504e47}Before {\field{\*\fldinst HYPERLINK "x"}{\fldrslt link}} after})",
       "Before link after"},
      // \uc2 skips two fallback characters; a group end stops the skipping.
      {R"({\rtf1\uc2\u8364 EU{\u8364}x})", "€€x"},
      // GBK bytes in a Chinese code page.
      {"{\\rtf1\\ansi\\ansicpg936 \\'d6\\'d0\\'ce\\'c4}", "中文"},
      {R"({\rtf1 a\{b\}c\\d})", "a{b}c\\d"},
  };
  for (const auto& [src, want] : cases) {
    auto got = RTFText(base::Context::Background(), src);
    ASSERT_OK(got) << src;
    EXPECT_EQ(*got, want) << src;
  }
}

}  // namespace
}  // namespace quillo::core::connectors::maclocal
