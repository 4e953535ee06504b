// The sentence cutter's cost: a model's answer pushed in tokens of four characters, as streams deliver it.
// "tokens_per_s" is how many tokens a second one core can cut, against the some 60 a second a fast model
// writes; "pieces_per_s" the pieces it hands out meanwhile.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/orchestrator/sentence_cutter.h"

namespace {

std::vector<std::string> tokens() {
  const std::string sentence =
      "La capital de Francia es París, con 2,1 millones de habitantes; el Sr. García dice que abre a las "
      "10.30, etc. ¿Quieres saber algo más? ¡Pregunta sin miedo! ";
  std::string answer;
  for (int i = 0; i < 20; ++i) answer += sentence;
  std::vector<std::string> out;
  for (size_t i = 0; i < answer.size(); i += 4) out.push_back(answer.substr(i, 4));
  return out;
}

void BM_SentenceCutter(benchmark::State& state) {
  static const std::vector<std::string> toks = tokens();
  size_t pieces = 0;
  for (auto _ : state) {
    orchestrator::SentenceCutter cutter;
    for (const std::string& t : toks) pieces += cutter.Push(t).size();
    pieces += cutter.Finish().empty() ? 0 : 1;
  }
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(toks.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pieces_per_s"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SentenceCutter);

}  // namespace
