#pragma once
// Standard controls: label, edit, masked edit, combo box.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "classlib/core/controls.h"
#include "classlib/mask/editmask.h"

class TLabel : public QLabel, public TControl {
  Q_OBJECT
  KVR_COMPONENT(TLabel)
  Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
  Q_PROPERTY(bool AutoSize READ AutoSize WRITE SetAutoSize)
  Q_PROPERTY(TAlignment Alignment READ Alignment WRITE SetAlignment)
  Q_PROPERTY(bool WordWrap READ wordWrap WRITE setWordWrap)
  Q_CLASSINFO("Ignored", "Transparent Layout")

 public:
  explicit TLabel(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
  QString Caption() const { return caption_; }
  void SetCaption(const QString& c);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v);
  TAlignment Alignment() const { return AlignmentFromQt(alignment()); }
  void SetAlignment(TAlignment a) { setAlignment(QtAlignment(a)); }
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
  void Loaded() override;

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
  Q_OBJECT
  Q_PROPERTY(QString Text READ Text WRITE SetText)
  Q_PROPERTY(int MaxLength READ MaxLength WRITE SetMaxLength)
  Q_PROPERTY(bool ReadOnly READ ReadOnly WRITE SetReadOnly)
  Q_CLASSINFO("Ignored", "CharCase AutoSize AutoSelect Ctl3D ParentCtl3D ImeName")

 public:
  TCustomEdit(TComponent* AOwner, QWidget* parentWidget);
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
  void contextMenuEvent(QContextMenuEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  // Between the key handlers and the line edit; TMaskEdit routes keys through its mask.
  virtual void editKey(QKeyEvent* e) { QLineEdit::keyPressEvent(e); }
  // A paste, whichever way it comes (keys, context menu, middle button, drop), goes in as
  // typing would put it: each character through OnKeyPress, then, in TMaskEdit, the mask.
  void pasteText(const QString& text);
  virtual void insertPasted(const QString& text) { QLineEdit::insert(text); }
  virtual bool filtersInput() const { return bool(OnKeyPress); }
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
  explicit TEdit(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr)
      : TCustomEdit(AOwner, parentWidget) {}
};

// Masked edit on TMaskEditor (classlib/mask): Text is the value (without literals when
// the mask says so), EditText what is shown.
class TMaskEdit : public TCustomEdit {
  Q_OBJECT
  KVR_COMPONENT(TMaskEdit)
  Q_PROPERTY(QString EditMask READ EditMask WRITE SetEditMask)

 public:
  explicit TMaskEdit(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
  QString EditMask() const { return editor_.Mask().EditMask(); }
  // Keeps the value; fires OnChange when the shown text changes.
  void SetEditMask(const QString& mask);
  bool IsMasked() const { return !editor_.Mask().IsEmpty(); }
  QString Text() const override;
  void SetText(const QString& t) override;
  QString EditText() const { return QLineEdit::text(); }
  void SetMaxLength(int n) override;

 protected:
  void editKey(QKeyEvent* e) override;
  void insertPasted(const QString& text) override;
  bool filtersInput() const override { return IsMasked() || TCustomEdit::filtersInput(); }
  void widgetTextChanged() override;
  void focusInEvent(QFocusEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void snapCursorToContent();
  void syncEditor();
  void applyEditor(const QString& before);
  TMaskEditor editor_;
};

namespace StdCtrls {
Q_NAMESPACE
enum TComboBoxStyle { csDropDown, csSimple, csDropDownList };
Q_ENUM_NS(TComboBoxStyle)
}  // namespace StdCtrls
using namespace StdCtrls;

// OnChange fires when the user picks or types, never when code sets ItemIndex or Text.
class TComboBox : public QComboBox, public TWinControl {
  Q_OBJECT
  KVR_COMPONENT(TComboBox)
  Q_PROPERTY(TComboBoxStyle Style READ Style WRITE SetStyle)
  Q_PROPERTY(QStringList Items READ Items WRITE SetItems)
  Q_PROPERTY(int ItemIndex READ ItemIndex WRITE SetItemIndex)
  Q_PROPERTY(QString Text READ Text WRITE SetText)
  Q_PROPERTY(int DropDownCount READ maxVisibleItems WRITE setMaxVisibleItems)
  Q_CLASSINFO("Ignored", "ItemHeight Sorted Ctl3D ParentCtl3D ImeName")

 public:
  explicit TComboBox(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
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
  void BindEvent(const QString& event, const std::any& handler) override;
  void Loaded() override;

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void applyStyle();

  TComboBoxStyle style_ = csDropDown;
  // Read from a definition, the style is applied once the definition has set it: making the
  // box editable and then not again would build and drop its line edit for nothing.
  bool styleApplied_ = true;
  bool codeChange_ = false;
};
