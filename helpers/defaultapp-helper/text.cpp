#include "helpers/defaultapp-helper/text.h"

#include <QChar>
#include <QString>
#include <QTextBoundaryFinder>
#include <QVector>

namespace helpers::defaultapp_helper {

std::optional<std::string> normalizedExtension(std::string_view text) {
  QString s = QString::fromUtf8(text.data(), static_cast<int>(text.size())).trimmed().toLower();
  int begin = 0, end = s.size();
  while (begin < end && s.at(begin) == QLatin1Char('.')) ++begin;
  while (end > begin && s.at(end - 1) == QLatin1Char('.')) --end;
  s = s.mid(begin, end - begin);
  if (s.isEmpty()) return std::nullopt;
  for (uint c : s.toUcs4()) {
    if (!QChar::isLetterOrNumber(c) && !QChar::isMark(c)) return std::nullopt;
  }
  return s.toStdString();
}

std::string CutGraphemes(std::string_view text, size_t most) {
  // Every cluster takes at least one byte: a text of no more bytes than that is kept as it is.
  if (text.size() <= most) return std::string(text);
  const QString s = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  int cut = 0;
  for (size_t n = 0; n < most; ++n) {
    const int next = finder.toNextBoundary();
    if (next < 0) return s.toStdString();
    cut = next;
  }
  return s.left(cut).toStdString();
}

}  // namespace helpers::defaultapp_helper
