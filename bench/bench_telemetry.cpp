// Queuing a KeyValuePair event (validation, the message, its serialization and the locked append)
// beside the same work done by hand: the protobuf message serialized and its bytes appended to a
// vector under a std::mutex, on 1, 4 and 8 threads. Both queues are drained alike.
#include <benchmark/benchmark.h>

#include <mvkfl/telemetry/telemetry.h>

#include "../foundation_library/src/telemetry/schema.h"
#include "../foundation_library/src/telemetry/state.h"
#include "ratio_reporter.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

const mvkfl::telemetry::KeyValuePair kEvent{1735689600LL * 10000000, "module.status", "running normally"};

void Ours(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(mvkfl::telemetry::QueueEvent(kEvent));
    // The queue is drained as SendReports would, now and then, so memory stays flat.
    if (state.thread_index() == 0 && state.iterations() % 4096 == 0) {
      auto& t = mvkfl::telemetry::detail::TheTelemetry();
      std::lock_guard lock(t.queueLock);
      t.queue.clear();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

struct RawQueue {
  std::mutex lock;
  std::vector<std::pair<int, std::string>> events;
};
RawQueue raw_queue;

void Raw(benchmark::State& state) {
  for (auto _ : state) {
    mvk::event::telemetry::KeyValuePair message;
    message.mutable_timestamp()->set_value(kEvent.time / 10000000);
    message.mutable_key()->set_value(kEvent.key);
    message.mutable_value()->set_value(kEvent.value);
    std::string bytes = message.SerializeAsString();
    {
      std::lock_guard guard(raw_queue.lock);
      raw_queue.events.emplace_back(1, std::move(bytes));
    }
    if (state.thread_index() == 0 && state.iterations() % 4096 == 0) {
      std::lock_guard guard(raw_queue.lock);
      raw_queue.events.clear();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Ours)->Name("Ours/QueueKeyValuePair")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(Raw)->Name("Raw/QueueKeyValuePair")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

int main(int argc, char** argv) { return mvkbench::RunWithRatios(argc, argv); }
