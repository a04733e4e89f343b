/*
 * Connects two controls to a dataset through private data links: a bar of buttons that moves
 * through and edits rows, and a label that shows one field of the current row. Dataset notices
 * arrive at a link, which has its control work out button states or caption text afresh from the
 * dataset. In the other direction a click goes through SafeCall to BtnClick, which runs the before
 * handler, the dataset operation and the after handler in that order.
 */
#include "classlib/db/dbctrls.h"

#include <QResizeEvent>
#include <QToolButton>

#include "classlib/core/forms.h"

namespace {
const bool kButtonSetRegistered = RegisterEnumSet<TButtonSet, TNavigateBtn>();
}  // namespace

// ---- navigator -------------------------------------------------------------------------------

class TDBNavigator::Link : public TDataLink {
 public:
  // The navigator owns this link and resets it first in its destructor, so the plain pointer back
  // stays valid for the link's whole life.
  explicit Link(TDBNavigator* nav) : nav_(nav) {}
  void ActiveChanged() override { nav_->updateButtons(); }
  void DataSetChanged() override { nav_->updateButtons(); }
  void EditingChanged() override { nav_->updateButtons(); }

 private:
  TDBNavigator* nav_;
};

namespace {
// One glyph per TNavigateBtn value in enum order, since the constructor indexes by button number.
const char* const kGlyphs[kNavigateBtnCount] = {"|◀", "◀", "▶", "▶|", "+", "−", "▲", "✔", "✖", "↻"};
}

TDBNavigator::TDBNavigator(TComponent* AOwner, QWidget* parentWidget)
    : QWidget(parentWidget), TWinControl(AOwner, this), link_(std::make_unique<Link>(this)) {
  SetTabStop(false);
  // Neither the bar nor its buttons take focus, so a click leaves the keyboard in the control
  // being edited.
  setFocusPolicy(Qt::NoFocus);
  for (int i = 0; i < kNavigateBtnCount; ++i) {
    auto* b = new QToolButton(this);
    b->setText(QString::fromUtf8(kGlyphs[i]));
    b->setFocusPolicy(Qt::NoFocus);
    b->setAccessibleName(DefaultHint(static_cast<TNavigateBtn>(i)));
    QObject::connect(b, &QToolButton::clicked, this, [this, i] {
      SafeCall([this, i] { BtnClick(static_cast<TNavigateBtn>(i)); });
    });
    buttons_[i] = b;
  }
  // An empty list gives each button its standard tooltip. This call and the next index buttons_,
  // so they must follow the loop.
  SetHints({});
  updateButtons();
  resize(240, 25);
}

// reset() nulls link_ before deleting the link, so DataSource() or updateButtons() called during
// the teardown meets a null link.
TDBNavigator::~TDBNavigator() { link_.reset(); }

TDataSource* TDBNavigator::DataSource() const { return link_ ? link_->DataSource() : nullptr; }

void TDBNavigator::SetDataSource(TDataSource* source) { link_->SetDataSource(source); }

void TDBNavigator::SetVisibleButtons(TButtonSet buttons) {
  // layoutButtons() reads visible_, not the widgets' own visibility, which Qt reports as false
  // while the parent is hidden.
  visible_ = buttons;
  for (int i = 0; i < kNavigateBtnCount; ++i) buttons_[i]->setVisible(visible_.Contains(TNavigateBtn(i)));
  layoutButtons();
}

QString TDBNavigator::DefaultHint(TNavigateBtn button) {
  static const char* const hints[kNavigateBtnCount] = {
      "Primeiro", "Anterior", "Próximo", "Último",   "Inserir",
      "Excluir",  "Editar",   "Gravar",  "Cancelar", "Atualizar"};
  return QString::fromUtf8(hints[button]);
}

QString TDBNavigator::ButtonHint(TNavigateBtn button) const {
  // A short list is allowed: with two hints, nbNext (2) fails the size test and takes the standard
  // text.
  if (button < hints_.size() && !hints_.at(button).isEmpty()) return hints_.at(button);
  return DefaultHint(button);
}

void TDBNavigator::SetHints(const QStringList& hints) {
  hints_ = hints;
  for (int i = 0; i < kNavigateBtnCount; ++i) buttons_[i]->setToolTip(ButtonHint(TNavigateBtn(i)));
}

void TDBNavigator::SetFlat(bool value) {
  flat_ = value;
  for (QToolButton* b : buttons_) b->setAutoRaise(value);
}

// isEnabledTo(this) gives the button's own state even while the navigator or its parent is
// disabled.
bool TDBNavigator::ButtonEnabled(TNavigateBtn button) const { return buttons_[button]->isEnabledTo(this); }

void TDBNavigator::updateButtons() {
  const bool active = link_ && link_->Active();
  // ds is null when inactive, so the tests below stand behind active or canModify. A read-only
  // dataset leaves movement and refresh; editing a writable one turns Edit off and Post and Cancel
  // on.
  const TDataSet* ds = active ? link_->DataSet() : nullptr;
  const bool editing = active && link_->Editing();
  const bool canModify = active && !ds->ReadOnly;
  const bool up = active && !ds->Bof();
  const bool down = active && !ds->Eof();
  const bool states[kNavigateBtnCount] = {
      up, up, down, down,
      canModify,                            // insert
      canModify && !ds->IsEmpty(),          // delete
      canModify && !editing,                // edit
      canModify && editing,                 // post
      canModify && editing,                 // cancel
      active};                              // refresh
  for (int i = 0; i < kNavigateBtnCount; ++i) buttons_[i]->setEnabled(states[i]);
}

void TDBNavigator::BtnClick(TNavigateBtn button) {
  if (!link_->Active()) return;
  if (BeforeAction) BeforeAction(this, button);
  // BeforeAction may close or switch the dataset, so it is fetched after the handler and tested
  // again.
  TDataSet* ds = link_->DataSet();
  if (!ds || !ds->Active()) return;
  switch (button) {
    case nbFirst: ds->First(); break;
    case nbPrior: ds->Prior(); break;
    case nbNext: ds->Next(); break;
    case nbLast: ds->Last(); break;
    case nbInsert: ds->Insert(); break;
    // Answering Cancel leaves the row in place, and OnNavClick still fires below.
    case nbDelete:
      if (!ConfirmDelete ||
          MessageDlg(QStringLiteral("Excluir registro?"), mtConfirmation, mbOK | mbCancel) == mrOk)
        ds->Delete();
      break;
    case nbEdit: ds->Edit(); break;
    case nbPost: ds->Post(); break;
    case nbCancel: ds->Cancel(); break;
    case nbRefresh: ds->Refresh(); break;
  }
  if (OnNavClick) OnNavClick(this, button);
}

void TDBNavigator::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  layoutButtons();
}

void TDBNavigator::layoutButtons() {
  int shown = 0;
  for (int i = 0; i < kNavigateBtnCount; ++i) shown += visible_.Contains(TNavigateBtn(i));
  // Guards the division below.
  if (shown == 0) return;
  const int w = width() / shown;
  // Buttons share the width in whole pixels and the rest is split: 245 pixels for 10 buttons gives
  // w = 24 and x starting at 2.
  int x = (width() - w * shown) / 2;
  for (int i = 0; i < kNavigateBtnCount; ++i) {
    if (!visible_.Contains(TNavigateBtn(i))) continue;
    buttons_[i]->setGeometry(x, 0, w, height());
    x += w;
  }
}

void TDBNavigator::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("DataSource"))
    SetDataSource(FindSiblingAs<TDataSource>(value.toString()));
  else
    TWinControl::SetPropertyByName(name, value);
}

void TDBNavigator::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("BeforeAction"))
    BindHandler(BeforeAction, handler, event);
  else if (event == QLatin1String("OnClick"))
    BindHandler(OnNavClick, handler, event);
  else
    TWinControl::BindEvent(event, handler);
}

KVR_REGISTER_COMPONENT(TDBNavigator)

// ---- record caption ----------------------------------------------------------------------------

class TDBText::Link : public TDataLink {
 public:
  explicit Link(TDBText* text) : text_(text) {}
  void ActiveChanged() override { text_->refresh(); }
  void DataSetChanged() override { text_->refresh(); }
  // A null field counts as the whole record; a change in some other field leaves the caption
  // alone.
  void RecordChanged(TField* field) override {
    if (!field || field == text_->Field()) text_->refresh();
  }

 private:
  TDBText* text_;
};

TDBText::TDBText(TComponent* AOwner, QWidget* parentWidget)
    : QLabel(parentWidget), TControl(AOwner, this), link_(std::make_unique<Link>(this)) {
  // Keeps QLabel from reading markup in a field's contents.
  setTextFormat(Qt::PlainText);
}

TDBText::~TDBText() { link_.reset(); }

TDataSource* TDBText::DataSource() const { return link_ ? link_->DataSource() : nullptr; }

void TDBText::SetDataSource(TDataSource* source) {
  link_->SetDataSource(source);
  refresh();
}

void TDBText::SetDataField(const QString& name) {
  dataField_ = name;
  refresh();
}

// Looked up by name at each call, so no field pointer is kept that a closing dataset could
// invalidate.
TField* TDBText::Field() const {
  TDataSet* ds = link_ ? link_->DataSet() : nullptr;
  return ds && !dataField_.isEmpty() ? ds->FindField(dataField_) : nullptr;
}

void TDBText::refresh() {
  // Starts empty and reaches setText() on each path, so an inactive source or unknown field clears
  // the old caption.
  QString shown;
  if (link_ && link_->Active()) {
    if (const TField* f = Field()) {
      try {
        shown = f->DisplayText();
      } catch (...) {
        // A failing text handler leaves the caption empty rather than breaking the
        // dataset operation that asked for the refresh.
      }
    }
  }
  setText(shown);
}

void TDBText::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("DataSource"))
    SetDataSource(FindSiblingAs<TDataSource>(value.toString()));
  else
    TControl::SetPropertyByName(name, value);
}

KVR_REGISTER_COMPONENT(TDBText)
