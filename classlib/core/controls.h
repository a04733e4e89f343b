#pragma once
// Control base classes. A control is a Qt widget and a TComponent at once:
//   class TPanel : public QFrame, public TWinControl { KVR_COMPONENT(TPanel) ... };
// The TControl/TWinControl part is a plain mixin (no QObject) that knows its widget.
// See forms.h for how a control class is declared and how forms use it.

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "classlib/base/component.h"

class QKeyEvent;
class TWinControl;
class TForm;
class TPopupMenu;

// Enumerations of a namespace of their own, so that definitions name their values
// (Q_ENUM_NS) while code keeps the plain names.
namespace Controls {
Q_NAMESPACE
enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
Q_ENUM_NS(TAlign)
enum TAlignment { taLeftJustify, taRightJustify, taCenter };
Q_ENUM_NS(TAlignment)
}  // namespace Controls
using namespace Controls;
// Horizontally as given, vertically centred.
Qt::Alignment QtAlignment(TAlignment a);
TAlignment AlignmentFromQt(Qt::Alignment a);
// A definition's BorderStyle: "bsNone" draws no frame, any other style the control's own.
bool IsBorderStyleNone(const QVariant& value);

// Key handler: the key is a Qt::Key value, Shift the modifiers; setting Key to 0 discards it.
using TKeyEvent = std::function<void(TObject* Sender, int& Key, Qt::KeyboardModifiers Shift)>;

// Colours: RGB as 0x00BBGGRR, system colours as 0x80000000 | index, as in definitions.
using TColor = quint32;
constexpr TColor clBlack = 0x000000, clMaroon = 0x000080, clGreen = 0x008000,
                 clOlive = 0x008080, clNavy = 0x800000, clPurple = 0x800080,
                 clTeal = 0x808000, clGray = 0x808080, clSilver = 0xC0C0C0, clRed = 0x0000FF,
                 clLime = 0x00FF00, clYellow = 0x00FFFF, clBlue = 0xFF0000,
                 clFuchsia = 0xFF00FF, clAqua = 0xFFFF00, clWhite = 0xFFFFFF;
constexpr TColor clScrollBar = 0x80000000, clBackground = 0x80000001,
                 clActiveCaption = 0x80000002, clWindow = 0x80000005,
                 clWindowText = 0x80000008, clBtnFace = 0x8000000F, clBtnShadow = 0x80000010,
                 clGrayText = 0x80000011, clBtnText = 0x80000012, clHighlight = 0x8000000D,
                 clHighlightText = 0x8000000E, clInfoText = 0x80000017, clInfoBk = 0x80000018,
                 clDefault = 0x20000000, clNone = 0x1FFFFFFF;
QColor ColorToQColor(TColor color);
// "clInfoBk", "clBlue", "$00FF8000" or a number; raises EDefinitionError otherwise.
TColor StringToColor(const QString& text);
TColor ColorFromVariant(const QVariant& value);

// Font settings by name ("Font.Name", "Font.Height", "Font.Size", "Font.Style",
// "Font.Color", "Font.Charset") applied to a QFont; returns false for an unknown name.
// Font.Height < 0 is the character height in pixels at 96 dpi.
bool ApplyFontProperty(QFont& font, TColor& color, const QString& name, const QVariant& value);
// Sets the family; "MS Sans Serif", which this platform lacks, is drawn condensed so that
// captions fit the sizes they were laid out for.
void SetFontFamily(QFont& font, const QString& family);
// A form's font until its definition says otherwise: MS Sans Serif, 8 points.
QFont DefaultFormFont();

// Runs f; an exception never leaves: it goes to Application()->HandleException.
// Returns false when f raised. Every entry from Qt's event loop into handlers goes
// through this (key presses, clicks, focus changes, signals).
bool SafeCall(const std::function<void()>& f) noexcept;

// Base of every visual control.
class TControl : public TComponent {
  Q_GADGET
  KVR_GADGET
  Q_PROPERTY(int Left READ Left WRITE SetLeft)
  Q_PROPERTY(int Top READ Top WRITE SetTop)
  Q_PROPERTY(int Width READ Width WRITE SetWidth)
  Q_PROPERTY(int Height READ Height WRITE SetHeight)
  Q_PROPERTY(TAlign Align READ Align WRITE SetAlign)
  Q_PROPERTY(bool Enabled READ Enabled WRITE SetEnabled)
  Q_PROPERTY(bool Visible READ Visible WRITE SetVisible)
  Q_PROPERTY(QString Hint READ Hint WRITE SetHint)
  Q_PROPERTY(bool ShowHint MEMBER ShowHint)
  Q_PROPERTY(QString AccessibleName READ AccessibleName WRITE SetAccessibleName)
  Q_PROPERTY(bool ParentColor READ ParentColor WRITE SetParentColor)
  Q_PROPERTY(bool ParentFont MEMBER parentFont_)
  Q_CLASSINFO("Ignored", "ParentShowHint Cursor Constraints.MinWidth Constraints.MinHeight Anchors HelpContext ParentBiDiMode BiDiMode")

 public:
  TControl(TComponent* AOwner, QWidget* widget);
  ~TControl() override;

  QWidget* Widget() const { return widget_; }
  // The control a widget belongs to (the widget itself or its nearest ancestor).
  static TControl* FromWidget(const QWidget* w);

  void SetName(const QString& name) override;
  QObject* ReflectedObject() const override { return widget_; }

  TWinControl* Parent() const { return parent_; }
  virtual void SetParent(TWinControl* parent);
  TForm* ParentForm() const;  // the form holding this control (itself for a form)

  virtual int Left() const;
  virtual int Top() const;
  virtual int Width() const;
  virtual int Height() const;
  void SetLeft(int v);
  void SetTop(int v);
  void SetWidth(int v);
  void SetHeight(int v);
  virtual void SetBounds(int left, int top, int width, int height);

  TAlign Align() const { return align_; }
  void SetAlign(TAlign a);

  bool Enabled() const;
  virtual void SetEnabled(bool v);
  bool Visible() const { return visible_; }  // its own setting, as the definition gives it
  virtual void SetVisible(bool v);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // Last among its parent's controls and on top of its siblings.
  void BringToFront();

  QString Hint() const;
  void SetHint(const QString& hint);
  bool ShowHint = true;

  // The name screen readers announce: a label beside the control gives it (TLabel's
  // FocusControl or LabelFor), or the definition's AccessibleName for controls without one.
  QString AccessibleName() const;
  void SetAccessibleName(const QString& name);

  TColor Color() const { return color_; }
  virtual void SetColor(TColor c);
  QFont Font() const;
  virtual void SetFont(const QFont& f);
  TColor FontColor() const { return fontColor_; }
  void SetFontColor(TColor c);
  bool ParentFont() const { return parentFont_; }
  bool ParentColor() const { return parentColor_; }
  // True drops the control's own colour.
  void SetParentColor(bool v);

  TPopupMenu* PopupMenu() const { return popupMenu_; }
  void SetPopupMenu(TPopupMenu* menu);

  TNotifyEvent OnClick;
  virtual void Click();  // fires OnClick (from code: exceptions go to the caller)

  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;
  // A control can be placed inside a TWinControl (or a form).
  void SetParentComponent(TComponent* parent) override;
  void Loaded() override;

 protected:
  void applyPalette();
  // Puts the widget inside the parent (pages and tab sheets go into their stack).
  virtual void attachWidget(TWinControl* parent);
  // The form holding this control is loading its definition (events stay quiet).
  bool FormLoading() const;
  // This control as a form, if it is one: ParentForm walks up without a cast at each step.
  virtual TForm* asForm() const { return nullptr; }

 private:
  friend class TWinControl;
  QWidget* widget_;
  TWinControl* parent_ = nullptr;
  TAlign align_ = alNone;
  bool visible_ = true;
  TColor color_ = clDefault;
  TColor fontColor_ = clDefault;
  bool parentFont_ = true;
  bool parentColor_ = true;
  bool winControl_ = false;  // a TWinControl (known in the destructor too)
  TPopupMenu* popupMenu_ = nullptr;
};

// A control that can hold other controls and take the focus.
class TWinControl : public TControl {
  Q_GADGET
  KVR_GADGET
  Q_PROPERTY(int TabOrder READ TabOrder WRITE SetTabOrder)
  Q_PROPERTY(bool TabStop READ TabStop WRITE SetTabStop)

 public:
  TWinControl(TComponent* AOwner, QWidget* widget);
  ~TWinControl() override;

  // Where child controls' widgets go (a scroll box's inner widget, a form's client).
  virtual QWidget* ClientWidget() const { return Widget(); }
  // The widget that takes the keyboard focus for this control.
  virtual QWidget* FocusWidget() const { return Widget(); }

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const { return controls_.at(index); }
  bool ContainsControl(const TControl* c) const;  // c is this or inside it

  int TabOrder() const { return tabOrder_; }
  void SetTabOrder(int v);
  bool TabStop() const { return tabStop_; }
  void SetTabStop(bool v);

  // Moves the focus here through the form, running the exit/enter chain. Does nothing
  // when the control cannot take the focus.
  virtual void SetFocus();
  bool Focused() const;   // this is its form's active control
  bool CanFocus() const;  // enabled and visible, with every parent up to the form

  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;
  TKeyPressEvent OnKeyPress;
  TKeyEvent OnKeyDown;

  // Called by the form's focus chain.
  virtual void DoEnter();
  virtual void DoExit();

  // Lays the aligned children out in the client area (and theirs). Nothing while the form
  // reads its definition: it lays everything out once at the end.
  void Realign();
  // Extra inset of the client area used for alignment (bevels, borders).
  virtual QMargins AlignMargins() const { return {}; }
  // Before its first layout: a client widget that Qt sizes only when the control is shown
  // (a tab's page, a scroll box's inner widget) takes the size it will get, so that its
  // controls are laid out once, not at zero size and again when shown.
  virtual void sizeClientBeforeShown() {}

  void BindEvent(const QString& event, const std::any& handler) override;
  void Loaded() override;

 protected:
  // For keyPressEvent overrides: runs OnKeyDown and OnKeyPress. Returns false when the
  // key is consumed (a handler set it to 0/null or raised). When OnKeyPress changed the
  // character, *replaced receives a key event carrying the new one.
  bool PreviewKey(QKeyEvent* e, std::unique_ptr<QKeyEvent>* replaced);

 private:
  friend class TControl;
  void insertControl(TControl* c);
  void removeControl(TControl* c);

  std::vector<TControl*> controls_;
  int winControls_ = 0;  // of controls_, those that take the focus
  int tabOrder_ = -1;
  bool tabStop_ = true;
  bool aligning_ = false;
  QObject* alignWatcher_ = nullptr;  // owned by the client widget
};
