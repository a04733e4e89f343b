#pragma once
// Standard controls: panel, label, edit, masked edit, combo box, speed (flat) button,
// scroll box, notebook, page control with tab sheets.

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>

#include "classlib/core/controls.h"
#include "classlib/mask/editmask.h"

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

class TPanel : public QFrame, public TWinControl {
  KVR_COMPONENT(TPanel)
 public:
  explicit TPanel(TComponent* AOwner = nullptr);
  QString Caption() const { return caption_; }
  void SetCaption(const QString& c);
  TBevelCut BevelOuter() const { return bevelOuter_; }
  TBevelCut BevelInner() const { return bevelInner_; }
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  QMargins AlignMargins() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void updateFrame();
  QString caption_;
  TBevelCut bevelOuter_ = bvRaised;
  TBevelCut bevelInner_ = bvNone;
  int bevelWidth_ = 1;
  int borderWidth_ = 0;
  TAlignment alignment_ = taCenter;
};

class TLabel : public QLabel, public TControl {
  KVR_COMPONENT(TLabel)
 public:
  explicit TLabel(TComponent* AOwner = nullptr);
  QString Caption() const { return caption_; }
  void SetCaption(const QString& c);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v);
  TWinControl* FocusControl() const { return focusControl_; }
  // Also gives the control the caption (without '&') as its accessible name.
  void SetFocusControl(TWinControl* c);
  // The control this label names for screen readers without being its focus control for
  // the form: it takes the caption (without '&') as its accessible name, now and on every
  // change, and the label is reported as its label (a combo box is announced by that,
  // its name being its text).
  TControl* LabelFor() const { return labelForWidget_ ? labelFor_ : nullptr; }
  void SetLabelFor(TControl* c);
  void SetFont(const QFont& f) override;
  void SetPropertyByName(const QString& name, const QVariant& value) override;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void adjust();
  QString caption_;
  bool autoSize_ = true;
  TWinControl* focusControl_ = nullptr;
  TControl* labelFor_ = nullptr;
  QPointer<QWidget> labelForWidget_;  // guards labelFor_
};

// Edit box. OnChange fires on every text change: typed, set by code, or by a mask.
class TCustomEdit : public QLineEdit, public TWinControl {
 public:
  explicit TCustomEdit(TComponent* AOwner);
  virtual QString Text() const { return QLineEdit::text(); }
  virtual void SetText(const QString& t);
  int MaxLength() const { return maxLength_; }
  virtual void SetMaxLength(int n);
  bool ReadOnly() const { return QLineEdit::isReadOnly(); }
  void SetReadOnly(bool v) { QLineEdit::setReadOnly(v); }
  void SelectAll() { QLineEdit::selectAll(); }
  int SelStart() const;
  int SelLength() const;
  void SetSelStart(int v);
  void SetSelLength(int v);
  QString SelText() const { return QLineEdit::selectedText(); }
  void Clear() { SetText(QString()); }

  TNotifyEvent OnChange;
  virtual void Change();  // fires OnChange

  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  // Between the key handlers and the line edit; TMaskEdit routes keys through its mask.
  virtual void editKey(QKeyEvent* e) { QLineEdit::keyPressEvent(e); }
  // The line edit changed its text by itself (not through SetText), before OnChange.
  virtual void widgetTextChanged() {}
  void setDisplayed(const QString& shown, int cursor);  // no OnChange
  bool codeChange_ = false;

 private:
  int maxLength_ = 0;
};

class TEdit : public TCustomEdit {
  KVR_COMPONENT(TEdit)
 public:
  explicit TEdit(TComponent* AOwner = nullptr) : TCustomEdit(AOwner) {}
};

// Masked edit on TMaskEditor (classlib/mask): Text is the value (without literals when
// the mask says so), EditText what is shown.
class TMaskEdit : public TCustomEdit {
  KVR_COMPONENT(TMaskEdit)
 public:
  explicit TMaskEdit(TComponent* AOwner = nullptr);
  QString EditMask() const { return editor_.Mask().EditMask(); }
  // Keeps the value; fires OnChange when the shown text changes.
  void SetEditMask(const QString& mask);
  bool IsMasked() const { return !editor_.Mask().IsEmpty(); }
  QString Text() const override;
  void SetText(const QString& t) override;
  QString EditText() const { return QLineEdit::text(); }
  void SetMaxLength(int n) override;
  void SetPropertyByName(const QString& name, const QVariant& value) override;

 protected:
  void editKey(QKeyEvent* e) override;
  void widgetTextChanged() override;
  void focusInEvent(QFocusEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void snapCursorToContent();
  void syncEditor();
  void applyEditor(const QString& before);
  TMaskEditor editor_;
};

enum TComboBoxStyle { csDropDown, csSimple, csDropDownList };

// OnChange fires when the user picks or types, never when code sets ItemIndex or Text.
class TComboBox : public QComboBox, public TWinControl {
  KVR_COMPONENT(TComboBox)
 public:
  explicit TComboBox(TComponent* AOwner = nullptr);
  TComboBoxStyle Style() const { return style_; }
  void SetStyle(TComboBoxStyle s);
  QStringList Items() const;
  void SetItems(const QStringList& items);
  int ItemIndex() const { return QComboBox::currentIndex(); }
  void SetItemIndex(int i);
  QString Text() const { return QComboBox::currentText(); }
  void SetText(const QString& t);
  TNotifyEvent OnChange;
  virtual void Change();
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  TComboBoxStyle style_ = csDropDown;
  bool codeChange_ = false;
};

// Speed button; Flat gives the suite's flat look.
class TSpeedButton : public QToolButton, public TControl {
  KVR_COMPONENT(TSpeedButton)
 public:
  explicit TSpeedButton(TComponent* AOwner = nullptr);
  QString Caption() const { return QToolButton::text(); }
  void SetCaption(const QString& c) { QToolButton::setText(c); }
  bool Flat() const { return QToolButton::autoRaise(); }
  void SetFlat(bool v) { QToolButton::setAutoRaise(v); }
  void SetPropertyByName(const QString& name, const QVariant& value) override;
};

class TScrollBox : public QScrollArea, public TWinControl {
  KVR_COMPONENT(TScrollBox)
 public:
  explicit TScrollBox(TComponent* AOwner = nullptr);
  QWidget* ClientWidget() const override { return client_; }
  void SetPropertyByName(const QString& name, const QVariant& value) override;

 private:
  QWidget* client_;
};

// A page of a TNotebook (pages have no names in definitions: `object TPage`).
class TPage : public QWidget, public TWinControl {
  KVR_COMPONENT(TPage)
 public:
  explicit TPage(TComponent* AOwner = nullptr);
  QString Caption() const { return caption_; }
  void SetCaption(const QString& c) { caption_ = c; }
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void SetParentComponent(TComponent* parent) override;

 protected:
  void attachWidget(TWinControl* parent) override;

 private:
  QString caption_;
};

// OnPageChanged fires only when the page really changes (by code or by the user).
class TNotebook : public QStackedWidget, public TWinControl {
  KVR_COMPONENT(TNotebook)
 public:
  explicit TNotebook(TComponent* AOwner = nullptr);
  QStringList Pages() const;
  void SetPages(const QStringList& captions);  // adds or drops pages to match
  int PageCount() const { return QStackedWidget::count(); }
  TPage* Page(int index) const;
  int PageIndex() const { return QStackedWidget::currentIndex(); }
  void SetPageIndex(int index);
  QString ActivePage() const;
  void SetActivePage(const QString& caption);
  void AddPage(TPage* page);
  TNotifyEvent OnPageChanged;
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;
};

class TPageControl;

class TTabSheet : public QWidget, public TWinControl {
  KVR_COMPONENT(TTabSheet)
 public:
  explicit TTabSheet(TComponent* AOwner = nullptr);
  ~TTabSheet() override;
  QString Caption() const { return caption_; }
  void SetCaption(const QString& c);
  bool TabVisible() const { return tabVisible_; }
  void SetTabVisible(bool v);
  TPageControl* PageControl() const { return pageControl_; }
  void SetPageControl(TPageControl* pc);
  int PageIndex() const;
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void SetParentComponent(TComponent* parent) override;

 protected:
  void attachWidget(TWinControl* parent) override;

 private:
  friend class TPageControl;
  QString caption_;
  bool tabVisible_ = true;
  TPageControl* pageControl_ = nullptr;
};

class TPageControl : public QTabWidget, public TWinControl {
  KVR_COMPONENT(TPageControl)
 public:
  explicit TPageControl(TComponent* AOwner = nullptr);
  ~TPageControl() override;
  int PageCount() const { return static_cast<int>(sheets_.size()); }
  TTabSheet* Pages(int index) const { return sheets_.at(index); }
  TTabSheet* ActivePage() const;
  void SetActivePage(TTabSheet* sheet);
  int ActivePageIndex() const;
  void SetActivePageIndex(int index);
  TNotifyEvent OnChange;  // the user picked another tab
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;
  void Loaded() override;

 private:
  friend class TTabSheet;
  void addSheet(TTabSheet* s);
  void removeSheet(TTabSheet* s);
  void updateTabs();
  std::vector<TTabSheet*> sheets_;
  bool codeChange_ = false;
  QString pendingActive_;
};
