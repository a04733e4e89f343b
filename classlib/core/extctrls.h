/*
 * Declares container controls and a flat button, each of which is a Qt widget and a component in
 * one object. The Qt base draws and receives events, while the TControl or TWinControl base
 * carries name, parent, alignment and handlers. Where Qt already stores a value, such as a
 * button's text or a notebook's current page, the accessors read it from there, so there is no
 * second copy to keep in step.
 */
#pragma once
// Extended controls: panel, speed (flat) button, scroll box, notebook with its pages.

#include <QFrame>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>

#include "classlib/core/controls.h"

// The order must match the table of names in extctrls.cpp.
enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

// The Qt base stands first because Qt's meta-object system needs the QObject side first in
// multiple inheritance.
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
  // To be called after a change of either bevel or of the bevel width.
  void updateFrame();
  QString caption_;
  TBevelCut bevelOuter_ = bvRaised;
  TBevelCut bevelInner_ = bvNone;
  // Counted once for each bevel in use, see AlignMargins().
  int bevelWidth_ = 1;
  int borderWidth_ = 0;
  TAlignment alignment_ = taCenter;
};

// Speed button; Flat gives the suite's flat look.
class TSpeedButton : public QToolButton, public TControl {
  KVR_COMPONENT(TSpeedButton)
 public:
  explicit TSpeedButton(TComponent* AOwner = nullptr);
  // The caption is the Qt button's text itself.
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
  // Children go into the inner widget and so scroll with it.
  QWidget* ClientWidget() const override { return client_; }
  void SetPropertyByName(const QString& name, const QVariant& value) override;

 private:
  // Owned by the scroll area.
  QWidget* client_;
};

// A page of a TNotebook (pages have no names in definitions: `object TPage`).
class TPage : public QWidget, public TWinControl {
  KVR_COMPONENT(TPage)
 public:
  explicit TPage(TComponent* AOwner = nullptr);
  // Not drawn by the page: it is the text by which the notebook lists and finds it.
  QString Caption() const { return caption_; }
  void SetCaption(const QString& c) { caption_ = c; }
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void SetParentComponent(TComponent* parent) override;

 protected:
  // Adds the page to the notebook's stack instead of placing it as an ordinary child.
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
  // The page at that place in the Qt stack.
  TPage* Page(int index) const;
  int PageIndex() const { return QStackedWidget::currentIndex(); }
  void SetPageIndex(int index);
  // Caption of the current page, empty when there are no pages.
  QString ActivePage() const;
  void SetActivePage(const QString& caption);
  void AddPage(TPage* page);
  TNotifyEvent OnPageChanged;
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;
};
