#pragma once
// The text of a form definition parsed into objects (the syntax is shown in forms.h).

#include <QString>
#include <QVariant>
#include <utility>
#include <vector>

struct TDefinitionObject {
  bool Inherited = false;  // "inherited": changes a member the ancestor defines
  QString Name;            // may be empty ("object TPage")
  QString ClassName;
  QString Ancestor;        // root only: the ancestor's form class
  int Line = 0;
  std::vector<std::pair<QString, QVariant>> Properties;  // in the order written
  std::vector<TDefinitionObject> Children;
};

// Values: text -> QString; integer -> qlonglong; number -> double; True/False -> bool;
// identifier -> QString; [a, b] -> QStringList; ( ... ) -> QVariantList;
// < item ... end > -> QVariantList of QVariantMap; { hex } -> QByteArray.
// Raises EDefinitionError with the line number on a syntax error.
TDefinitionObject ParseFormDefinition(const QString& text);

// Whether a definition entry names an event: On*, Before* or After* followed by a capital.
bool IsEventName(const QString& name);
