// The parts of Consiste that need the application object and the controls.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <vector>

#include "classlib/core/controls.h"
#include "classlib/core/forms.h"
#include "suite/qdl/consiste.h"

namespace Consiste {

void MensErro(const QString& text, bool abort) {
  ::MessageDlg(text, mtError, mbOK);
  if (abort) Abort();
}

Variant CheckResultServ(const Variant& result, bool raiseError, int /*helpContext*/) {
  QString error;
  if (result.IsArray() && result.ArrayLength() == 2 &&
      result[0].type() == Variant::Type::Boolean) {
    if (result[0].AsBoolean()) return result[1];
    error = result[1].IsNull() ? QString() : result[1].AsString();
    if (EmptyString(error))
      error = QStringLiteral("O servidor de aplicação recusou a operação sem informar o motivo.");
  } else {
    error = QStringLiteral("Resposta inválida do servidor de aplicação.");
  }
  if (raiseError) throw Exception(error);
  MensErro(error, false);
  return Variant();
}

namespace {

// The controls that SetChildEnabled(false) turned off, kept on the container's widget so
// that they go with it.
class DisabledChildren : public QObject {
 public:
  explicit DisabledChildren(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("kvrDisabledChildren"));
  }
  std::vector<QPointer<QWidget>> widgets;
};

void disableInside(const TWinControl* container, DisabledChildren& record) {
  for (int i = 0; i < container->ControlCount(); ++i) {
    TControl* c = container->Controls(i);
    if (c->Enabled()) {
      c->SetEnabled(false);
      record.widgets.emplace_back(c->Widget());
    }
    if (const auto* w = dynamic_cast<const TWinControl*>(c)) disableInside(w, record);
  }
}

}  // namespace

// Controls that were already disabled (the name boxes beside the codes) are not switched
// on by the enabling call: it enables what the disabling call turned off.
void SetChildEnabled(TWinControl* container, bool flag) {
  if (!container) return;
  QWidget* holder = container->Widget();
  auto* record = holder->findChild<DisabledChildren*>(QStringLiteral("kvrDisabledChildren"),
                                                      Qt::FindDirectChildrenOnly);
  if (!flag) {
    if (!record) record = new DisabledChildren(holder);
    disableInside(container, *record);
    return;
  }
  if (!record) return;
  const std::vector<QPointer<QWidget>> widgets = std::move(record->widgets);
  delete record;
  for (const QPointer<QWidget>& w : widgets)
    if (w)
      if (TControl* c = TControl::FromWidget(w); c && c->Widget() == w) c->SetEnabled(true);
}

}  // namespace Consiste
