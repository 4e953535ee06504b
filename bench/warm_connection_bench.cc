// What a turn saves when its connection was opened ahead (platform::ConnectionWarmer) against a loopback
// stand-in that charges every new connection a handshake delay, as DNS, TCP and TLS to a real service do.
// The timed request is a turn's model request: POST, answer after the model's first-token time, read to
// the end. Two moments of a conversation, each with warming off (0) and on (1):
//   - FirstTurn: the first request on a fresh client. Warmed, the warm-up ran at start-up (not timed).
//   - AfterThrownAway: the request that follows a preemptive request thrown away mid-answer, which closed
//     its connection. Warmed, the warmer opened a fresh one while the user went on speaking (not timed).
// Args: handshake delay (ms), first-token time (ms), warming. Read warm against cold of the same run as a
// ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pkg/platform/http_client.h"
#include "tests/support/http_server.h"

namespace {

using WarmBenchClock = std::chrono::steady_clock;
constexpr auto kWarmBenchPatience = std::chrono::seconds(30);

std::unique_ptr<testsupport::HttpTestServer> ModelStandin(benchmark::State& state) {
  testsupport::HttpTestServerOptions options;
  options.handshakeDelay = std::chrono::milliseconds(state.range(0));
  const auto firstToken = std::chrono::milliseconds(state.range(1));
  return std::make_unique<testsupport::HttpTestServer>(
      [firstToken](const testsupport::RecordedRequest& r) {
        if (r.method == "GET") return testsupport::ScriptedResponse::Json(200, R"({"object":"list","data":[]})");
        testsupport::ScriptedResponse answer = testsupport::ScriptedResponse::Sse("data: {\"a\":\"hola\"}\n\n");
        if (r.path == "/v1/thrown-away") {
          answer.stallAfter = 4;  // starts, then waits: the agent throws it away
        } else {
          std::this_thread::sleep_for(firstToken);
        }
        return answer;
      },
      options);
}

bool TurnRequest(platform::HttpClient& client, const std::string& base, const char* path) {
  auto resp = client.Do(platform::Background(), {"POST", base + path, {}, "{}"});
  if (!resp.ok()) return false;
  return (*resp)->ReadAll().ok();
}

// Starts a request, reads the first piece of its answer and throws the rest away.
bool ThrownAwayRequest(platform::HttpClient& client, const std::string& base) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  auto resp = client.Do(ctx, {"POST", base + "/v1/thrown-away", {}, "{}"});
  if (!resp.ok()) return false;
  const bool started = (*resp)->Read().ok();
  cancel();
  return started;
}

void BM_WarmConnection_FirstTurn(benchmark::State& state) {
  auto server = ModelStandin(state);
  const bool warm = state.range(2) != 0;
  for (auto _ : state) {
    auto client = platform::NewHttpClient({});  // a fresh pool: nothing kept from the last iteration
    std::unique_ptr<platform::ConnectionWarmer> warmer;
    if (warm) {
      warmer = std::make_unique<platform::ConnectionWarmer>(client);
      if (warmer->Add({"GET", server->BaseURL() + "/v1/models", {}, ""}) || !warmer->WaitIdle(kWarmBenchPatience)) {
        return state.SkipWithError("warm-up failed");
      }
    }
    const auto start = WarmBenchClock::now();
    if (!TurnRequest(*client, server->BaseURL(), "/v1/chat")) return state.SkipWithError("request failed");
    state.SetIterationTime(std::chrono::duration<double>(WarmBenchClock::now() - start).count());
  }
}

void BM_WarmConnection_AfterThrownAway(benchmark::State& state) {
  auto server = ModelStandin(state);
  const bool warm = state.range(2) != 0;
  auto client = platform::NewHttpClient({});
  std::unique_ptr<platform::ConnectionWarmer> warmer;
  if (warm) {
    warmer = std::make_unique<platform::ConnectionWarmer>(client);
    if (warmer->Add({"GET", server->BaseURL() + "/v1/models", {}, ""})) return state.SkipWithError("bad URL");
  }
  // An earlier turn: the connection is open and kept.
  if (!TurnRequest(*client, server->BaseURL(), "/v1/chat")) return state.SkipWithError("request failed");
  for (auto _ : state) {
    if (!ThrownAwayRequest(*client, server->BaseURL())) return state.SkipWithError("thrown-away request failed");
    // The user goes on speaking; meanwhile a warmer opens the next connection.
    if (warmer && !warmer->WaitIdle(kWarmBenchPatience)) return state.SkipWithError("re-warm did not finish");
    const auto start = WarmBenchClock::now();
    if (!TurnRequest(*client, server->BaseURL(), "/v1/chat")) return state.SkipWithError("request failed");
    state.SetIterationTime(std::chrono::duration<double>(WarmBenchClock::now() - start).count());
  }
}

// 150 ms for DNS, TCP and TLS to a distant host; 350 ms to the model's first token (the stand-ins'
// realistic timing).
void WarmConnectionCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"handshake_ms", "first_token_ms", "warm"})
      ->Args({150, 350, 0})
      ->Args({150, 350, 1})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(8);
}
BENCHMARK(BM_WarmConnection_FirstTurn)->Apply(WarmConnectionCases);
BENCHMARK(BM_WarmConnection_AfterThrownAway)->Apply(WarmConnectionCases);

}  // namespace
