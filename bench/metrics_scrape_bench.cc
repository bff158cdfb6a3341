// Cost of one scrape of the Prometheus endpoint's request metrics with 10,000 series: the totals are
// copied under the lock, the top shapes chosen, and the text format (or OpenMetrics) written. The
// endpoint's HTTP layer adds a write of the text; the target is a scrape under 50 ms.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "es/es_query_event.h"
#include "export/exposition_format.h"
#include "export/request_metrics.h"

namespace qv::exporter {
namespace {

constexpr std::size_t kSeries = 10000;
constexpr std::size_t kShapes = 100;

std::shared_ptr<es::EsQueryEvent> event(const std::string& index, std::uint64_t id) {
  auto ev = std::make_shared<es::EsQueryEvent>();
  ev->Buffer() = "POST /{index}/_search {\"query\":{\"term\":{\"svc\":?}}}";
  ev->MarkDigest(false);
  ev->Buffer() += index;
  ev->MarkDatabase();
  ev->MarkUser();
  ev->MarkApplicationName();
  ev->MarkOrigin();
  ev->MarkServer();
  ev->SetVerb("search");
  ev->SetQueryID(id);
  ev->SetDuration(std::chrono::microseconds(700 + id));
  return ev;
}

// A distinct index name without digits (digits would fold into one index family).
std::string indexName(std::size_t i) {
  std::string name = "index_";
  do {
    name += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i > 0);
  return name;
}

// Request series for every index but what the shapes take (three series each).
std::unique_ptr<RequestMetrics> filled() {
  auto m = std::make_unique<RequestMetrics>(RequestMetricsOptions{kSeries, kShapes});
  for (std::size_t i = 0; m->Series() < kSeries; ++i) {
    m->Observe(*event(indexName(i), 1 + i % (kShapes + 10)));
  }
  return m;
}

void BM_Scrape(benchmark::State& state) {
  const std::unique_ptr<RequestMetrics> m = filled();
  const auto format = state.range(0) == 0 ? ExpositionFormat::kText : ExpositionFormat::kOpenMetrics;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = Serialize(m->Collect(), format);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetLabel(format == ExpositionFormat::kText ? "text 0.0.4" : "OpenMetrics");
  state.counters["series"] = static_cast<double>(m->Series());
  state.counters["scrape_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::exporter
