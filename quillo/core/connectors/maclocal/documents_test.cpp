#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "quillo/core/connectors/doctext/document_fixtures_testing.h"
#include "quillo/core/connectors/maclocal/files.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors::maclocal {
namespace {

using doctext::testing::OnePagePDF;
using doctext::testing::Word97;
using doctext::testing::WordXML;

TEST(DocumentText, EachDocumentKindGivesItsText) {
  const std::string docx = WordXML(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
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
      {"/d/REPORT.PDF", OnePagePDF("Quarterly revenue"), "Quarterly revenue"},
      {"/d/plan.docx", docx, "第一段\n名称 \t数量\n末行"},
      {"/d/note.rtf", rtf, "Café bold\n中文\tend\n"},
      {"/d/old.doc", Word97("Caf\xE9 from Word 97\r"), "Café from Word 97\n"},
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

}  // namespace
}  // namespace quillo::core::connectors::maclocal
