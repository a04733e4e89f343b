#pragma once
// Forms, the application object, modal presenters and form definitions.
//
// A CONTROL CLASS is a Qt widget and a component at once:
//
//   class TPanel : public QFrame, public TWinControl {      // TControl for non-focusable
//     Q_OBJECT                                               // its definition names:
//     KVR_COMPONENT(TPanel)                                  // ClassName() = "TPanel"
//     Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
//     Q_CLASSINFO("Ignored", "FullRepaint Locked")           // read, without effect
//    public:
//     explicit TPanel(TComponent* AOwner = nullptr)          // QFrame(nullptr),
//         : QFrame(nullptr), TWinControl(AOwner, this) {}    // TWinControl(AOwner, this)
//     TNotifyEvent OnResize;                                 // events: public std::function
//     void SetPropertyByName(const QString& n, const QVariant& v) override {
//       if (n == "BorderStyle") ...;                         // only compound names by hand
//       else TWinControl::SetPropertyByName(n, v);           // the rest by reflection
//     }
//     void BindEvent(const QString& e, const std::any& h) override {
//       if (e == "OnResize") BindHandler(OnResize, h, e);
//       else TWinControl::BindEvent(e, h);
//     }
//   };
//   KVR_REGISTER_COMPONENT(TPanel)                           // in the .cpp
//
// Handlers are called from Qt's event loop only through SafeCall (controls.h), so an
// exception goes to Application()->HandleException and never crosses Qt. A change made
// by code (SetText, SetItemIndex...) fires its event directly: the exception goes back to
// the code that made the change. Focusable controls override keyPressEvent and call
// PreviewKey() first (OnKeyDown/OnKeyPress); focus changes are the form's business.
// Controls handle Left/Top/Width/Height, Align, Enabled, Visible, TabOrder, TabStop, Tag,
// Hint, ShowHint, Color, ParentColor, Font.*, ParentFont, PopupMenu and OnClick, OnEnter,
// OnExit, OnKeyPress, OnKeyDown in the base classes. Enumerations that definitions name
// are Q_ENUM_NS of a namespace of the header (see reflection.h for the lookup).
//
// A FORM CLASS declares its members and its method table in DeclareForm:
//
//   class TfrmX : public TForm {                 // or a suite form such as TfrmPadraoGrid
//     KVR_COMPONENT(TfrmX)                       // the definition is the one of "TfrmX"
//    public:
//     explicit TfrmX(TComponent* AOwner) : TForm(AOwner) {}
//     TPanel* panlFiltro = nullptr;              // assigned by name after the load
//     void panlFiltroExit(TObject* Sender);
//     void FormCreate(TObject* Sender);          // replaces the ancestor's FormCreate;
//                                                // may call TfrmPadraoGrid::FormCreate(Sender)
//    protected:
//     void DeclareForm(TFormDeclaration& d) override {
//       TForm::DeclareForm(d);                   // the ancestor's first: same names replaced
//       d.Member("panlFiltro", panlFiltro);      // error when missing or of another class
//       d.Method("panlFiltroExit", this, &TfrmX::panlFiltroExit);
//       d.Method("FormCreate", this, &TfrmX::FormCreate);
//     }
//   };
//   TfrmX* f = Application()->CreateForm(f);    // or CreateForm<TfrmX>(owner)
//
// A method's std::function type comes from its signature (void(TObject*) is
// TNotifyEvent), so it binds to events of exactly that type.
//
// A FORM DEFINITION is a text resource ":/forms/<ClassName>.kfm" compiled into the library
// that owns the form (or registered with TFormDefinitions::Register, as tests do):
//
//   inherited frmX: TfrmX(TfrmPadraoGrid)       // or "object frmX: TfrmX" with no ancestor
//     Caption = 'Efetivos'                       // texts in '...', '' for a quote, UTF-8
//     Left = 474                                 // numbers; True/False; identifiers
//     FormStyle = fsMDIChild                     // (enumerations, colours, component names)
//     ActiveControl = medCdFilial                // references resolve once all exist
//     OnCreate = FormCreate                      // On*/Before*/After* names are events,
//     object panlFiltro: TPanel                  //   bound through the method table
//       Align = alTop
//       Font.Style = [fsBold]                    // sets: [a, b]
//       object cbb: TComboBox
//         Items.Strings = ('Data' 'Dieta')       // lists: ( ... )
//       end
//     end
//     inherited pgcPadrao: TPageControl          // changes an inherited member; its new
//       Top = 162                                // children are added inside it
//     end
//     object nbk: TNotebook
//       object TPage                             // an object without a name
//         Caption = 'Data'
//       end
//     end
//     object grid: TDBGrid
//       Columns = <                              // collections: a list of maps
//         item
//           FieldName = 'CDDIETPAD'
//         end>
//     end
//   end
//
// Components are created by class name (TComponentRegistry), owned by the form, and
// placed with SetParentComponent (a non-control at the top level is not placed). Then the
// properties and events are set level by level, ancestor first, in the order written;
// then the members are assigned, Loaded() runs on every component, and OnCreate last (its
// exception is shown and the form is created all the same). Any unknown class, property,
// event, handler or member stops the load with an EDefinitionError naming it.

#include <QCursor>
#include <QMdiArea>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "classlib/core/controls.h"

#include <QMdiSubWindow>
class TMainMenu;

namespace Forms {
Q_NAMESPACE
enum TFormStyle { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };
Q_ENUM_NS(TFormStyle)
enum TWindowState { wsNormal, wsMinimized, wsMaximized };
Q_ENUM_NS(TWindowState)
}  // namespace Forms
using namespace Forms;
enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

// What a form class gives its definition: member pointers and handlers by name.
class TFormDeclaration {
 public:
  // Method handlers run only while *live holds: a form going away stops its handlers
  // before its components, whose last events would otherwise reach a destroyed class.
  explicit TFormDeclaration(std::shared_ptr<const bool> live = std::make_shared<bool>(true))
      : live_(std::move(live)) {}
  template <class T>
  void Member(const QString& name, T*& ref) {
    members_[name] = [&ref, name](TComponent* c) {
      T* t = dynamic_cast<T*>(c);
      if (c && !t) throwWrongMember(name, c);
      ref = t;
    };
  }
  template <class C, class R, class... A>
  void Method(const QString& name, C* self, R (C::*m)(A...)) {
    methods_[name] = std::any(std::function<R(A...)>([self, m, live = live_](A... a) -> R {
      if (!*live) return R();
      return (self->*m)(std::forward<A>(a)...);
    }));
  }
  // A handler that is not a member function, under its event's type.
  template <class F>
  void Handler(const QString& name, F f) {
    methods_[name] = std::any(std::move(f));
  }

  bool HasMethod(const QString& name) const { return methods_.count(name) != 0; }
  const std::any& MethodByName(const QString& name) const;  // raises EDefinitionError
  const std::map<QString, std::function<void(TComponent*)>>& Members() const {
    return members_;
  }

 private:
  [[noreturn]] static void throwWrongMember(const QString& name, TComponent* c);
  std::shared_ptr<const bool> live_;
  std::map<QString, std::any> methods_;
  std::map<QString, std::function<void(TComponent*)>> members_;
};

// Definition texts by form class name; the resource ":/forms/<ClassName>.kfm" otherwise.
class TFormDefinitions {
 public:
  static void Register(const QString& className, const QString& text);
  static void Unregister(const QString& className);
  static QString Find(const QString& className);  // raises EDefinitionError when absent
};

// A widget with this property true takes Ctrl+Tab and Ctrl+Shift+Tab itself: an MDI frame
// then leaves them to it instead of switching its child windows.
inline constexpr char kTakesCtrlTab[] = "kvrTakesCtrlTab";

class TForm : public QWidget, public TWinControl {
  Q_OBJECT
  KVR_COMPONENT(TForm)
  Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
  Q_PROPERTY(TFormStyle FormStyle READ FormStyle WRITE SetFormStyle)
  Q_PROPERTY(TWindowState WindowState READ WindowState WRITE SetWindowState)
  Q_PROPERTY(int ClientWidth READ ClientWidth WRITE SetClientWidth)
  Q_PROPERTY(int ClientHeight READ ClientHeight WRITE SetClientHeight)
  Q_PROPERTY(QString HelpFile MEMBER HelpFile)
  Q_PROPERTY(bool KeyPreview MEMBER KeyPreview)
  // Forms are shown by Show(); the rest are window-system details without an equivalent.
  Q_CLASSINFO("Ignored", "Visible Position BorderStyle BorderIcons PixelsPerInch TextHeight OldCreateOrder Scaled AutoScroll Ctl3D HorzScrollBar.Range VertScrollBar.Range")

 public:
  explicit TForm(TComponent* AOwner = nullptr);
  ~TForm() override;

  QWidget* ClientWidget() const override { return client_; }
  TForm* asForm() const override { return const_cast<TForm*>(this); }

  QString Caption() const { return QWidget::windowTitle(); }
  void SetCaption(const QString& c);
  TFormStyle FormStyle() const { return formStyle_; }
  void SetFormStyle(TFormStyle s);
  QMdiSubWindow* SubWindow() const { return subWindow_; }  // when an MDI child
  QMdiArea* MdiArea();  // the client area of an fsMDIForm (created on demand)
  // Outer size and position: of the MDI sub-window when one, of the window otherwise.
  void SetBounds(int left, int top, int width, int height) override;
  int Left() const override { return outer().x(); }
  int Top() const override { return outer().y(); }
  int Width() const override { return outer().width(); }
  int Height() const override { return outer().height(); }
  int ClientWidth() const;
  int ClientHeight() const;
  void SetClientWidth(int w);
  void SetClientHeight(int h);

  TWindowState WindowState() const;
  void SetWindowState(TWindowState s);
  void Show();  // shows (as an MDI child when one) and brings to the front
  void SetVisible(bool v) override;
  void BringToFront();
  void Close();  // runs OnCloseQuery/OnClose and does what the action says
  bool Active() const;  // the form's window is the active one

  TWinControl* ActiveControl() const;
  void SetActiveControl(TWinControl* c);  // focuses it when the form is showing
  QString HelpFile;
  bool KeyPreview = false;

  TMainMenu* Menu() const { return menu_; }
  void SetMenu(TMainMenu* m);

  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnDestroy;  // as the form goes; handlers of its method table no longer run
  TNotifyEvent OnActivate;
  TCloseEvent OnClose;
  TCloseQueryEvent OnCloseQuery;

  // Loads the definition of ClassName() (with its ancestors), assigns the members and
  // calls Loaded(); CreateForm does this and then fires OnCreate.
  void LoadDefinition();
  void LoadDefinitionText(const QString& text);
  bool Loading() const { return loading_; }
  // Some form of this thread is reading its definition.
  static bool AnyLoading() { return loadingForms_ > 0; }

  // Focus chain entry: focus arrived (or is to arrive) at `to`. Used by SetFocus and
  // by the form's focus tracking.
  void FocusControl(TWinControl* to);
  // The controls the Tab key visits, in order.
  std::vector<TWinControl*> TabList() const;
  // Lays out children when a client-area size changes.
  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;
  void Loaded() override;

 protected:
  virtual void DeclareForm(TFormDeclaration& d);
  bool focusNextPrevChild(bool next) override;
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void keepDefinitionClient(
      const std::vector<std::shared_ptr<const struct TDefinitionObject>>& levels);
  void readDefinition(const std::vector<std::shared_ptr<const struct TDefinitionObject>>& levels);
  void realignAll(TWinControl* c);
  static thread_local int loadingForms_;
  QRect outer() const;
  void onFocusChanged(QWidget* now);
  void requestFocus(TWinControl* to, Qt::FocusReason reason);
  void moveFocus(TWinControl* to);
  void placeFocus(TWinControl* c);
  void applyDefinition(const struct TDefinitionObject& obj, TComponent* comp,
                       const TFormDeclaration& decl);
  void ensureSubWindow();
  void layoutClient();

  QWidget* client_;
  QPointer<QMdiArea> mdiArea_;
  QPointer<QMdiSubWindow> subWindow_;
  TFormStyle formStyle_ = fsNormal;
  TWindowState pendingState_ = wsNormal;
  TMainMenu* menu_ = nullptr;
  QPointer<QWidget> active_;  // the active control's widget
  QPointer<QWidget> pending_;  // where a handler moved the focus during the chain
  bool inChain_ = false;
  bool loading_ = false;
  bool destroying_ = false;
  std::shared_ptr<bool> handlersLive_ = std::make_shared<bool>(true);
  int chainDepth_ = 0;
  QRect bounds_;
  QMetaObject::Connection focusConn_;
};

// Creates a form of class T owned by `owner`, loads its definition and fires OnCreate.
// `*ref` (when given) holds the form from the moment it exists, before its handlers run;
// it is reset when the load fails.
template <class T>
T* CreateForm(TComponent* owner, T** ref = nullptr) {
  std::unique_ptr<T> f(new T(owner));
  if (ref) *ref = f.get();
  try {
    f->LoadDefinition();
  } catch (...) {
    if (ref) *ref = nullptr;
    throw;
  }
  T* form = f.release();
  if (form->OnCreate) SafeCall([form] { form->OnCreate(form); });
  return form;
}

// ---- Modal interactions ------------------------------------------------------------
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : int {
  mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8, mbAbort = 16, mbRetry = 32, mbIgnore = 64
};
using TMsgDlgButtons = int;
constexpr int mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5,
              mrYes = 6, mrNo = 7;

// A modal dialog other than a message box (a lookup list, a calendar...). The default
// presenter calls Run(); a test presenter records the request and answers instead.
struct TModalRequest {
  QString Kind;       // e.g. "Lookup", "Calendar"
  QString Title;
  QVariantMap Data;   // what the dialog shows (the kind's own keys)
  std::function<QVariant()> Run;  // shows the real dialog; its result
};

class TPresenter {
 public:
  virtual ~TPresenter() = default;
  // A message box; returns the mr* value of the button chosen.
  virtual int MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons) = 0;
  virtual QVariant Modal(const TModalRequest& request) = 0;
};

// Real dialogs (QMessageBox with Portuguese button texts).
class TWidgetPresenter : public TPresenter {
 public:
  int MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons) override;
  QVariant Modal(const TModalRequest& request) override;
};

enum TCursor : int { crDefault = 0, crArrow = -2, crIBeam = -4, crHourGlass = -11, crSQLWait = -17 };

// The application object (accessor: Application()). It owns the forms made with
// CreateForm, knows the main form and the MDI area children go into, the cursor, the
// error display and the presenter of modal interactions.
class TApplication : public TComponent {
  KVR_COMPONENT(TApplication)
 public:
  TApplication();

  template <class T>
  T* CreateForm(T*& ref) {
    T* f = ::CreateForm<T>(this, &ref);
    if (!mainForm_) mainForm_ = f;
    return f;
  }
  TForm* MainForm() const { return mainForm_; }
  void SetMainForm(TForm* f) { mainForm_ = f; }
  // The MDI area for fsMDIChild forms: the one set here (a host window), else the main
  // form's when it is an fsMDIForm; nullptr makes MDI children plain windows.
  QMdiArea* MdiArea() const;
  void SetMdiArea(QMdiArea* area) { mdiArea_ = area; }

  int Cursor() const { return cursor_; }
  void SetCursor(int cursor);  // crHourGlass shows the busy cursor, crDefault restores

  QString Title;
  QString HelpFile;
  // Shows the error's message in an error box; the silent abort (EAbort) shows nothing.
  // OnException, when set, is called instead.
  void HandleException(const std::exception& e);
  std::function<void(TObject* Sender, const std::exception& e)> OnException;
  void ShowException(const std::exception& e);

  TPresenter& Presenter() const { return *presenter_; }
  // Replaces the presenter; returns the previous one.
  std::shared_ptr<TPresenter> SetPresenter(std::shared_ptr<TPresenter> p);

 private:
  TForm* mainForm_ = nullptr;
  QPointer<QMdiArea> mdiArea_;
  int cursor_ = crDefault;
  std::shared_ptr<TPresenter> presenter_;
};

// The one application object of the process (shared by the host and its packages).
TApplication* Application();

// Message helpers through the presenter.
void ShowMessage(const QString& text);
int MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons);
bool Confirm(const QString& text);  // yes/no; true for yes
