// The text of the documents the file tools read: plain text as it is; PDF, Word XML, RTF and
// Word 97 documents by the document reader, a child of its own (doctext.h), so that a malformed or
// hostile file ends that child with a tool error, never the server.
#include "base/fmt.h"
#include "base/utf8.h"
#include "quillo/core/connectors/doctext/doctext.h"
#include "quillo/core/connectors/maclocal/catalog.h"
#include "quillo/core/connectors/maclocal/files.h"

namespace quillo::core::connectors::maclocal {

namespace {

// documentError is the answer for a document its reader refused.
base::Error documentError(int code) {
  return base::Errorf("系统操作失败（QuilloDocument:%d），请检查资源权限及状态", code);
}

// readDocument reads a document through the reader child; refused is the answer for a document
// the reader refused as not of its kind.
base::Result<std::string> readDocument(const base::Context& ctx, doctext::Kind kind, const std::string& bytes,
                                       const base::Error& refused) {
  auto text = doctext::Extract(ctx, kind, bytes, {.Limits = {.OutputBytes = MaxFileBytes}});
  if (text) return text;
  const base::Error& err = text.error();
  if (base::Is(err, doctext::ErrRefused)) return std::unexpected(refused);
  if (base::Is(err, doctext::ErrTooLarge)) return std::unexpected(base::New("文件过大，请选择较小文件"));
  if (base::Is(err, doctext::ErrReaderFailed))
    return std::unexpected(base::Errorf("文档解析失败，文件可能已损坏: %w", err));
  return std::unexpected(err);
}

}  // namespace

base::Result<std::string> DecodeFileText(const base::Context& ctx, const std::string& path,
                                         const std::string& bytes) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  const std::string ext = internal::LowerExt(path);
  if (ext == ".pdf") return readDocument(ctx, doctext::Kind::PDF, bytes, base::New("无法读取 PDF 正文"));
  if (ext == ".docx" || ext == ".rtf" || ext == ".doc") {
    if (bytes.empty()) return std::string();
    if (ext == ".rtf") return readDocument(ctx, doctext::Kind::RTF, bytes, documentError(1));
    if (ext == ".docx") return readDocument(ctx, doctext::Kind::WordXML, bytes, documentError(1));
    auto text = readDocument(ctx, doctext::Kind::Word97, bytes, documentError(2));
    if (text && !base::utf8::Valid(*text)) return std::unexpected(documentError(1));
    return text;
  }
  if (!IsText(bytes)) return std::unexpected(base::New("不支持该文件格式或编码"));
  return bytes;
}

}  // namespace quillo::core::connectors::maclocal
