#pragma once
// The wire encoding written straight to bytes, byte for byte what QJsonDocument's compact
// form of VariantToJson gives (keys sorted), without building a JSON tree first: the server's
// answers and the client's requests. The reader of the same bytes is in jsontext.h.

#include <QByteArray>
#include <QStringView>

#include "classlib/data/variant.h"

namespace jsonwriter {
void String(QByteArray& out, QStringView text);
void Number(QByteArray& out, double value);  // raises EConvertError when not finite
// A variant in the wire encoding; raises EConvertError as VariantToJson does.
void Value(QByteArray& out, const Variant& value);
}  // namespace jsonwriter
