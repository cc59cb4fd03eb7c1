#include "tallylite/src/network/compact_json.h"

#include <QtCore/QLocale>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <cmath>

namespace tallylite::network {

namespace {

void writeString(QByteArray& out, const QByteArray& utf8) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void writeValue(QByteArray& out, const QVariant& value) {
  switch (static_cast<int>(value.userType())) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
      out += "null";
      return;
    case QMetaType::Bool:
      out += value.toBool() ? "true" : "false";
      return;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
      out += QByteArray::number(value.toLongLong());
      return;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
      out += QByteArray::number(value.toULongLong());
      return;
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = value.toDouble();
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        out += QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
      }
      return;
    }
    case QMetaType::QString:
      writeString(out, value.toString().toUtf8());
      return;
    case QMetaType::QByteArray: {
      const QByteArray bytes = value.toByteArray();
      if (bytes.isEmpty()) {
        out += "null";
      } else {
        writeString(out, bytes);
      }
      return;
    }
    case QMetaType::QVariantMap: {
      const QVariantMap map = value.toMap();
      out += '{';
      bool first = true;
      for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!first) out += ',';
        first = false;
        writeString(out, it.key().toUtf8());
        out += ':';
        writeValue(out, it.value());
      }
      out += '}';
      return;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      const QVariantList list = value.toList();
      out += '[';
      for (int i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        writeValue(out, list.at(i));
      }
      out += ']';
      return;
    }
    default:
      if (value.isNull()) {
        out += "null";
      } else {
        writeString(out, value.toString().toUtf8());
      }
  }
}

}  // namespace

QByteArray toCompactJson(const QVariant& value) {
  QByteArray out;
  writeValue(out, value);
  return out;
}

}  // namespace tallylite::network
