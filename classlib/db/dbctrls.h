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

enum TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh };
constexpr int kNavigateBtnCount = nbRefresh + 1;
using TButtonSet = TEnumSet<TNavigateBtn, kNavigateBtnCount>;
extern const char* const NavigateBtnNames[kNavigateBtnCount];
using TNavClickEvent = std::function<void(TObject* Sender, TNavigateBtn Button)>;

// A bar of buttons that move through and edit the rows of a data source's dataset. The
// buttons follow the dataset's state; a click's exception goes to the application.
class TDBNavigator : public QWidget, public TWinControl {
  KVR_COMPONENT(TDBNavigator)
 public:
  explicit TDBNavigator(TComponent* AOwner = nullptr);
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
  KVR_COMPONENT(TDBText)
 public:
  explicit TDBText(TComponent* AOwner = nullptr);
  ~TDBText() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);
  QString DataField() const { return dataField_; }
  void SetDataField(const QString& name);
  TField* Field() const;  // nullptr without a dataset or such a field
  QString Caption() const { return QLabel::text(); }

  void SetPropertyByName(const QString& name, const QVariant& value) override;

 private:
  class Link;
  friend class Link;
  void refresh();

  std::unique_ptr<Link> link_;
  QString dataField_;
};
