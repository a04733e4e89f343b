#pragma once
// Message table of the suite's screens (library qdl): lines "key|text", looked up by key.

#include <QString>
#include <QStringList>

#include "classlib/base/component.h"

namespace Qdl_msg {

class TMessages : public TComponent {
  KVR_COMPONENT(TMessages)

 public:
  explicit TMessages(TComponent* AOwner = nullptr);

  // Lines "key|text"; the text is everything after the first '|'. Lines without a '|'
  // and blank keys are kept but never match.
  QStringList Messages() const { return lines_; }
  void SetMessages(const QStringList& lines) { lines_ = lines; }

  // The text of the first line whose key matches, whatever the letter case and the
  // spaces around it; for a key that no line holds, "Mensagem 'KEY' não encontrada.".
  QString Msg(const QString& key) const;
  bool Contains(const QString& key) const;

  // "Messages" takes a list of texts or one text of lines.
  void SetPropertyByName(const QString& name, const QVariant& value) override;

 private:
  QStringList lines_;
};

}  // namespace Qdl_msg
