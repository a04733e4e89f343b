#pragma once
// Menus: a form's main menu (a menu bar at the top of the form), popup menus, items.

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include "classlib/base/component.h"

class TMenuItem;

// "Ctrl+S", "F5" or the classic number (0x4000 Ctrl | 0x2000 Shift | 0x8000 Alt | key code).
QKeySequence ShortCutFromVariant(const QVariant& value);

class TMenu : public TComponent {
 public:
  explicit TMenu(TComponent* AOwner);
  ~TMenu() override;
  int Count() const { return static_cast<int>(items_.size()); }
  TMenuItem* Items(int index) const { return items_.at(index); }
  virtual void Add(TMenuItem* item);
  void Remove(TMenuItem* item);

 protected:
  virtual QWidget* MenuWidget() const = 0;  // QMenuBar or QMenu
  std::vector<TMenuItem*> items_;
  friend class TMenuItem;
};

class TMainMenu : public TMenu {
  KVR_COMPONENT(TMainMenu)
 public:
  explicit TMainMenu(TComponent* AOwner = nullptr);
  ~TMainMenu() override;
  QMenuBar* MenuBar() const { return bar_; }
  void Loaded() override;  // puts the bar on the owning form

 protected:
  QWidget* MenuWidget() const override { return bar_; }

 private:
  QPointer<QMenuBar> bar_;  // parented to the form once loaded
};

class TPopupMenu : public TMenu {
  KVR_COMPONENT(TPopupMenu)
 public:
  explicit TPopupMenu(TComponent* AOwner = nullptr);
  QMenu* Menu() const { return menu_.get(); }
  void Popup(int x, int y);  // screen coordinates
  TNotifyEvent OnPopup;
  void BindEvent(const QString& event, const std::any& handler) override;

 protected:
  QWidget* MenuWidget() const override { return menu_.get(); }

 private:
  std::unique_ptr<QMenu> menu_;
};

class TMenuItem : public TComponent {
  Q_GADGET
  KVR_GADGET
  KVR_COMPONENT(TMenuItem)
  Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
  Q_PROPERTY(bool Enabled READ Enabled WRITE SetEnabled)
  Q_PROPERTY(bool Visible READ Visible WRITE SetVisible)
  Q_PROPERTY(bool Checked READ Checked WRITE SetChecked)
  Q_PROPERTY(QString Hint READ Hint WRITE SetHint)
  Q_CLASSINFO("Ignored", "GroupIndex ImageIndex Bitmap.Data RadioItem")

 public:
  explicit TMenuItem(TComponent* AOwner = nullptr);
  ~TMenuItem() override;

  QAction* Action() const { return action_.get(); }
  QString Caption() const;
  void SetCaption(const QString& c);  // "-" makes a separator
  bool Enabled() const;
  void SetEnabled(bool v);
  bool Visible() const;
  void SetVisible(bool v);
  bool Checked() const;
  void SetChecked(bool v);
  QKeySequence ShortCut() const;
  void SetShortCut(const QKeySequence& k);
  QString Hint() const;
  void SetHint(const QString& h);

  int Count() const { return static_cast<int>(items_.size()); }
  TMenuItem* Items(int index) const { return items_.at(index); }
  void Add(TMenuItem* item);
  void Remove(TMenuItem* item);
  TComponent* ParentItem() const { return parent_; }  // a TMenuItem or a TMenu

  TNotifyEvent OnClick;
  void Click();  // fires OnClick (from code: exceptions go to the caller)

  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;
  void SetParentComponent(TComponent* parent) override;
  void Loaded() override;

 private:
  friend class TMenu;
  void detach();
  QMenu* subMenu();
  std::unique_ptr<QAction> action_;
  std::unique_ptr<QMenu> subMenu_;
  std::vector<TMenuItem*> items_;
  TComponent* parent_ = nullptr;
};
