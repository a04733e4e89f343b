/*
 * Lets the user pick a row of a dataset from a modal list and makes that row current. A click, or
 * a shortcut key caught by the event filter on the associated edit, ends in Click(), which runs
 * Execute() and then the base class's click. Execute() lets a handler prepare the dataset, turns
 * its visible fields into plain texts through ListRequest(), and hands that snapshot to the
 * application's presenter. Only a row number comes back, so it is checked against the dataset
 * again before the cursor moves.
 */
#include "suite/qdl/btnpesquisa.h"

#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>

#include "classlib/core/forms.h"
#include "classlib/data/datasource.h"
#include "suite/qdl/pesquisadialog.h"

KVR_REGISTER_COMPONENT(TBtnPesquisa)

namespace {

// A magnifying glass over a list: the suite's lookup glyph, 16 x 16.
QPixmap lookupGlyph(bool enabled) {
  QPixmap pm(16, 16);
  // A new QPixmap has undefined content, so it must be cleared before anything is painted.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = enabled ? QColor(40, 40, 40) : QColor(150, 150, 150);
  const QColor lines = enabled ? QColor(0, 84, 166) : QColor(175, 175, 175);
  p.setPen(QPen(lines, 1));
  // Gives four lines, at y = 3, 6, 9 and 12; the half pixel centres the 1-pixel pen on a pixel row
  // so that antialiasing does not smear it over two.
  for (int y = 3; y <= 12; y += 3) p.drawLine(QPointF(1.5, y + 0.5), QPointF(6.5, y + 0.5));
  const QPointF centre(9.5, 6.5);
  if (!enabled) {  // the engraved look of a disabled glyph
    // Painted before the grey lens and one pixel down and right of it, so that only its rim stays
    // visible.
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre + QPointF(1, 1), 3.8, 3.8);
  }
  p.setPen(QPen(ink, 1.6));
  p.setBrush(enabled ? QColor(200, 228, 255, 200) : QColor(230, 230, 230));
  p.drawEllipse(centre, 3.8, 3.8);
  p.setPen(QPen(ink, 2.6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(12.3, 9.3), QPointF(14.6, 11.6));
  return pm;
}

// Painted once per run: every lookup button of every screen shows the same glyph.
QPixmap cachedLookupGlyph(bool enabled) {
  const QString key = enabled ? QStringLiteral("kvr-lookup-glyph") : QStringLiteral("kvr-lookup-glyph-disabled");
  QPixmap pm;
  // QPixmapCache may evict entries at any time, so a miss is normal and the glyph is painted
  // again.
  if (!QPixmapCache::find(key, &pm)) {
    pm = lookupGlyph(enabled);
    QPixmapCache::insert(key, pm);
  }
  return pm;
}

QIcon lookupIcon() {
  QIcon icon;
  icon.addPixmap(cachedLookupGlyph(true), QIcon::Normal);
  icon.addPixmap(cachedLookupGlyph(false), QIcon::Disabled);
  return icon;
}

// Columns, Fields and the cells of each row share one index, because all three follow the visible
// fields gathered in the first loop.
QVariantMap listData(TDataSet* ds) {
  QStringList columns, fields;
  std::vector<TField*> shown;
  for (int i = 0; i < ds->FieldCount(); ++i) {
    TField* f = ds->Fields(i);
    if (!f->Visible) continue;
    shown.push_back(f);
    columns << f->DisplayLabel();
    fields << f->FieldName;
  }
  int searchColumn = 0;
  // With IndexFieldNames "NOME;CODIGO" the key is "NOME"; if that is the third visible field,
  // SearchColumn becomes 2. A hidden sort field leaves it at 0.
  const QString sortField = ds->IndexFieldNames().section(';', 0, 0).trimmed();
  if (!sortField.isEmpty()) {
    for (int c = 0; c < fields.size(); ++c)
      if (fields.at(c).compare(sortField, Qt::CaseInsensitive) == 0) searchColumn = c;
  }
  QVariantList rows;
  rows.reserve(ds->RecordCount());
  for (int r = 0; r < ds->RecordCount(); ++r) {
    const TDataSet::RecordScope scope(ds, r);
    QStringList cells;
    cells.reserve(int(shown.size()));
    for (TField* f : shown) cells << f->DisplayText();
    rows << cells;
  }
  // RecNo counts from 1 and the list from 0: RecNo 3 gives 2, and a RecNo of 0 is held at 0.
  return {{QStringLiteral("Columns"), columns},
          {QStringLiteral("Fields"), fields},
          {QStringLiteral("Rows"), rows},
          {QStringLiteral("SearchColumn"), searchColumn},
          {QStringLiteral("Current"), std::max(0, ds->RecNo() - 1)}};
}

}  // namespace

TBtnPesquisa::TBtnPesquisa(TComponent* AOwner, QWidget* parentWidget)
    : TButtonFlat(AOwner, parentWidget) {
  setToolButtonStyle(Qt::ToolButtonIconOnly);
  setIcon(lookupIcon());
  setIconSize(QSize(16, 16));
  SetBounds(0, 0, 21, 21);
  SetHint(QStringLiteral("Pesquisar"));
  ShowHint = true;
  // TSpeedButton fires OnClick on a click; the lookup comes first.
  QObject::disconnect(this, &QToolButton::clicked, nullptr, nullptr);
  // Must follow the disconnect, which drops every connection of the clicked signal and would
  // remove this one too.
  QObject::connect(this, &QToolButton::clicked, this, [this] { SafeCall([this] { Click(); }); });
}

// The QPointer turns null when the edit's widget is destroyed, and that is what keeps the raw
// associate_ from being handed out afterwards.
TWinControl* TBtnPesquisa::Associate() const {
  return associateWidget_ ? associate_ : nullptr;
}

void TBtnPesquisa::SetAssociate(TWinControl* edit) {
  if (associateWidget_) associateWidget_->removeEventFilter(this);
  associate_ = edit;
  associateWidget_ = edit ? edit->FocusWidget() : nullptr;
  if (associateWidget_) associateWidget_->installEventFilter(this);
}

bool TBtnPesquisa::eventFilter(QObject* watched, QEvent* event) {
  if (watched == associateWidget_ && event->type() == QEvent::KeyPress) {
    const auto* k = static_cast<QKeyEvent*>(event);
    // Arrow keys can carry the keypad flag, which would make the exact comparison with AltModifier
    // fail.
    const Qt::KeyboardModifiers mods = k->modifiers() & ~Qt::KeypadModifier;
    if ((k->key() == Qt::Key_F4 && mods == Qt::NoModifier) ||
        (k->key() == Qt::Key_Down && mods == Qt::AltModifier)) {
      // The key is consumed even when the button is disabled or hidden, so the edit does not see
      // it in either case.
      if (isEnabled() && isVisible()) SafeCall([this] { Click(); });
      return true;
    }
  }
  return TButtonFlat::eventFilter(watched, event);
}

TDataSet* TBtnPesquisa::DataSet() const {
  return dataSource_ ? dataSource_->DataSet() : nullptr;
}

// Execute()'s result is ignored, so the base click follows a cancelled lookup as well; an
// exception from Execute() skips it.
void TBtnPesquisa::Click() {
  Execute();
  TButtonFlat::Click();
}

TModalRequest TBtnPesquisa::ListRequest() const {
  TDataSet* ds = DataSet();
  TModalRequest r;
  r.Kind = QStringLiteral("Lookup");
  r.Title = Title;
  r.Data = ds ? listData(ds) : QVariantMap{};
  // The list opens next to the field that asked for it (the button without one).
  const QWidget* field = Associate() ? Associate()->Widget() : this;
  // Global coordinates, since the dialog is a window of its own and not a child placed inside the
  // field.
  const QRect anchor(field->mapToGlobal(QPoint(0, 0)), field->size());
  r.Data.insert(QStringLiteral("Anchor"), anchor);
  QWidget* parent = QApplication::activeWindow();
  if (!parent) parent = window();
  // Run holds copies of the data, title and anchor, so it does not depend on this button or on the
  // dataset. The parent is a QPointer because that window may be gone by the time Run is called.
  r.Run = [data = r.Data, title = Title, parent = QPointer<QWidget>(parent), anchor]() -> QVariant {
    TPesquisaDialog dlg(parent, title, data.value(QStringLiteral("Columns")).toStringList(),
                        data.value(QStringLiteral("Rows")).toList(),
                        data.value(QStringLiteral("SearchColumn")).toInt(),
                        data.value(QStringLiteral("Current")).toInt());
    dlg.OpenNextTo(anchor);
    if (dlg.exec() != QDialog::Accepted || dlg.PickedRow() < 0) return {};
    return dlg.PickedRow();
  };
  return r;
}

bool TBtnPesquisa::Execute() {
  bool go = true;
  if (OnBeforePesq) OnBeforePesq(this, go);
  if (!go) return false;

  // Looked up only after OnBeforePesq, whose handler may have filled or opened the dataset.
  TDataSet* ds = DataSet();
  if (!ds || !ds->Active() || ds->IsEmpty()) {
    MessageDlg(EmptyError, mtInformation, mbOK);
    if (OnCancelPesq) OnCancelPesq(this);
    return false;
  }
  const QVariant answer = Application()->Presenter().Modal(ListRequest());
  bool ok = false;
  // toInt() gives 0 for an answer that is no number, which would look like the first row; hence
  // the separate tests of ok and isValid().
  const int row = answer.toInt(&ok);
  // The dataset may have changed while the list was up; only a row it still has counts.
  if (!answer.isValid() || !ok || row < 0 || !ds->Active() || row >= ds->RecordCount()) {
    if (OnCancelPesq) OnCancelPesq(this);
    return false;
  }
  // Back to counting from 1: row 0 becomes RecNo 1, and with 10 records the last accepted row, 9,
  // becomes RecNo 10.
  ds->SetRecNo(row + 1);
  if (OnAfterPesq) OnAfterPesq(this);
  return true;
}

void TBtnPesquisa::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("Associate")) {
    // The value is a component's name, resolved here to a pointer; going through SetAssociate also
    // moves the event filter.
    SetAssociate(FindSiblingAs<TWinControl>(value.toString()));
  } else if (name == QLatin1String("DataSource")) {
    SetDataSource(FindSiblingAs<TDataSource>(value.toString()));
  } else if (name == QLatin1String("Title")) {
    Title = value.toString();
    // The button shows only a glyph: screen readers announce what it looks up.
    SetAccessibleName(QStringLiteral("Pesquisar %1").arg(Title));
  } else {
    TButtonFlat::SetPropertyByName(name, value);
  }
}

void TBtnPesquisa::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnBeforePesq"))
    BindHandler(OnBeforePesq, handler, event);
  else if (event == QLatin1String("OnAfterPesq"))
    BindHandler(OnAfterPesq, handler, event);
  else if (event == QLatin1String("OnCancelPesq"))
    BindHandler(OnCancelPesq, handler, event);
  else
    TButtonFlat::BindEvent(event, handler);
}
