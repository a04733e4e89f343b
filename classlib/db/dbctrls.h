#pragma once
// Data-aware controls: the navigator and the record caption (and, through dbgrids.h, the
// grid), all usable from form definitions.

#include <QLabel>
#include <QStringList>
#include <QWidget>
#include <array>
#include <memory>

#include "classlib/core/controls.h"
#include "classlib/data/datasource.h"
#include "classlib/db/dbgrids.h"
#include "classlib/db/enumset.h"

class QToolButton;

namespace DBCtrls {
Q_NAMESPACE
enum TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh };
Q_ENUM_NS(TNavigateBtn)
}  // namespace DBCtrls
using namespace DBCtrls;
constexpr int kNavigateBtnCount = nbRefresh + 1;
using TButtonSet = TEnumSet<TNavigateBtn, kNavigateBtnCount>;
using TNavClickEvent = std::function<void(TObject* Sender, TNavigateBtn Button)>;

// A bar of buttons that move through and edit the rows of a data source's dataset. The
// buttons follow the dataset's state; a click's exception goes to the application.
class TDBNavigator : public QWidget, public TWinControl {
  Q_OBJECT
  KVR_COMPONENT(TDBNavigator)
  Q_PROPERTY(TButtonSet VisibleButtons READ VisibleButtons WRITE SetVisibleButtons)
  Q_PROPERTY(QStringList Hints READ Hints WRITE SetHints)
  Q_PROPERTY(bool Flat READ Flat WRITE SetFlat)
  Q_PROPERTY(bool ConfirmDelete MEMBER ConfirmDelete)

 public:
  explicit TDBNavigator(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
  ~TDBNavigator() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);
  TButtonSet VisibleButtons() const { return visible_; }
  void SetVisibleButtons(TButtonSet buttons);
  // The navigator's own hint texts, one per button in order; an empty list (or an empty
  // entry) gives the standard hint.
  QStringList Hints() const { return hints_; }
  void SetHints(const QStringList& hints);
  QString ButtonHint(TNavigateBtn button) const;
  static QString DefaultHint(TNavigateBtn button);
  bool Flat() const { return flat_; }
  void SetFlat(bool value);
  bool ConfirmDelete = true;

  QToolButton* Button(TNavigateBtn button) const { return buttons_[button]; }
  bool ButtonEnabled(TNavigateBtn button) const;
  // What a click on the button does; exceptions go to the caller.
  void BtnClick(TNavigateBtn button);

  TNavClickEvent BeforeAction;  // raising stops the action
  TNavClickEvent OnNavClick;    // "OnClick" in definitions: after the action

  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  class Link;
  friend class Link;
  void updateButtons();
  void layoutButtons();

  std::unique_ptr<Link> link_;
  std::array<QToolButton*, kNavigateBtnCount> buttons_{};
  TButtonSet visible_ = TButtonSet::All();
  QStringList hints_;
  bool flat_ = false;
};

// The record caption: the display text of one field of the current row.
class TDBText : public QLabel, public TControl {
  Q_OBJECT
  KVR_COMPONENT(TDBText)
  Q_PROPERTY(QString DataField READ DataField WRITE SetDataField)
  Q_PROPERTY(TAlignment Alignment READ Alignment WRITE SetAlignment)
  Q_PROPERTY(bool WordWrap READ wordWrap WRITE setWordWrap)
  // The caption keeps the size the definition gives it and paints on its parent.
  Q_CLASSINFO("Ignored", "AutoSize Transparent")

 public:
  explicit TDBText(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
  ~TDBText() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);
  QString DataField() const { return dataField_; }
  void SetDataField(const QString& name);
  TField* Field() const;  // nullptr without a dataset or such a field
  QString Caption() const { return QLabel::text(); }
  TAlignment Alignment() const { return AlignmentFromQt(alignment()); }
  void SetAlignment(TAlignment a) { setAlignment(QtAlignment(a)); }

  void SetPropertyByName(const QString& name, const QVariant& value) override;

 private:
  class Link;
  friend class Link;
  void refresh();

  std::unique_ptr<Link> link_;
  QString dataField_;
};
