/*
 * Declares a tabbed container and its pages, each both a Qt widget and a control of the class
 * library. The two classes are friends because they keep a two-way link: the container lists its
 * sheets and each sheet points back, and either destructor clears the other's side.
 */
#pragma once
// Common controls: the page control with its tab sheets.

#include <QTabWidget>
#include <vector>

#include "classlib/core/controls.h"

class TPageControl;

class TTabSheet : public QWidget, public TWinControl {
  Q_OBJECT
  KVR_COMPONENT(TTabSheet)
  Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
  Q_PROPERTY(bool TabVisible READ TabVisible WRITE SetTabVisible)
  Q_CLASSINFO("Ignored", "ImageIndex PageIndex")

 public:
  explicit TTabSheet(TComponent* AOwner = nullptr);
  ~TTabSheet() override;
  QString Caption() const { return caption_; }
  void SetCaption(const QString& c);
  bool TabVisible() const { return tabVisible_; }
  void SetTabVisible(bool v);
  TPageControl* PageControl() const { return pageControl_; }
  void SetPageControl(TPageControl* pc);
  // Position among all the sheets, hidden tabs included; -1 without a page control.
  int PageIndex() const;
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void SetParentComponent(TComponent* parent) override;
  QWidget* ClientWidget() const override { return client_; }
  void sizeClientBeforeShown() override;

 protected:
  void attachWidget(TWinControl* parent) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  friend class TPageControl;
  void placeClient();
  // Holds the page's controls; a Qt child of the sheet, which deletes it.
  QWidget* client_;
  QString caption_;
  bool tabVisible_ = true;
  // Not owned; set to null when the page control is destroyed first.
  TPageControl* pageControl_ = nullptr;
};

class TPageControl : public QTabWidget, public TWinControl {
  Q_OBJECT
  KVR_COMPONENT(TPageControl)
  Q_PROPERTY(QString ActivePage MEMBER pendingActive_)  // the sheets may not be placed yet
  Q_PROPERTY(int ActivePageIndex READ ActivePageIndex WRITE SetActivePageIndex)
  Q_PROPERTY(int TabIndex READ ActivePageIndex WRITE SetActivePageIndex)
  Q_CLASSINFO("Ignored", "Style MultiLine TabPosition")

 public:
  explicit TPageControl(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);
  ~TPageControl() override;
  int PageCount() const { return static_cast<int>(sheets_.size()); }
  // The index must be in range: vector::at throws otherwise.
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
  // Every attached sheet in page order, with or without a tab; not owned through this list.
  std::vector<TTabSheet*> sheets_;
  // True while code changes the tabs, so that OnChange stays quiet.
  bool codeChange_ = false;
  // Name of the sheet to activate, kept until Loaded looks it up.
  QString pendingActive_;
};
