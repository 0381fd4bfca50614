/*
 * Times the translations: building them, looking up a key, formatting a long date and filling
 * placeholders. Apart from the benchmark that times construction itself, each makes its
 * translations before the timed loop, so that setup stays out of the result.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "i18n/placeholders.h"
#include "i18n/translations.h"

namespace {

using orvanta::i18n::NewTranslations;

void BM_NewTranslations(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewTranslations());
}
BENCHMARK(BM_NewTranslations);

// Arg 0: found in the locale's table; 1: found in the language's table; 2: found nowhere.
void BM_GetTranslation(benchmark::State& state) {
  static const char* const kKeys[] = {"Month0", "sync.last_error", "no.such.key"};
  auto tr = NewTranslations();
  tr->SetLocale("de-AT");
  const std::string key = kKeys[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(tr->GetTranslation(key));
}
// Both ends are included, so 0, 1 and 2 each index one entry of kKeys; a wider range would read
// past the array.
BENCHMARK(BM_GetTranslation)->DenseRange(0, 2);

// Lookups from several threads at once while the locale stays put.
void BM_GetTranslationShared(benchmark::State& state) {
  // Static, so the first thread to arrive builds it while the others wait, and all then read the
  // same object.
  static auto tr = NewTranslations();
  for (auto _ : state) benchmark::DoNotOptimize(tr->GetTranslation("initial_sync.onboarding.media_count"));
}
BENCHMARK(BM_GetTranslationShared)->Threads(1)->Threads(4);

void BM_FormatLongDate(benchmark::State& state) {
  auto tr = NewTranslations();
  tr->SetLocale("de-AT");
  const orvanta::Time t = orvanta::Time::Date(2024, 1, 13, 15, 4, 5, 0, 3600);
  for (auto _ : state) benchmark::DoNotOptimize(tr->FormatLongDate(t));
}
BENCHMARK(BM_FormatLongDate);

void BM_FillPlaceholders(benchmark::State& state) {
  auto tr = NewTranslations();
  // Looked up once, outside the loop, so that only the filling is timed.
  const std::string text = tr->GetTranslation("initial_sync.onboarding.media_count");
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::i18n::FillPlaceholders(text, "12,345", "678", "9"));
}
BENCHMARK(BM_FillPlaceholders);

}  // namespace
