// Queuing a KeyValuePair event (validation, the message, its serialization and the locked append)
// beside serializing the same protobuf message alone, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <mvkfl/telemetry/telemetry.h>

#include "../foundation_library/src/telemetry/schema.h"
#include "../foundation_library/src/telemetry/state.h"
#include "ratio_reporter.h"

namespace {

const mvkfl::telemetry::KeyValuePair kEvent{1735689600LL * 10000000, "module.status", "running normally"};

void Ours(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(mvkfl::telemetry::QueueEvent(kEvent));
    // The queue is drained as SendReports would, now and then, so memory stays flat.
    if (state.thread_index() == 0 && state.iterations() % 4096 == 0) {
      auto& t = mvkfl::telemetry::detail::TheTelemetry();
      std::unique_lock lock(t.queueLock);
      t.queue.clear();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Raw(benchmark::State& state) {
  for (auto _ : state) {
    mvk::event::telemetry::KeyValuePair message;
    message.mutable_timestamp()->set_value(kEvent.time / 10000000);
    message.mutable_key()->set_value(kEvent.key);
    message.mutable_value()->set_value(kEvent.value);
    std::string bytes = message.SerializeAsString();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Ours)->Name("Ours/QueueKeyValuePair")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Raw)->Name("Raw/QueueKeyValuePair")->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv) { return mvkbench::RunWithRatios(argc, argv); }
