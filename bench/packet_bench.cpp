// Decoding a packet of effective counts into an open, sorted client dataset, against a
// bare parse of the same JSON text; the delta of one changed row; the memory the rows hold.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "bench/memtrack.h"

#include "classlib/data/clientdataset.h"
#include "classlib/data/jsontext.h"

namespace {
constexpr int kDiets = 40;
constexpr int kDates = 250;  // 40 x 250 = 10,000 rows

// The shape of cdsEfetData, rows in diet order (the dataset sorts them by date, diet).
QByteArray packetText() {
  DataPacket p;
  // The values of each row below are matched to these fields by position, so both lists must keep
  // the same order.
  p.fields = {{"CDFILIAL", FieldType::String, 4},     {"CDCLIENTE", FieldType::String, 21},
              {"CDDIETPAD", FieldType::String, 4},    {"DSDIETPAD", FieldType::String, 50},
              {"CDSERVFILI", FieldType::String, 5},   {"DTEFETFATPAH", FieldType::DateTime, 0},
              {"CDFILIFATU", FieldType::String, 4},   {"NRAPURACFAT", FieldType::String, 10},
              {"DIASEMANA", FieldType::String, 8},    {"QTCOMEFATPAH", FieldType::Float, 0}};
  const TDateTime first = EncodeDate(2026, 1, 1);
  // The values depend only on d and t, so each run measures the same bytes. For d = 1, t = 30:
  // diet "0002", date 31 January 2026, NRAPURACFAT "0000001001" and a count of 37 % 13 * 1.25 =
  // 13.75.
  for (int d = 0; d < kDiets; ++d)
    for (int t = 0; t < kDates; ++t)
      p.rows.append({"0001", "J12345678000195", QString::asprintf("%04d", d + 1),
                     QString::asprintf("DIETA %02d LIQUIDA PASTOSA HIPOSSODICA", d + 1), "00001",
                     Variant::FromDateTime(first + t), "0001", QString::asprintf("%010d", 1000 + t / 30),
                     QStringLiteral("Sexta"), (d * 7 + t) % 13 * 1.25});
  // Wrapped in a one-element array, which decode() takes apart again with at(0).
  return QJsonDocument(QJsonArray{VariantToJson(Variant(p))}).toJson(QJsonDocument::Compact);
}

// Built on the first call and shared by every measurement after it, so that parse and decode read
// the same bytes and the ratios divide by one size.
const QByteArray& text() {
  static const QByteArray t = packetText();
  return t;
}

struct EffDataSet {
  TComponent form;
  // form must stay declared above cds, whose initializer already uses it.
  TClientDataSet* cds = new TClientDataSet(&form);
  TFloatField* count = nullptr;
  EffDataSet() {
    const std::pair<const char*, FieldType> fields[] = {
        {"CDFILIAL", FieldType::String},   {"CDCLIENTE", FieldType::String},  {"CDDIETPAD", FieldType::String},
        {"DSDIETPAD", FieldType::String},  {"CDSERVFILI", FieldType::String}, {"DTEFETFATPAH", FieldType::DateTime},
        {"CDFILIFATU", FieldType::String}, {"NRAPURACFAT", FieldType::String}, {"DIASEMANA", FieldType::String},
        {"QTCOMEFATPAH", FieldType::Float}};
    for (const auto& [name, type] : fields) {
      TField* f = type == FieldType::String     ? static_cast<TField*>(new TStringField(&form))
                  : type == FieldType::DateTime ? static_cast<TField*>(new TDateTimeField(&form))
                                                : static_cast<TField*>(new TFloatField(&form));
      f->FieldName = name;
      // Wide enough for the longest string field of the packet, DSDIETPAD with 50.
      if (type == FieldType::String) f->SetSize(50);
      f->SetDataSet(cds);
    }
    count = static_cast<TFloatField*>(cds->FieldByName("QTCOMEFATPAH"));
    // Set before any data arrives, so that the sort is part of what decode() costs. The packet's
    // second row, diet 0001 on 2 January, has to move behind all 40 diets of 1 January.
    cds->SetIndexFieldNames("DTEFETFATPAH;CDDIETPAD");
  }
  // Straight from the bytes, as the client decodes an answer's payload.
  void decode(const QByteArray& json) {
    const std::optional<Variant> v = VariantFromJsonText(json);
    // Input that does not parse ends the program, so no timing can come from a decode that failed.
    if (!v) std::abort();
    cds->SetData(v->AsArray().at(0));
  }
};

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    // doc dies at the end of each iteration, so the time includes freeing the parsed document as
    // well as building it.
    QJsonDocument doc = QJsonDocument::fromJson(text());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * text().size());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_DecodeIntoSortedDataSet(benchmark::State& state) {
  // Made once outside the loop: creating the fields is not timed, and from the second iteration on
  // the rows replace those of the iteration before.
  EffDataSet ds;
  for (auto _ : state) ds.decode(text());
  if (ds.cds->RecordCount() != kDiets * kDates) state.SkipWithError("wrong row count");
  state.SetBytesProcessed(state.iterations() * text().size());
}
BENCHMARK(BM_DecodeIntoSortedDataSet)->Unit(benchmark::kMillisecond);

void BM_DeltaOfOneChangedRow(benchmark::State& state) {
  EffDataSet ds;
  ds.decode(text());
  ds.cds->MoveBy(5000);
  ds.cds->Edit();
  // Generated counts stop at 12 * 1.25 = 15, so 99.5 is a real change whichever row the cursor is
  // on.
  ds.count->SetAsFloat(99.5);
  ds.cds->Post();
  QByteArray wire;
  for (auto _ : state) {
    // Delta() is called inside the loop, so the time covers collecting the change as well as
    // encoding it.
    wire = QJsonDocument(QJsonArray{VariantToJson(ds.cds->Delta())}).toJson(QJsonDocument::Compact);
    benchmark::DoNotOptimize(wire);
  }
  state.counters["bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_DeltaOfOneChangedRow)->Unit(benchmark::kMicrosecond);

// Keeps the mean real time of every run, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The adjusted time comes in the benchmark's own unit; it is brought to nanoseconds because
    // the delta reports in microseconds and the others in milliseconds. 12 ms is kept as 1.2e7. A
    // run that ended in an error leaves no entry.
    for (const Run& r : runs)
      if (!r.error_occurred) ns[r.benchmark_name()] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : r.time_unit == benchmark::kMicrosecond ? 1e3 : 1);
    ConsoleReporter::ReportRuns(runs);
  }
};

double retainedRatio() {
  malloc_trim(0);
  // text() must have been built before this reading, or the packet itself would count as memory of
  // the dataset.
  const size_t before = mallinfo2().uordblks;
  auto ds = std::make_unique<EffDataSet>();
  ds->decode(text());
  malloc_trim(0);
  // Read while ds is still alive but after the Variant inside decode() is gone, so the difference
  // is about what the dataset keeps, not what decoding needed for a while.
  const size_t after = mallinfo2().uordblks;
  return static_cast<double>(after - before) / static_cast<double>(text().size());
}

// Takes a copy, so sorting leaves the caller's order alone. The index is q * size cut to a whole
// number: with 31 values the median is index 15, the middle one, and p99 is index 30, the largest.
// The min keeps q = 1 inside the vector, and an empty one gives 0.
double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Parse and decode measured in alternation, round by round, so that a busy machine slows
// both alike; medians and p99 of each, and the peak heap of each above what was held.
void interleaved(int rounds) {
  EffDataSet ds;
  std::vector<double> parse, decode;
  long long parsePeak = 0, decodePeak = 0;
  for (int round = 0; round < rounds; ++round) {
    // The peak is reset just before base is read, so that Peak() - base is what this step alone
    // needed on top of the memory already held.
    memtrack::ResetPeak();
    long long base = memtrack::Current();
    QElapsedTimer t;
    t.start();
    {
      // The inner block destroys doc before the timer is read, as in BM_Parse, and before decode's
      // base is taken below.
      const QJsonDocument doc = QJsonDocument::fromJson(text());
      benchmark::DoNotOptimize(doc);
    }
    parse.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    parsePeak = std::max(parsePeak, memtrack::Peak() - base);
    // Closing comes before the reset and the restart, so that its cost falls in neither the
    // decode's time nor its peak.
    ds.cds->Close();
    memtrack::ResetPeak();
    base = memtrack::Current();
    t.restart();
    ds.decode(text());
    decode.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    decodePeak = std::max(decodePeak, memtrack::Peak() - base);
  }
  const double size = static_cast<double>(text().size());
  std::printf("%d interleaved rounds: bare parse median %.2f ms, p99 %.2f ms; decode median %.2f ms, p99 %.2f ms\n", rounds,
              Percentile(parse, 0.5), Percentile(parse, 0.99), Percentile(decode, 0.5), Percentile(decode, 0.99));
  std::printf("10,000-row packet to sorted dataset / bare parse of the same bytes (medians): %.2f (goal <= 1.5)\n",
              Percentile(decode, 0.5) / Percentile(parse, 0.5));
  std::printf("peak heap while decoding / packet bytes: %.2f (goal <= 3); while parsing alone: %.2f\n",
              static_cast<double>(decodePeak) / size, static_cast<double>(parsePeak) / size);
}

}  // namespace

int main(int argc, char** argv) {
  // Builds the packet up front; otherwise the first benchmark to call text() would pay for it.
  text();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must match the functions registered above. One that was filtered out or failed
  // reads as 0 here, and the lines that need it are then not printed.
  const double parse = reporter.ns["BM_Parse"];
  const double decode = reporter.ns["BM_DecodeIntoSortedDataSet"];
  const double delta = reporter.ns["BM_DeltaOfOneChangedRow"];
  std::printf("\npacket: %d rows, %lld bytes of JSON\n", kDiets * kDates, static_cast<long long>(text().size()));
  if (parse > 0 && decode > 0)
    std::printf("decode / parse from the runs above: %.2f\n", decode / parse);
  interleaved(31);
  if (delta > 0) std::printf("delta of one changed row (build + encode): %.1f us\n", delta / 1e3);
  std::printf("memory held by the dataset afterwards / packet bytes: %.2f\n", retainedRatio());
  benchmark::Shutdown();
  return 0;
}
