/*
 * Drives a TClientDataSet with four fields, a TDataSource and a logging link, and checks the order
 * of events, the sort, the change log, the packets and the field texts. The fixture builds that
 * chain before each test; a test then calls load() where it needs four known rows, acts on cds and
 * compares state, rows or log. The log is shared: entries of the link start with "link:", those of
 * the dataset have no prefix and come once recordEvents() has hooked the handlers. Naming an event
 * in failing makes its handler throw, which brings about a refusal in the middle of an operation.
 * The last two tests build datasets of their own.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "classlib/data/clientdataset.h"
#include "classlib/data/datasource.h"

namespace {
using Log = std::vector<std::string>;

// Three days in a row. The loaded rows lie on D1 and D2, so a row given D3 sorts after them all,
// while D1 - 1 and D3 + 1 reach one day further at either end.
const TDateTime D1 = EncodeDate(2026, 12, 17);
const TDateTime D2 = EncodeDate(2026, 12, 18);
const TDateTime D3 = EncodeDate(2026, 12, 19);

// Records every notification a data-aware control would get.
class RecordingLink : public TDataLink {
 public:
  explicit RecordingLink(Log& log) : log_(log) {}
  void ActiveChanged() override { log_.push_back("link:ActiveChanged"); }
  void DataSetChanged() override { log_.push_back("link:DataSetChanged"); }
  void DataSetReopened() override { log_.push_back("link:Reopened"); }
  void DataSetScrolled(int) override { log_.push_back("link:Scrolled"); }
  void RecordChanged(TField*) override { log_.push_back("link:RecordChanged"); }
  void EditingChanged() override { log_.push_back("link:EditingChanged"); }
  // The field's name goes into the entry, as in "link:Focus QTCOMEFATPAH", so that a test can tell
  // which field asked for the focus. The result is true whatever the field.
  bool FocusControl(TField* f) override {
    log_.push_back("link:Focus " + f->FieldName.toStdString());
    return true;
  }

 private:
  // A reference, so the log has to outlive the link. The fixture declares log before link, and
  // members are destroyed in reverse order.
  Log& log_;
};

// Values belong to fields by position, so the order here must stay the one row() writes and the
// tests index: [1] is DSDIETPAD, [2] the date, [3] the count. The third item of a field is its
// size, 4 for CDDIETPAD, and 0 where the type has none.
DataPacket effPacket(const QList<QList<Variant>>& rows) {
  DataPacket p;
  p.fields = {{"CDDIETPAD", FieldType::String, 4},
              {"DSDIETPAD", FieldType::String, 50},
              {"DTEFETFATPAH", FieldType::DateTime, 0},
              {"QTCOMEFATPAH", FieldType::Float, 0}};
  p.rows = rows;
  return p;
}

// Gives the four values in the order of effPacket(): row("0002", D2, 5.0) is "0002", "Dieta 0002",
// D2 and 5. The count is a Variant rather than a double so that a test can also pass null, or a
// text such as "muitos" which the dataset must refuse.
QList<Variant> row(const char* diet, TDateTime date, const Variant& count) {
  return {diet, QString("Dieta ") + diet, Variant::FromDateTime(date), count};
}

// Holds one dataset with its fields, data source and link for a single test; gtest builds a new
// fixture for each, so handlers and rows left behind don't reach the next one.
class DataSetTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The expected texts, such as "12/17/2026", depend on these settings, and FieldTexts switches
    // them to Brazil; setting them here puts each test back on the same ground.
    SetRegionalSettings(QLocale(QLocale::English, QLocale::UnitedStates));
    cds = new TClientDataSet(&form);
    cds->SetName("cdsEfetData");
    // The fields are attached in the order of effPacket(). GetData() gives its rows in the order
    // of the dataset's fields, whatever the order in the packet that was loaded.
    diet = add<TStringField>("CDDIETPAD", 4);
    desc = add<TStringField>("DSDIETPAD", 50);
    date = add<TDateTimeField>("DTEFETFATPAH");
    count = add<TFloatField>("QTCOMEFATPAH");
    count->DisplayFormat = "#,##0.000";
    count->SetDisplayLabel("Comensais Faturados");
    // The date is the first key and the diet breaks ties, so row numbers in the tests refer to
    // this order and not to the order in which a packet lists its rows.
    cds->SetIndexFieldNames("DTEFETFATPAH;CDDIETPAD");
    dts = new TDataSource(&form);
    dts->SetDataSet(cds);
    link = std::make_unique<RecordingLink>(log);
    link->SetDataSource(dts);
  }
  // The link goes while the data source it is attached to and the log it writes to both still
  // exist.
  void TearDown() override { link.reset(); }

  // A size of 0 means that none was given, and SetSize() is then not called, as for the date and
  // float fields. The dataset is set last, when the field already has its name and size.
  template <class F>
  F* add(const QString& name, int size = 0) {
    auto* f = new F(&form);
    f->FieldName = name;
    if (size) f->SetSize(size);
    f->SetDataSet(cds);
    return f;
  }

  // The rows are listed out of order on purpose. Sorted by date and diet they become: 1 = D1 0001
  // with a null count, 2 = D1 0003 with -2, 3 = D2 0001 with 0, 4 = D2 0002 with 5. The tests rely
  // on these positions and values. On an open dataset this is a reload, which fires the close
  // events too.
  void load() {
    cds->SetData(Variant(effPacket({row("0002", D2, 5.0), row("0001", D2, 0.0), row("0001", D1, Variant::Null()),
                                    row("0003", D1, -2.0)})));
  }

  // Every dataset and data source event goes to the log.
  void recordEvents() {
    // Pointers to members let one loop hook all the dataset's events in the table. An event added
    // to the class has to be added here as well, or EventOrder will not notice it.
    const std::pair<const char*, TDataSetNotifyEvent TDataSet::*> events[] = {
        {"BeforeOpen", &TDataSet::BeforeOpen},     {"AfterOpen", &TDataSet::AfterOpen},
        {"BeforeClose", &TDataSet::BeforeClose},   {"AfterClose", &TDataSet::AfterClose},
        {"BeforeInsert", &TDataSet::BeforeInsert}, {"AfterInsert", &TDataSet::AfterInsert},
        {"BeforeEdit", &TDataSet::BeforeEdit},     {"AfterEdit", &TDataSet::AfterEdit},
        {"BeforePost", &TDataSet::BeforePost},     {"AfterPost", &TDataSet::AfterPost},
        {"BeforeCancel", &TDataSet::BeforeCancel}, {"AfterCancel", &TDataSet::AfterCancel},
        {"BeforeDelete", &TDataSet::BeforeDelete}, {"AfterDelete", &TDataSet::AfterDelete},
        {"BeforeScroll", &TDataSet::BeforeScroll}, {"AfterScroll", &TDataSet::AfterScroll},
        {"OnNewRecord", &TDataSet::OnNewRecord}};
    for (const auto& [name, member] : events) {
      const std::string n = name;
      cds->*member = [this, n](TDataSet*) {
        // Logged before the throw, so a refused event still leaves its entry. failing is read when
        // the event fires, not when it is hooked: a test may set it after recordEvents(), and
        // while it is empty nothing is refused.
        log.push_back(n);
        if (n == failing) throw EDatabaseError(QString::fromStdString("refused in " + n));
      };
    }
    dts->OnStateChange = [this](TObject*) { log.push_back("StateChange"); };
  }

  // Gives date and diet of each row in the sorted order, as in "12/17/2026 0001". RecordScope
  // takes a row index from 0 and shows that row without moving the cursor, so calling this between
  // two checks changes neither RecNo() nor the log. Counts are not included and need a check of
  // their own.
  std::vector<QString> diets() {
    std::vector<QString> out;
    for (int i = 0; i < cds->RecordCount(); ++i) {
      TDataSet::RecordScope scope(cds, i);
      out.push_back(date->AsString() + " " + diet->AsString());
    }
    return out;
  }

  // Leaves out what the link heard. rfind with position 0 can match at the start alone, so it is a
  // test for the prefix.
  Log datasetEvents() const {
    Log out;
    for (const auto& e : log)
      if (e.rfind("link:", 0) != 0) out.push_back(e);
    return out;
  }

  // Owner of the dataset, the fields and the data source, which the tests hold as plain pointers.
  // Being declared first, it is destroyed last.
  TComponent form;
  TClientDataSet* cds = nullptr;
  TStringField* diet = nullptr;
  TStringField* desc = nullptr;
  TDateTimeField* date = nullptr;
  TFloatField* count = nullptr;
  TDataSource* dts = nullptr;
  Log log;
  // Name of the event whose handler throws, spelled as in recordEvents(); empty for none.
  std::string failing;
  std::unique_ptr<RecordingLink> link;
};

// Each case runs one action on freshly loaded rows, with the cursor on the first, and compares the
// whole sequence of events. The sequences are a contract for handlers: StateChange comes between
// the Before and the After event, so a Before handler still meets the old state and an After
// handler the new one.
TEST_F(DataSetTest, EventOrder) {
  struct Case {
    const char* name;
    std::function<void(DataSetTest&)> act;
    Log events;
  } cases[] = {
      {"edit", [](DataSetTest& t) { t.cds->Edit(); }, {"BeforeEdit", "StateChange", "AfterEdit"}},
      {"edit, post",
       [](DataSetTest& t) {
         t.cds->Edit();
         t.count->SetAsFloat(1);
         t.cds->Post();
       },
       {"BeforeEdit", "StateChange", "AfterEdit", "BeforePost", "StateChange", "AfterPost"}},
      {"edit, cancel",
       [](DataSetTest& t) {
         t.cds->Edit();
         t.cds->Cancel();
       },
       {"BeforeEdit", "StateChange", "AfterEdit", "BeforeCancel", "StateChange", "AfterCancel"}},
      {"insert, post",
       [](DataSetTest& t) {
         // The state changes before OnNewRecord, so a handler that fills in defaults finds the
         // dataset already inserting. The scroll events belong to the insert, since the cursor
         // goes to the new row; the post adds none.
         t.cds->Insert();
         t.diet->SetAsString("0009");
         t.cds->Post();
       },
       {"BeforeInsert", "BeforeScroll", "StateChange", "OnNewRecord", "AfterInsert", "AfterScroll",
        "BeforePost", "StateChange", "AfterPost"}},
      {"append, cancel",
       [](DataSetTest& t) {
         // Cancelling takes the new row away and the cursor has to go to another, hence a second
         // pair of scroll events. In "edit, cancel" the row stays and there is no scroll.
         t.cds->Append();
         t.cds->Cancel();
       },
       {"BeforeInsert", "BeforeScroll", "StateChange", "OnNewRecord", "AfterInsert", "AfterScroll",
        "BeforeCancel", "BeforeScroll", "StateChange", "AfterCancel", "AfterScroll"}},
      {"delete", [](DataSetTest& t) { t.cds->Delete(); },
       {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}},
      {"next", [](DataSetTest& t) { t.cds->Next(); }, {"BeforeScroll", "AfterScroll"}},
      {"next from a modified row posts it",
       [](DataSetTest& t) {
         // The post runs in full before BeforeScroll: the row is written while the cursor is still
         // on it, so a refused post can stop the move.
         t.cds->Edit();
         t.count->SetAsFloat(0);  // the same value still counts as a change
         t.cds->Next();
       },
       {"BeforeEdit", "StateChange", "AfterEdit", "BeforePost", "StateChange", "AfterPost", "BeforeScroll",
        "AfterScroll"}},
      {"prior from an unmodified row cancels it",
       [](DataSetTest& t) {
         // Last() accounts for the first scroll pair. No field is set after Edit(), so Prior() has
         // nothing to post and drops the edit before it moves.
         t.cds->Last();
         t.cds->Edit();
         t.cds->Prior();
       },
       {"BeforeScroll", "AfterScroll", "BeforeEdit", "StateChange", "AfterEdit", "BeforeCancel", "StateChange",
        "AfterCancel", "BeforeScroll", "AfterScroll"}},
      // The close and the open are one change of state to the data source (see below).
      {"reload", [](DataSetTest& t) { t.load(); },
       {"BeforeClose", "AfterClose", "BeforeOpen", "StateChange", "AfterOpen", "AfterScroll"}},
      {"reload while editing",
       [](DataSetTest& t) {
         // Two StateChange entries here against one in "reload": the edit has to end first, so the
         // data source sees the dataset go from editing to closed, and then from closed to
         // browsing.
         t.cds->Edit();
         t.load();
       },
       {"BeforeEdit", "StateChange", "AfterEdit", "BeforeClose", "StateChange", "AfterClose", "BeforeOpen",
        "StateChange", "AfterOpen", "AfterScroll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    // From the second round on, the handlers of the round before are still hooked and log what
    // load() does, so the log is emptied after the load and not before it.
    log.clear();
    recordEvents();
    c.act(*this);
    EXPECT_EQ(datasetEvents(), c.events);
    cds->Close();
    cds->BeforeClose = cds->AfterClose = nullptr;
  }
}

// A Before handler that throws must stop the operation before it has any effect: state, cursor,
// rows and change log stay as they were, and a pending value stays in its field.
TEST_F(DataSetTest, ExceptionInBeforeEventLeavesTheState) {
  struct Case {
    const char* event;
    std::function<void(DataSetTest&)> act;
    TDataSetState state;
  } cases[] = {
      {"BeforeEdit", [](DataSetTest& t) { t.cds->Edit(); }, dsBrowse},
      {"BeforeInsert", [](DataSetTest& t) { t.cds->Insert(); }, dsBrowse},
      {"BeforeDelete", [](DataSetTest& t) { t.cds->Delete(); }, dsBrowse},
      {"BeforeScroll", [](DataSetTest& t) { t.cds->Next(); }, dsBrowse},
      {"BeforePost",
       [](DataSetTest& t) {
         // The refusal comes from the post inside Next(). The cursor must not move then, and the
         // dataset stays in dsEdit with 7 still typed in, so that the user can correct the row.
         t.cds->Edit();
         t.count->SetAsFloat(7);
         t.cds->Next();
       },
       dsEdit},
      {"BeforeCancel",
       [](DataSetTest& t) {
         t.cds->Edit();
         t.count->SetAsFloat(7);
         t.cds->Cancel();
       },
       dsEdit},
      {"BeforeClose", [](DataSetTest& t) { t.load(); }, dsBrowse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    load();
    // Puts the cursor on row 2, so that a cursor wrongly reset to the first row would show in the
    // RecNo() check.
    cds->Next();
    const std::vector<QString> before = diets();
    recordEvents();
    failing = c.event;
    EXPECT_THROW(c.act(*this), EDatabaseError);
    // Must come before Cancel() and Close() below, which fire the same events and would throw
    // again outside EXPECT_THROW.
    failing.clear();
    EXPECT_EQ(cds->State(), c.state);
    EXPECT_EQ(cds->RecNo(), 2);
    EXPECT_EQ(diets(), before);
    EXPECT_EQ(cds->ChangeCount(), 0);
    if (c.state == dsEdit) {
      EXPECT_EQ(count->AsFloat(), 7);
    }
    cds->Cancel();
    cds->Close();
  }
}

// A post moves the row to the place its keys give it and the cursor goes with it. Bof() and Eof()
// must then match the new place, or the next Next() or Prior() would refuse to move.
TEST_F(DataSetTest, RowsFollowTheIndexAfterEveryPost) {
  load();
  const std::vector<QString> loaded = {"12/17/2026 0001", "12/17/2026 0003", "12/18/2026 0001", "12/18/2026 0002"};
  EXPECT_EQ(diets(), loaded);
  cds->First();
  cds->Edit();
  date->SetAsDateTime(D3);
  cds->Post();
  EXPECT_EQ(diets(), (std::vector<QString>{"12/17/2026 0003", "12/18/2026 0001", "12/18/2026 0002",
                                            "12/19/2026 0001"}));
  EXPECT_EQ(cds->RecNo(), 4);  // the posted row stays current
  EXPECT_EQ(diet->AsString(), "0001");

  // The rows are now D1 0003, D2 0001, D2 0002, D3 0001. The new D2 0000 sorts between the first
  // two, hence RecNo() 2 although it was inserted before the first.
  cds->First();
  cds->Insert();
  diet->SetAsString("0000");
  date->SetAsDateTime(D2);
  cds->Post();
  EXPECT_EQ(cds->RecNo(), 2);
  EXPECT_EQ(diets()[1], "12/18/2026 0000");

  // A row posted away from the end it was at is no longer at that end: the cursor moves on
  // from it (an appended row, a last row, a first row moved by its new key).
  cds->Append();
  diet->SetAsString("0000");
  date->SetAsDateTime(D1);
  cds->Post();
  ASSERT_EQ(cds->RecNo(), 1);
  EXPECT_FALSE(cds->Eof());
  cds->Next();
  EXPECT_EQ(cds->RecNo(), 2);
  cds->Last();
  cds->Edit();
  date->SetAsDateTime(D1 - 1);
  cds->Post();
  ASSERT_EQ(cds->RecNo(), 1);
  EXPECT_FALSE(cds->Eof());
  // The opposite move: the first row gets the latest date and becomes row 6, so Bof() must be
  // false and Prior() must reach row 5.
  cds->First();
  cds->Edit();
  date->SetAsDateTime(D3 + 1);
  cds->Post();
  ASSERT_EQ(cds->RecNo(), cds->RecordCount());
  EXPECT_FALSE(cds->Bof());
  cds->Prior();
  EXPECT_EQ(cds->RecNo(), cds->RecordCount() - 1);
}

// The change log holds one entry for each changed row, with its values before and after, whatever
// the number of posts. Merging makes the present rows the new starting point and empties the log.
TEST_F(DataSetTest, ChangeLogPostThenMerge) {
  load();
  cds->Edit();
  count->SetAsFloat(9.5);
  cds->Post();
  ASSERT_EQ(cds->ChangeCount(), 1);
  DataPacket delta = cds->Delta().AsPacket();
  ASSERT_EQ(delta.deltaRows.size(), 1);
  EXPECT_EQ(delta.deltaRows[0].state, DeltaRow::State::Modified);
  // The original is the row as loaded, with a null count, and not the row as it was when some
  // later step touched it.
  EXPECT_EQ(delta.deltaRows[0].original, row("0001", D1, Variant::Null()));
  EXPECT_EQ(delta.deltaRows[0].values, row("0001", D1, 9.5));
  cds->MergeChangeLog();
  EXPECT_EQ(cds->ChangeCount(), 0);
  EXPECT_TRUE(cds->Delta().AsPacket().deltaRows.isEmpty());

  // The next change's original is the merged value; an insert that is edited again is
  // one inserted row, and one deleted before any merge leaves no trace.
  cds->Edit();
  count->SetAsFloat(10);
  cds->Post();
  cds->Append();
  diet->SetAsString("0009");
  cds->Post();
  // Edits the row just appended, since a posted row stays current. It is still an insert to a
  // server that has never seen it, so the delta must keep the state Inserted and carry the 3.
  cds->Edit();
  count->SetAsFloat(3);
  cds->Post();
  cds->Append();
  diet->SetAsString("0008");
  cds->Post();
  // Removes the unmerged 0008. Changes to two rows remain in the delta: 0001, whose original is
  // now the merged 9.5, and the inserted 0009.
  cds->Delete();
  delta = cds->Delta().AsPacket();
  ASSERT_EQ(delta.deltaRows.size(), 2);
  EXPECT_EQ(delta.deltaRows[0].original, row("0001", D1, 9.5));
  EXPECT_EQ(delta.deltaRows[1].state, DeltaRow::State::Inserted);
  EXPECT_EQ(delta.deltaRows[1].values[0], Variant("0009"));
  EXPECT_EQ(delta.deltaRows[1].values[3], Variant(3.0));

  // The delta travels exactly.
  const QByteArray wire = QJsonDocument(PacketToJson(delta)).toJson(QJsonDocument::Compact);
  EXPECT_EQ(PacketFromJson(QJsonDocument::fromJson(wire).object()), delta);
}

// The save handler of the screen: send the delta, merge on success, cancel on failure.
TEST_F(DataSetTest, FailedSaveCancelsFromInsideTheAfterEvents) {
  load();
  std::vector<bool> serverAccepts;
  std::vector<DataPacket> sent;
  const TDataSetNotifyEvent save = [&](TDataSet*) {
    // Edit() fires the handler too, before anything is posted; without this return an empty delta
    // would be sent and would use up an answer.
    if (cds->ChangeCount() == 0) return;
    sent.push_back(cds->Delta().AsPacket());
    // The nth packet sent gets the nth answer. sent and serverAccepts therefore have to be renewed
    // together, and at() throws if a test sends more packets than it has answers for.
    const bool ok = serverAccepts.at(sent.size() - 1);
    if (ok) {
      cds->MergeChangeLog();
    } else {
      cds->CancelUpdates();
      throw EDatabaseError("recusado");
    }
  };
  cds->AfterPost = cds->AfterDelete = cds->AfterEdit = save;

  // Two posts, the second refused: the first stays.
  serverAccepts = {true, false};
  cds->Edit();
  count->SetAsFloat(1);
  cds->Post();
  cds->Next();
  cds->Edit();
  count->SetAsFloat(2);
  EXPECT_THROW(cds->Post(), EDatabaseError);
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(cds->ChangeCount(), 0);
  // The second post is undone to the loaded -2, while the first keeps its 1 because the merge had
  // already taken it out of the change log.
  EXPECT_EQ(count->AsFloat(), -2);
  cds->First();
  EXPECT_EQ(count->AsFloat(), 1);

  // A refused insert vanishes; a refused delete comes back.
  sent.clear();
  serverAccepts = {false, false};
  cds->Append();
  diet->SetAsString("0009");
  date->SetAsDateTime(D1);
  EXPECT_THROW(cds->Post(), EDatabaseError);
  EXPECT_EQ(cds->RecordCount(), 4);
  EXPECT_EQ(sent[0].deltaRows[0].state, DeltaRow::State::Inserted);
  cds->Last();
  EXPECT_THROW(cds->Delete(), EDatabaseError);
  EXPECT_EQ(cds->RecordCount(), 4);
  EXPECT_EQ(diets().back(), "12/18/2026 0002");
  EXPECT_EQ(cds->ChangeCount(), 0);
  EXPECT_EQ(cds->RecNo(), 4);  // the row that came back is current again
  serverAccepts = {false};
  sent.clear();
  // Repeats the refused delete in the middle of the rows, where going back to the end or to the
  // first row would give the wrong RecNo().
  cds->SetRecNo(2);
  EXPECT_THROW(cds->Delete(), EDatabaseError);
  EXPECT_EQ(cds->RecNo(), 2);
  EXPECT_EQ(diet->AsString(), "0003");
}

// Handlers may post or cancel from inside the operation that called them. Edit() returns with the
// state already back at dsBrowse, and Post() has to notice that its row went away in BeforePost
// instead of writing it.
TEST_F(DataSetTest, HandlersMayReenter) {
  load();
  cds->AfterEdit = [&](TDataSet*) {
    count->SetAsFloat(4);
    cds->Post();
  };
  cds->Edit();
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(count->AsFloat(), 4);
  cds->AfterEdit = nullptr;

  cds->BeforePost = [&](TDataSet*) { cds->CancelUpdates(); };
  cds->Append();
  diet->SetAsString("0009");
  cds->Post();
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(cds->RecordCount(), 4);
}

// Undoes a modification, a deletion, an insertion and a change of key together, and an edit still
// open.
TEST_F(DataSetTest, CancelUpdatesRestoresEverything) {
  load();
  const std::vector<QString> loaded = diets();
  cds->Edit();
  count->SetAsFloat(8);
  cds->Post();
  cds->Next();
  cds->Delete();
  cds->Append();
  diet->SetAsString("0009");
  cds->Post();
  cds->First();
  cds->Edit();
  date->SetAsDateTime(D3);
  cds->Post();
  // Four changes count as 3, because the last one falls on a row that is already in the log: the
  // count is of rows and not of posts.
  EXPECT_EQ(cds->ChangeCount(), 3);
  cds->Edit();
  cds->CancelUpdates();
  EXPECT_EQ(cds->State(), dsBrowse);
  EXPECT_EQ(cds->ChangeCount(), 0);
  EXPECT_EQ(diets(), loaded);
  // diets() compares dates and diets alone, so the null count of the first row, which had become
  // 8, is checked here.
  cds->First();
  EXPECT_TRUE(count->IsNull());
}

// DisableControls() nests: two calls need two EnableControls(), and after the first the links must
// still be silent. The last one sends a single DataSetChanged for everything that happened, and
// the state changes in between are never reported.
TEST_F(DataSetTest, FrozenControlsHearNothingUntilThawed) {
  load();
  int stateChanges = 0;
  dts->OnStateChange = [&](TObject*) { ++stateChanges; };
  log.clear();
  cds->DisableControls();
  cds->DisableControls();
  cds->First();
  while (!cds->Eof()) {
    // The null, the -2 and the 0 meet the condition and the 5 does not, hence the 3 changes
    // checked below. A null count reads as a number here, so the loop turns it into a real 0.
    // Next() posts each edited row, and as the count is not a sort key the rows keep their places
    // during the loop.
    if (count->AsFloat() <= 0) {
      cds->Edit();
      count->SetAsFloat(0);
    }
    cds->Next();
  }
  cds->First();
  cds->EnableControls();
  EXPECT_TRUE(cds->ControlsDisabled());
  EXPECT_TRUE(log.empty());
  cds->EnableControls();
  EXPECT_FALSE(cds->ControlsDisabled());
  EXPECT_EQ(stateChanges, 0);
  EXPECT_EQ(log, Log{"link:DataSetChanged"});
  EXPECT_EQ(cds->ChangeCount(), 3);
  for (int i = 0; i < 4; ++i) {
    TDataSet::RecordScope scope(cds, i);
    EXPECT_FALSE(count->IsNull());
    EXPECT_GE(count->AsFloat(), 0);
  }
}

// Follows one row from scroll to post as a control would hear it. A disabled data source looks
// inactive to its link, which gets ActiveChanged once and then nothing of the next scroll.
TEST_F(DataSetTest, LinksFollowTheDataset) {
  load();
  log.clear();
  cds->Next();
  cds->Edit();
  count->SetAsFloat(3);
  count->FocusControl();
  cds->Post();
  EXPECT_EQ(log, (Log{"link:Scrolled", "link:EditingChanged", "link:RecordChanged", "link:Focus QTCOMEFATPAH",
                      "link:EditingChanged", "link:DataSetChanged"}));
  log.clear();
  dts->SetEnabled(false);
  cds->Next();
  EXPECT_EQ(log, Log{"link:ActiveChanged"});
}

// New rows for the same fields reach the controls as one notice where the open changes
// the state, so that they are refreshed once; the dataset's handlers still hear a close and
// an open, and see it closed in between. Anything else is a close and an open to them too.
TEST_F(DataSetTest, AReloadIsOneNoticeToTheControls) {
  struct Case {
    const char* name;
    std::function<void(DataSetTest&)> before;
    Log heard;  // by the link and the data source, and the open's handler with the rows it sees
  } cases[] = {
      {"open, browsing", [](DataSetTest&) {}, {"link:Reopened", "StateChange", "AfterOpen 4"}},
      {"open, editing", [](DataSetTest& t) { t.cds->Edit(); },
       {"link:ActiveChanged", "StateChange", "link:ActiveChanged", "StateChange", "AfterOpen 4"}},
      {"closed", [](DataSetTest& t) { t.cds->Close(); }, {"link:ActiveChanged", "StateChange", "AfterOpen 4"}},
      {"a close handler closes it first",
       [](DataSetTest& t) {
         // Close() fires BeforeClose again from inside this handler. The flag is cleared before
         // the nested call, which ends the recursion after one round.
         t.cds->BeforeClose = [once = true](TDataSet* ds) mutable {
           if (std::exchange(once, false)) ds->Close();
         };
       },
       {"link:ActiveChanged", "StateChange", "link:ActiveChanged", "StateChange", "AfterOpen 4"}},
      {"the close's handler opens it on no rows",
       [](DataSetTest& t) { t.cds->AfterClose = [](TDataSet* ds) { ds->Open(); }; },
       {"link:Reopened", "StateChange", "AfterOpen 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from one row, so that the number logged by AfterOpen shows whether the handler sees
    // the four new rows or the old one.
    cds->SetData(Variant(effPacket({row("0001", D1, 1.0)})));
    c.before(*this);
    log.clear();
    dts->OnStateChange = [this](TObject*) { log.push_back("StateChange"); };
    // The controls were told before the open's handler runs.
    cds->AfterOpen = [this](TDataSet* ds) { log.push_back("AfterOpen " + std::to_string(ds->RecordCount())); };
    bool closedBetween = false;
    // Hooked only where the case has not put in an AfterClose of its own, which would be lost.
    // That the dataset is seen closed is therefore checked in the plain case alone.
    if (!cds->AfterClose) cds->AfterClose = [&](TDataSet* ds) { closedBetween = !ds->Active(); };
    load();
    EXPECT_EQ(log, c.heard);
    EXPECT_EQ(cds->State(), dsBrowse);
    EXPECT_EQ(dts->State(), dsBrowse);
    if (std::string(c.name) == "open, browsing") {
      EXPECT_TRUE(closedBetween);
    }
    // The handlers go before Close(), and before closedBetween, which one of them holds by
    // reference, goes out of scope.
    cds->BeforeClose = cds->AfterClose = cds->AfterOpen = nullptr;
    dts->OnStateChange = nullptr;
    cds->Close();
  }

  // A refused open after the close leaves the controls told of the close.
  cds->SetData(Variant(effPacket({row("0001", D1, 1.0)})));
  log.clear();
  cds->BeforeOpen = [](TDataSet*) { throw EDatabaseError("recusado"); };
  EXPECT_THROW(load(), EDatabaseError);
  EXPECT_FALSE(cds->Active());
  EXPECT_EQ(log, Log{"link:ActiveChanged"});
  cds->BeforeOpen = nullptr;
}

// A scope lets fields read another row while an edit is in progress, firing no events and leaving
// the cursor and the pending value alone. Scopes nest, the inner one winning until it ends.
TEST_F(DataSetTest, RecordScopeShowsARowWithoutScrolling) {
  load();
  recordEvents();
  log.clear();
  cds->Edit();
  count->SetAsFloat(42);
  {
    TDataSet::RecordScope scope(cds, 3);
    EXPECT_EQ(diet->AsString(), "0002");
    // The dataset is in dsEdit, yet a field shown through a scope can't be written: the value
    // would belong to row 4 while the row being edited is the first.
    EXPECT_THROW(count->SetAsFloat(1), EDatabaseError);
    TDataSet::RecordScope inner(cds, 0);
    EXPECT_EQ(count->AsFloat(), 42);  // the row being edited shows its pending value
  }
  EXPECT_EQ(cds->RecNo(), 1);
  EXPECT_EQ(datasetEvents(), (Log{"BeforeEdit", "StateChange", "AfterEdit"}));
}

// SetData() must check the whole packet before it touches the open rows. Each refusal names the
// field, the row or the packet at fault, and cursor, rows and state stay.
TEST_F(DataSetTest, BadPacketsAreRefusedWithoutChange) {
  load();
  cds->Next();
  DataPacket missing = effPacket({row("0001", D1, 1.0)});
  missing.fields[1].name = "DSOUTRO";
  DataPacket wrongType = effPacket({row("0001", D1, 1.0)});
  wrongType.fields[2].type = FieldType::String;
  wrongType.rows[0][2] = "2026-12-17";
  // The fault sits in the second row, behind a good one, so checking rows while storing them would
  // leave half a packet behind.
  DataPacket wrongValue = effPacket({row("0001", D1, 1.0), row("0002", D1, "muitos")});
  DataPacket shortRow = effPacket({{"0001"}});
  const struct {
    Variant value;
    QString fault;
  } cases[] = {{Variant(missing), "DSDIETPAD"},
               {Variant(wrongType), "DTEFETFATPAH"},
               {Variant(wrongValue), "QTCOMEFATPAH"},
               {Variant(shortRow), "linha 0"},
               {Variant("texto"), "pacote"}};
  for (const auto& c : cases) {
    try {
      cds->SetData(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const EDatabaseError& e) {
      EXPECT_TRUE(e.Message().contains(c.fault)) << e.Message().toStdString();
    }
    EXPECT_EQ(cds->RecNo(), 2);
    EXPECT_EQ(cds->RecordCount(), 4);
    EXPECT_EQ(cds->State(), dsBrowse);
  }

  // Names match whatever their case; extra fields and another order are fine.
  DataPacket other;
  // Fields are matched by name without regard to case. The integer 7 is turned into the float
  // field's 7.0, EXTRA is dropped, and GetData() returns the row in the dataset's own order.
  other.fields = {{"qtcomefatpah", FieldType::Integer, 0},
                  {"EXTRA", FieldType::Boolean, 0},
                  {"dtefetfatpah", FieldType::DateTime, 0},
                  {"dsdietpad", FieldType::String, 50},
                  {"cddietpad", FieldType::String, 4}};
  other.rows = {{qint64(7), true, Variant::FromDateTime(D2), "Dieta", "0005"}};
  cds->SetData(Variant(other));
  EXPECT_EQ(cds->RecordCount(), 1);
  EXPECT_EQ(count->Value(), Variant(7.0));
  EXPECT_EQ(diet->AsString(), "0005");
  EXPECT_EQ(cds->GetData().AsPacket().rows[0], (QList<Variant>{"0005", "Dieta", Variant::FromDateTime(D2), 7.0}));
}

// DisplayText() is formatted for showing, Text() is what an editor starts from, and SetText()
// reads what a user typed. All three follow the regional settings in force at the call, so a
// change of settings needs no reload.
TEST_F(DataSetTest, FieldTexts) {
  load();
  cds->Last();
  cds->Edit();
  count->SetAsFloat(1234.5);
  EXPECT_EQ(count->DisplayText(), "1,234.500");
  EXPECT_EQ(count->Text(), "1234.5");
  EXPECT_EQ(date->DisplayText(), "12/18/2026");
  SetRegionalSettings(QLocale(QLocale::Portuguese, QLocale::Brazil));
  EXPECT_EQ(count->DisplayText(), "1.234,500");
  EXPECT_EQ(date->DisplayText(), "18/12/2026");
  // In Brazilian settings the point groups thousands and the comma is the decimal sign, so this is
  // 2345.25; the date below is 1 February, day first.
  count->SetText("2.345,25");
  EXPECT_EQ(count->AsFloat(), 2345.25);
  date->SetText("01/02/2027");
  EXPECT_EQ(date->AsDateTime(), EncodeDate(2027, 2, 1));
  // What an empty date mask leaves behind: separators with blanks between them mean no date, not a
  // bad one.
  date->SetText("  /  /    ");
  EXPECT_TRUE(date->IsNull());
  count->SetText("");
  EXPECT_TRUE(count->IsNull());

  const struct {
    // One bad text for each kind of field: no number, a day that February lacks, and five
    // characters for a size of 4. The message has to carry the field's display name.
    TField* field;
    QString text;
  } bad[] = {{count, "12,3,4x"}, {date, "31/02/2027"}, {diet, "00001"}};
  for (const auto& c : bad) {
    try {
      c.field->SetText(c.text);
      ADD_FAILURE() << "accepted " << c.text.toStdString();
    } catch (const Exception& e) {
      EXPECT_TRUE(e.Message().contains(c.field->DisplayName())) << e.Message().toStdString();
    }
  }
  EXPECT_EQ(diet->AsString(), "0002");  // nothing cut

  desc->OnGetText = [](TField* f, QString& text, bool display) {
    text = display ? "[" + f->Value().AsString() + "]" : "edit";
  };
  EXPECT_EQ(desc->DisplayText(), "[Dieta 0002]");
  EXPECT_EQ(desc->Text(), "edit");
  cds->Close();
  EXPECT_TRUE(count->IsNull());
  EXPECT_EQ(count->DisplayText(), "");
}

// Fields can be written only while the dataset edits or inserts. FieldByName() throws for an
// unknown name where FindField() returns null; both belong to the lookup, which ignores case.
TEST_F(DataSetTest, EditingNeedsEditState) {
  load();
  EXPECT_THROW(count->SetAsFloat(1), EDatabaseError);
  EXPECT_THROW(cds->FieldByName("NADA"), EDatabaseError);
  EXPECT_EQ(cds->FieldByName("qtcomefatpah"), count);
  EXPECT_EQ(cds->FindField("NADA"), nullptr);
  cds->Close();
  EXPECT_THROW(cds->Edit(), EDatabaseError);
  cds->Open();  // a client dataset opened without data is empty
  EXPECT_TRUE(cds->IsEmpty());
  EXPECT_TRUE(cds->Eof() && cds->Bof());
  cds->Edit();  // an edit of an empty dataset inserts
  EXPECT_EQ(cds->State(), dsInsert);
}

// OldValue() holds the stored value during an edit, null in a new row or a closed dataset, and
// after the post the value just stored.
TEST_F(DataSetTest, OldValueIsTheRowAsReadUntilItIsPosted) {
  load();
  cds->First();  // D1 0001, no count
  cds->Edit();
  date->SetAsDateTime(D3);
  EXPECT_EQ(date->AsDateTime(), D3);
  EXPECT_EQ(date->OldValue().AsDateTime(), D1);
  EXPECT_TRUE(count->OldValue().IsNull());
  cds->Post();
  EXPECT_EQ(date->OldValue().AsDateTime(), D3);  // what the row holds now
  cds->Insert();
  date->SetAsDateTime(D2);
  EXPECT_TRUE(date->OldValue().IsNull());
  cds->Cancel();
  cds->Close();
  EXPECT_TRUE(date->OldValue().IsNull());
}

// Builds components by class name and sets their properties and events by name, as a stored form
// definition would. Unknown properties, unknown events and handlers of the wrong type must throw
// EDefinitionError.
TEST_F(DataSetTest, DefinitionProperties) {
  TComponent owner;
  auto* ds = dynamic_cast<TClientDataSet*>(TComponentRegistry::Create("TClientDataSet", &owner));
  ASSERT_NE(ds, nullptr);
  ds->SetName("cdsMaiorApu");
  auto* f = dynamic_cast<TField*>(TComponentRegistry::Create("TDateTimeField", &owner));
  ASSERT_NE(f, nullptr);
  f->SetPropertyByName("FieldName", "DTFIMAPURAC");
  f->SetPropertyByName("DisplayWidth", 12);
  f->SetPropertyByName("EditMask", "!99/99/0000;1;_");
  f->SetParentComponent(ds);
  auto* s = dynamic_cast<TField*>(TComponentRegistry::Create("TStringField", &owner));
  s->SetPropertyByName("FieldName", "CDFILIAL");
  s->SetPropertyByName("Size", 4);
  s->SetPropertyByName("Visible", false);
  s->SetPropertyByName("Index", 0);
  s->SetName("cdsMaiorApuCDFILIAL");
  ds->SetPropertyByName("Name", "cdsMaiorApu");
  // The dataset is given by its name, so it has to be named before. Index is set again afterwards
  // because a position among the dataset's fields has a meaning only once the field belongs to it;
  // f then moves to 1.
  s->SetPropertyByName("DataSet", "cdsMaiorApu");
  s->SetPropertyByName("Index", 0);
  EXPECT_EQ(ds->Fields(0), s);
  EXPECT_EQ(f->Index(), 1);
  EXPECT_EQ(f->DisplayLabel(), "DTFIMAPURAC");
  EXPECT_EQ(s->DisplayWidth(), 4);
  EXPECT_THROW(s->SetPropertyByName("Tamanho", 4), EDefinitionError);
  ds->BindEvent("AfterPost", std::any(TDataSetNotifyEvent([](TDataSet*) {})));
  EXPECT_THROW(ds->BindEvent("AfterPost", std::any(TNotifyEvent([](TObject*) {}))), EDefinitionError);
  EXPECT_THROW(ds->BindEvent("OnPost", std::any(TDataSetNotifyEvent([](TDataSet*) {}))), EDefinitionError);
  f->BindEvent("OnGetText", std::any(TFieldGetTextEvent([](TField*, QString& t, bool) { t = "x"; })));
  EXPECT_EQ(f->DisplayText(), "x");
  delete s;  // a field that goes leaves its dataset
  EXPECT_EQ(ds->FieldCount(), 1);
}

// A dataset without fields of its own makes them from the packet, with types and sizes, and drops
// them on Close(). In the fixture the fields are fixed beforehand and packets have to fit them.
TEST_F(DataSetTest, DynamicFieldsFromThePacket) {
  TClientDataSet aux;
  DataPacket p = effPacket({row("0001", D1, 1.5)});
  aux.SetData(Variant(p));
  ASSERT_EQ(aux.FieldCount(), 4);
  EXPECT_EQ(aux.FieldByName("QTCOMEFATPAH")->AsFloat(), 1.5);
  EXPECT_EQ(aux.FieldByName("CDDIETPAD")->Size(), 4);
  EXPECT_EQ(aux.GetData().AsPacket(), p);

  // A sort naming a field the packet lacks refuses the packet and keeps the rows.
  aux.SetIndexFieldNames("CDDIETPAD");
  DataPacket other;
  other.fields = {{"DSDIETPAD", FieldType::String, 50}};
  other.rows = {{"Dieta"}};
  // The new packet would replace the fields as well, so the refusal has to come before the old
  // ones are given up: four fields and the 1.5 must still be there.
  EXPECT_THROW(aux.SetData(Variant(other)), EDatabaseError);
  EXPECT_TRUE(aux.Active());
  EXPECT_EQ(aux.FieldCount(), 4);
  EXPECT_EQ(aux.FieldByName("QTCOMEFATPAH")->AsFloat(), 1.5);
  aux.SetIndexFieldNames("");
  aux.Close();
  EXPECT_EQ(aux.FieldCount(), 0);
}
}  // namespace
