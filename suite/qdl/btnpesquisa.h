#pragma once
// The suite's lookup button (library qdl): lists the rows of a data source in a modal list
// and leaves the row the user picks current in the dataset.
//
// A click runs Execute():
//  1. OnBeforePesq(Sender, Continua), Continua starting true: the handler fills the
//     dataset; setting it false ends the lookup quietly;
//  2. a closed or empty dataset shows EmptyError (a message box) and ends the lookup;
//  3. the modal list, through the application's presenter (TModalRequest below);
//  4. after a pick the picked row is made current, then OnAfterPesq(Sender) fires; the
//     handler reads the row from the dataset (DataSet()). Without a pick (the list closed,
//     or nothing to list in step 2) OnCancelPesq(Sender) fires instead, and the dataset's
//     cursor is where OnBeforePesq left it.
// The button never takes the focus and a click leaves it where it is: no exit or enter
// handler runs, so a lookup started while another control has the focus (a grid on a row)
// sees the screen as that control left it.
// From a click an exception of any step goes to Application()->HandleException and ends the
// lookup; from code (Execute) it goes to the caller. From the keyboard, F4 or Alt+Down in
// the associated edit clicks the enabled button (the keys of the date edit's calendar).
//
// The list request: Kind "Lookup", Title = Title, Data:
//   "Columns"      QStringList   display labels of the dataset's visible fields
//   "Fields"       QStringList   their field names
//   "Rows"         QVariantList  one QStringList of display texts per row, in dataset order
//   "SearchColumn" int           column searched as the user types: the first field of the
//                                dataset's sort (IndexFieldNames) when shown, else 0
//   "Current"      int           the current row, 0-based
// The answer is the 0-based row picked, or an invalid QVariant (or -1) for no pick.
// The real dialog is TPesquisaDialog (suite/qdl/pesquisadialog.h).

#include <QPointer>
#include <functional>

#include "suite/qdl/buttonflat.h"

class TDataSet;
class TDataSource;
struct TModalRequest;

using TBeforePesqEvent = std::function<void(TObject* Sender, bool& Continua)>;

class TBtnPesquisa : public TButtonFlat {
  Q_OBJECT
  KVR_COMPONENT(TBtnPesquisa)
  Q_PROPERTY(QString EmptyError MEMBER EmptyError)

 public:
  explicit TBtnPesquisa(TComponent* AOwner = nullptr, QWidget* parentWidget = nullptr);

  TWinControl* Associate() const;  // nullptr once the edit is gone
  void SetAssociate(TWinControl* edit);
  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* source) { dataSource_ = source; }
  TDataSet* DataSet() const;  // the data source's dataset, or nullptr

  QString Title;
  QString EmptyError = QStringLiteral("Não há registros para pesquisar.");

  TBeforePesqEvent OnBeforePesq;
  TNotifyEvent OnAfterPesq;
  TNotifyEvent OnCancelPesq;

  // The lookup; true when the user picked a row.
  bool Execute();
  void Click() override;  // Execute, and OnClick when bound

  // The list request for the dataset as it is now (Run shows the real dialog).
  TModalRequest ListRequest() const;

  void SetPropertyByName(const QString& name, const QVariant& value) override;
  void BindEvent(const QString& event, const std::any& handler) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TWinControl* associate_ = nullptr;
  QPointer<QWidget> associateWidget_;
  TDataSource* dataSource_ = nullptr;
};
