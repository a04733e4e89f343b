// The clerk's main flows against a real kvr-appserver with its demo data: load a date, have
// its counts filled in, change one, add a date in diet mode, meet the closure lock; every
// result read back from the server's database.
#include <QSqlQuery>

#include "classlib/data/clientdataset.h"
#include "suite/net/netconnection.h"
#include "suite/qdl/consiste.h"
#include "tests/common/urldb.h"
#include "tests/screen/screenfixture.h"

namespace {

class CountsEndToEnd : public ScreenFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Started()) << server_.Error().toStdString();
    Open(server_.Port());
    settings_->SetDataProc(today_);
  }

  // The stored count of a row; -1 when the row is not stored.
  double Stored(const QString& dieta, const QDate& data, const QString& servico = "00001",
                const QString& filial = "0001") const {
    double value = -1;
    {
      UrlDb db(QStringLiteral("sqlite:") + server_.DatabasePath(), QStringLiteral("QSQLITE_OPEN_READONLY"));
      if (db.IsOpen()) {
        QSqlQuery q(db.Db());
        q.prepare(QStringLiteral(
            "SELECT QTCOMEFATPAH FROM EFECLIFATPAH WHERE CDFILIAL = ? AND "
            "CDCLIENTE = 'J11222333000181' AND CDSERVFILI = ? AND CDDIETPAD = ? AND "
            "DTEFETFATPAH = ?"));
        q.addBindValue(filial);
        q.addBindValue(servico);
        q.addBindValue(dieta);
        q.addBindValue(data.toString(Qt::ISODate));
        if (q.exec() && q.next()) value = q.value(0).toDouble();
      }
    }
    return value;
  }

  // Types a date into the date edit as the clerk does (digits; the mask adds the slashes).
  void TypeDate(const QDate& d) {
    FocusField(s()->depDataFatu);
    s()->depDataFatu->SelectAll();
    Type(d.toString(QStringLiteral("ddMMyyyy")));
  }

  // The filter in date mode for the demo client and service on a date; Tab into the grid.
  void LoadDate(const QDate& d) {
    FilterDemo();
    ASSERT_TRUE(s()->cbbEfetivos->hasFocus());
    Tab();
    ASSERT_TRUE(s()->depDataFatu->Focused());
    TypeDate(d);
    Tab();
  }

  TAppServerProcess server_;
  const QDate today_ = QDate::currentDate();
};

TEST_F(CountsEndToEnd, AnOpenDateIsLoadedZeroFilledAndAChangedCountIsStored) {
  const QDate day = today_.addDays(-2);  // open, nothing stored: the zero fill saves it
  LoadDate(day);
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  TDBGrid* grid = s()->dbgPadrao;
  EXPECT_TRUE(grid->hasFocus());
  ASSERT_EQ(s()->cdsEfetData->RecordCount(), 4);
  EXPECT_EQ(s()->cdsEfetData->RecNo(), 1);
  for (const char* dieta : {"0001", "0002", "0003", "0004"}) EXPECT_EQ(Stored(dieta, day), 0.0);
  EXPECT_EQ(grid->CellText(0, 2), "0,000");

  // The count of the first diet: typed, posted by moving down, stored at once.
  grid->SetSelectedIndex(2);
  Type("12,5");
  Key(Qt::Key_Down);
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(Stored("0001", day), 12.5);
  EXPECT_EQ(grid->CellText(0, 2), "12,500");
  EXPECT_EQ(s()->cdsEfetData->ChangeCount(), 0);
}

TEST_F(CountsEndToEnd, AClosedDateRefusesTheEditAndTheDatabaseKeepsItsCount) {
  const QDate day = today_.addDays(-20);  // the end of the latest closure: "N", rows stored
  const double before = Stored("0001", day);
  ASSERT_GT(before, 0);
  LoadDate(day);
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  ASSERT_GT(s()->cdsEfetData->RecordCount(), 0);

  s()->dbgPadrao->SetSelectedIndex(2);
  Type("7");
  EXPECT_EQ(Message(), "Data de faturamento já apurada.");
  EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
  EXPECT_EQ(Stored("0001", day), before);
}

TEST_F(CountsEndToEnd, ADietModeDateIsAddedWithItsDefaultAndStored) {
  FilterDemo();
  ASSERT_TRUE(s()->cbbEfetivos->hasFocus());
  Key(Qt::Key_Down);  // "Dieta"
  ASSERT_EQ(s()->nbkFiltro->PageIndex(), 1);
  Tab();
  ASSERT_TRUE(s()->medCdDieta->Focused());
  Type("1");
  Tab();  // leaves the panel: the diet is validated and its dates loaded
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(s()->medCdDieta->Text(), "0001");
  EXPECT_EQ(s()->lblDsDieta->Text(), "Dieta geral");
  TDBGrid* grid = s()->dbgEfetDiet;
  ASSERT_TRUE(grid->hasFocus());

  Key(Qt::Key_Insert);
  ASSERT_EQ(s()->cdsEfetData->State(), dsInsert);
  // The latest stored date is T-3 and the processing date T: the new row takes T.
  EXPECT_EQ(QDateFromDateTime(s()->cdsEfetDataDTEFETFATPAH->AsDateTime()), today_);
  EXPECT_EQ(grid->SelectedField()->FieldName, "DTEFETFATPAH");
  Key(Qt::Key_Tab);
  Key(Qt::Key_Tab);
  ASSERT_EQ(grid->SelectedField()->FieldName, "QTCOMEFATPAH");
  Type("33");
  Key(Qt::Key_F10);  // confirm
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
  EXPECT_EQ(Stored("0001", today_), 33.0);
}

TEST_F(CountsEndToEnd, ANewRowOnTheClosureEndIsRefusedAtItsDateColumn) {
  // Branch 0002 closed its billing of the client on T-20 and stores no count of diet 0002.
  Fill(s()->medCdFilial, "2");
  FilterDemo();
  Key(Qt::Key_Down);
  Tab();
  Type("2");
  Tab();
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  const int rows = s()->cdsEfetData->RecordCount();
  const QDate closureEnd = today_.addDays(-20);
  ASSERT_EQ(Stored("0002", closureEnd, "00001", "0002"), -1);

  Key(Qt::Key_Insert);
  ASSERT_EQ(s()->cdsEfetData->State(), dsInsert);
  Type(closureEnd.toString(QStringLiteral("ddMMyyyy")));
  Key(Qt::Key_Tab);
  // Refused before any count is typed, with the screen's text: the date column stays.
  EXPECT_EQ(Messages(), QStringList{"Data de faturamento já apurada."});
  EXPECT_EQ(s()->cdsEfetData->State(), dsInsert);
  EXPECT_EQ(s()->dbgEfetDiet->SelectedField()->FieldName, "DTEFETFATPAH");
  Key(Qt::Key_Escape);
  EXPECT_EQ(s()->cdsEfetData->RecordCount(), rows);
  EXPECT_EQ(Stored("0002", closureEnd, "00001", "0002"), -1);
}

// The real server's GetDadosValidacoes finds a stored row's own date: an edited row is
// saved all the same with its date column selected.
TEST_F(CountsEndToEnd, AnEditedDietRowIsSavedFromItsDateColumn) {
  FilterDemo();
  Key(Qt::Key_Down);
  Tab();
  Type("1");
  Tab();
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  TDBGrid* grid = s()->dbgEfetDiet;
  ASSERT_TRUE(grid->hasFocus());
  s()->cdsEfetData->Last();  // the latest stored date, after every closure
  const QDate day = QDateFromDateTime(s()->cdsEfetDataDTEFETFATPAH->AsDateTime());
  ASSERT_GT(Stored("0001", day), -1);
  grid->SetSelectedIndex(2);
  Type("44");
  grid->SetSelectedIndex(0);
  ASSERT_EQ(grid->SelectedField()->FieldName, "DTEFETFATPAH");
  Key(Qt::Key_F10);
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
  EXPECT_EQ(Stored("0001", day), 44.0);
}

TEST_F(CountsEndToEnd, TwoClerksOnOneRowTheSecondSaveIsRefusedAndNeitherCountIsLostUntold) {
  const QDate day = today_.addDays(-5);  // open, with stored counts
  LoadDate(day);
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  const double loaded = Stored("0001", day);
  ASSERT_GT(loaded, 0);

  // Another clerk, at a screen of their own, changes the same row first.
  TNetConnection other;
  other.ServerName = QStringLiteral("Kvr21500.rdmEfeFatHosp");
  other.Host = QStringLiteral("127.0.0.1");
  other.Port = server_.Port();
  other.User = TestUser().name;
  other.Password = TestUser().password;
  TClientDataSet theirs;
  theirs.SetData(Consiste::CheckResultServ(other.AppServer().Call(
      "GetEfetData", {"0001", "00001", "J11222333000181", Variant::FromDateTime(DateTimeFromQDate(day)),
                      QString(), "S"}))[0]);
  ASSERT_TRUE(theirs.Locate("CDDIETPAD", Variant(QStringLiteral("0001"))));
  theirs.Edit();
  theirs.FieldByName("QTCOMEFATPAH")->SetAsFloat(40);
  theirs.Post();
  Consiste::CheckResultServ(other.AppServer().Call("SetEfeCliFatPah", {theirs.Delta()}));
  ASSERT_EQ(Stored("0001", day), 40.0);

  // This clerk's change of the row they read is refused, and they are told why.
  s()->dbgPadrao->SetSelectedIndex(2);
  Type("41");
  Key(Qt::Key_Down);
  ASSERT_EQ(Messages().size(), 1);
  EXPECT_TRUE(Message().startsWith("Os efetivos foram alterados por outro usuário")) << Message().toStdString();
  EXPECT_EQ(Stored("0001", day), 40.0);
  EXPECT_EQ(s()->cdsEfetData->ChangeCount(), 0);
  s()->cdsEfetData->First();
  EXPECT_EQ(s()->cdsEfetDataQTCOMEFATPAH->AsFloat(), loaded);
  // Loading again shows the other clerk's count.
  Key(Qt::Key_F5);
  s()->cdsEfetData->First();
  EXPECT_EQ(s()->cdsEfetDataQTCOMEFATPAH->AsFloat(), 40.0);
}

// The server gone while a count is being typed: the save is told as failed, the grid shows
// the count the server holds, and the database kept it.
TEST_F(CountsEndToEnd, AServerGoneBeforeTheSaveIsToldAndTheStoredCountStays) {
  const QDate day = today_.addDays(-5);  // open, with stored counts
  LoadDate(day);
  ASSERT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  const double loaded = Stored("0001", day);
  ASSERT_GT(loaded, 0);
  s()->dbgPadrao->SetSelectedIndex(2);
  Type("41");
  ASSERT_EQ(s()->cdsEfetData->State(), dsEdit);
  server_.Kill();
  Key(Qt::Key_Down);
  ASSERT_EQ(Messages().size(), 1);
  const QString endpoint = QStringLiteral("127.0.0.1:%1").arg(server_.Port());
  EXPECT_TRUE(Message().startsWith("Não foi possível conectar ao servidor de aplicação em " + endpoint) ||
              Message().contains("foi perdida durante a chamada SetEfeCliFatPah"))
      << Message().toStdString();
  EXPECT_EQ(Showavi::Depth(), 0);
  EXPECT_FALSE(TBusyWatch::Now().shown);
  EXPECT_EQ(s()->cdsEfetData->State(), dsBrowse);
  EXPECT_EQ(s()->cdsEfetData->ChangeCount(), 0);
  s()->cdsEfetData->First();
  EXPECT_EQ(s()->cdsEfetDataQTCOMEFATPAH->AsFloat(), loaded);
  EXPECT_EQ(Stored("0001", day), loaded);
}

}  // namespace
