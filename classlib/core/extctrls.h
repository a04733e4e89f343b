/*
 * Declares container and button controls that join a Qt widget with the library's component model.
 * Each control class inherits a Qt widget for drawing and input and TControl or TWinControl for
 * its place among the components; its properties are Q_PROPERTY entries, and some names that are
 * no plain property are handled in SetPropertyByName overrides. A notebook holds its pages as
 * widgets of its stack, and a page puts itself there when it is attached to the notebook.
 */
#pragma once
// Extended controls: panel, speed (flat) button, scroll box, notebook with its pages.

#include <QFrame>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>

#include "classlib/core/controls.h"

namespace ExtCtrls {
Q_NAMESPACE
enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };
// Registers the enum with Qt's meta-object system, so that values can be converted from and to
// names such as bvRaised.
Q_ENUM_NS(TBevelCut)
}  // namespace ExtCtrls
using namespace ExtCtrls;

// The Qt base has to come first in the list of bases, as moc requires of a class with Q_OBJECT;
// the same holds for the classes below.
class TPanel : public QFrame, public TWinControl {
  Q_OBJECT
  KVR_COMPONENT(TPanel)
  Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
  Q_PROPERTY(TBevelCut BevelOuter READ BevelOuter WRITE SetBevelOuter)
  Q_PROPERTY(TBevelCut BevelInner READ BevelInner WRITE SetBevelInner)
  Q_PROPERTY(int BevelWidth READ BevelWidth WRITE SetBevelWidth)
  Q_PROPERTY(int BorderWidth READ BorderWidth WRITE SetBorderWidth)
  Q_PROPERTY(TAlignment Alignment READ Alignment WRITE SetAlignment)
  Q_CLASSINFO("Ignored", "FullRepaint Locked ParentBackground Ctl3D ParentCtl3D")

 public:
  explicit TPanel(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
  QString Caption() const { return caption_; }
  void SetCaption(const QString& c);
  TBevelCut BevelOuter() const { return bevelOuter_; }
  TBevelCut BevelInner() const { return bevelInner_; }
  void SetBevelOuter(TBevelCut b);
  void SetBevelInner(TBevelCut b);
  int BevelWidth() const { return bevelWidth_; }
  void SetBevelWidth(int w);
  int BorderWidth() const { return borderWidth_; }
  void SetBorderWidth(int w);
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment a);
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  // Space kept free at each side for the border and the bevels when children are aligned.
  QMargins AlignMargins() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void updateFrame();
  QString caption_;
  // With these defaults a new panel has a raised frame one pixel wide, and so a margin of 1 for
  // its aligned children.
  TBevelCut bevelOuter_ = bvRaised;
  TBevelCut bevelInner_ = bvNone;
  int bevelWidth_ = 1;
  int borderWidth_ = 0;
  TAlignment alignment_ = taCenter;
};

// Speed button; Flat gives the suite's flat look.
class TSpeedButton : public QToolButton, public TControl {
  Q_OBJECT
  KVR_COMPONENT(TSpeedButton)
  Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
  Q_PROPERTY(bool Flat READ Flat WRITE SetFlat)
  // Glyph bitmaps are drawn by the suite's own buttons.
  Q_CLASSINFO("Ignored", "Glyph.Data NumGlyphs Layout Margin Spacing Transparent")

 public:
  explicit TSpeedButton(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
  // The text is kept by QToolButton alone, so there is no second copy to keep in step.
  QString Caption() const { return QToolButton::text(); }
  void SetCaption(const QString& c) { QToolButton::setText(c); }
  bool Flat() const { return QToolButton::autoRaise(); }
  void SetFlat(bool v) { QToolButton::setAutoRaise(v); }
};

class TScrollBox : public QScrollArea, public TWinControl {
  Q_OBJECT
  KVR_COMPONENT(TScrollBox)
  Q_CLASSINFO("Ignored", "AutoScroll Ctl3D ParentCtl3D")

 public:
  explicit TScrollBox(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
  // Children belong in the inner widget, which scrolls, and not in the scroll area itself.
  QWidget* ClientWidget() const override { return client_; }
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void sizeClientBeforeShown() override;

 private:
  QWidget* client_;
};

// A page of a TNotebook (pages have no names in definitions: `object TPage`).
class TPage : public QWidget, public TWinControl {
  Q_OBJECT
  KVR_COMPONENT(TPage)
  Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)

 public:
  // A page starts without a parent widget; in a notebook the stack becomes its parent in
  // attachWidget.
  explicit TPage(TComponent* AOwner = nullptr);
  QString Caption() const { return caption_; }
  // Only stored: the notebook lists pages and finds the active one by this text.
  void SetCaption(const QString& c) { caption_ = c; }
  void SetParentComponent(TComponent* parent) override;

 protected:
  void attachWidget(TWinControl* parent) override;

 private:
  QString caption_;
};

// OnPageChanged fires only when the page really changes (by code or by the user).
class TNotebook : public QStackedWidget, public TWinControl {
  Q_OBJECT
  KVR_COMPONENT(TNotebook)
  Q_PROPERTY(QStringList Pages READ Pages WRITE SetPages)
  Q_PROPERTY(int PageIndex READ PageIndex WRITE SetPageIndex)
  Q_PROPERTY(QString ActivePage READ ActivePage WRITE SetActivePage)

 public:
  explicit TNotebook(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
  QStringList Pages() const;
  void SetPages(const QStringList& captions);  // adds or drops pages to match
  int PageCount() const { return QStackedWidget::count(); }
  TPage* Page(int index) const;
  // -1 while there are no pages.
  int PageIndex() const { return QStackedWidget::currentIndex(); }
  void SetPageIndex(int index);
  QString ActivePage() const;
  void SetActivePage(const QString& caption);
  void AddPage(TPage* page);
  TNotifyEvent OnPageChanged;
  void BindEvent(const QString& event, const std::any& handler) override;
};
