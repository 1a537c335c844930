// The local IPC channel beside raw libzmq:
// - publish/subscribe through our Proxy with our Publisher and Subscriber, and through a
//   zmq_proxy of its own with raw PUB, XSUB, XPUB and SUB sockets: messages per second (batches
//   below the high-water mark, each drained before the next) and one-way latency p50/p99;
//   frames of 64 B, 1 KiB and 16 KiB (16 KiB is the whole frame: the channel's message limit);
// - REQ/REP round trips of our Connection beside raw sockets.
// Over ipc and over tcp (chosen by the stored OS version). Ratios ours/raw at the end.
#include "scratch.h"

#include <benchmark/benchmark.h>
#include <mvkfl/network/ipc/connection.h>
#include <mvkfl/network/ipc/message.h>
#include <mvkfl/network/ipc/proxy.h>
#include <mvkfl/network/ipc/publisher.h>
#include <mvkfl/network/ipc/subscriber.h>
#include <win32/winreg.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ipc = mvkfl::network::ipc;
using namespace std::chrono_literals;

// Bursts stay well below the high-water mark: PUB/SUB drops rather than blocks.
constexpr int kBatch = 50;
constexpr char kTopic[] = "b";
constexpr size_t kFrameOverhead = sizeof(kTopic) - 1 + 5;
// One wait for a message; a receiver that the machine starves is waited for until kPatience
// passes without any message arriving.
constexpr auto kReceiveWait = 200ms;
constexpr auto kPatience = 10s;

struct Folders {
  fs::path root;
  std::optional<mvkbench::Leftovers> leftovers;
  Folders() {
    char name[] = "/tmp/mvk-bench-ipc-XXXXXX";
    root = ::mkdtemp(name);
    leftovers.emplace(root);  // however this run ends, the folder goes with it
    fs::create_directories(root / "pd" / "Morvik-OXT" / "Comm" / "Ext");
    fs::create_directories(root / "pf");
    fs::create_directories(root / "state");
    ::setenv("ProgramData", (root / "pd").c_str(), 1);
    ::setenv("ProgramFiles", (root / "pf").c_str(), 1);
    ::setenv("MVK_PLATFORM_ROOT", (root / "state").c_str(), 1);
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path Comm() const { return root / "pd" / "Morvik-OXT" / "Comm"; }
};

// Switches the transport our classes choose by the stored OS version.
bool UseTcp(bool tcp) {
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // The build number is what selects the transport: "19041" for tcp, "19045" for ipc. It has to be
  // stored before our objects are constructed.
  const std::string build = tcp ? "19041" : "19045";
  // The length counts the terminating null, as REG_SZ data should; for "19041" that is 6 bytes. A
  // result of 0 means the value was stored.
  return RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, "CurrentBuildNumber", REG_SZ, build.c_str(),
                         static_cast<DWORD>(build.size() + 1)) == 0;
}

// The steady clock is not adjusted while the program runs, so the difference of two readings in
// this process is a true duration.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A payload starts with its send time and its number in the channel's sequence; the number tells a
// message of this round from a late one of an earlier round.
struct Stamp {
  int64_t sentNs;
  uint64_t sequence;
};

void StampPayload(std::string& payload, uint64_t sequence) {
  const Stamp stamp{NowNs(), sequence};
  std::memcpy(payload.data(), &stamp, sizeof(stamp));
}

Stamp StampOf(const std::string& payload) {
  Stamp stamp{};
  if (payload.size() >= sizeof(stamp)) std::memcpy(&stamp, payload.data(), sizeof(stamp));
  return stamp;
}

// One publish/subscribe path: send a payload, receive a payload (false after kReceiveWait).
struct Channel {
  virtual ~Channel() = default;
  virtual void Send(const std::string& payload) = 0;
  virtual bool Receive(std::string& payload) = 0;
  uint64_t nextSequence = 1;
};

// A message sent behind a round: a publisher's messages arrive in order, so once it arrives, what
// is still missing of the round was dropped, not slow.
void SendMarker(Channel& channel) {
  std::string marker(64 - kFrameOverhead, 'm');
  StampPayload(marker, channel.nextSequence++);
  channel.Send(marker);
}

// Receives until the count messages numbered from first have come or a marker sent after them;
// the one-way latency of each in latenciesUs when given. Returns how many came, and in done when
// the round ended: at its last message, or at the marker when that came without a wait. So the
// search for what was dropped is not timed: when the marker was dropped too, another goes after
// a quiet kReceiveWait; only when nothing at all comes for kPatience does it give up.
int Collect(Channel& channel, uint64_t first, int count, std::chrono::steady_clock::time_point& done,
            std::vector<double>* latenciesUs = nullptr) {
  const uint64_t end = first + static_cast<uint64_t>(count);
  int arrived = 0;
  bool waited = false;
  std::string payload;
  auto heard = std::chrono::steady_clock::now();
  done = heard;
  while (arrived < count) {
    if (!channel.Receive(payload)) {
      if (std::chrono::steady_clock::now() - heard > kPatience) break;
      waited = true;
      SendMarker(channel);
      continue;
    }
    heard = std::chrono::steady_clock::now();
    const Stamp stamp = StampOf(payload);
    if (stamp.sequence < first) continue;  // late, from an earlier round
    if (stamp.sequence >= end) {           // a marker: the rest were dropped
      if (!waited) done = heard;
      break;
    }
    done = heard;
    ++arrived;
    if (latenciesUs) latenciesUs->push_back(static_cast<double>(NowNs() - stamp.sentNs) / 1000.0);
  }
  return arrived;
}

class OurChannel : public Channel {
 public:
  OurChannel() : running(std::async(std::launch::async, [this] { proxy.Start(); })) {
    std::this_thread::sleep_for(200ms);
    subscriber = std::make_unique<ipc::Subscriber>();
    subscriber->Subscribe(kTopic);
    publisher = std::make_unique<ipc::Publisher>();
  }
  ~OurChannel() override {
    publisher.reset();
    subscriber.reset();
    proxy.Stop();
    running.get();
  }
  void Send(const std::string& payload) override { publisher->Publish({kTopic, payload}, true); }
  bool Receive(std::string& payload) override {
    auto message = subscriber->Receive(kReceiveWait);
    if (!message) return false;
    payload = std::move(message->payload);
    return true;
  }

 private:
  ipc::Proxy proxy;
  std::future<void> running;
  std::unique_ptr<ipc::Subscriber> subscriber;
  std::unique_ptr<ipc::Publisher> publisher;
};

void* RawSocket(void* ctx, int type) {
  void* s = zmq_socket(ctx, type);
  const int linger = 0, timeout = static_cast<int>(kReceiveWait.count());
  const int64_t maxMsgSize = 16384;
  zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof(linger));
  zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
  zmq_setsockopt(s, ZMQ_MAXMSGSIZE, &maxMsgSize, sizeof(maxMsgSize));
  return s;
}

// Binds the socket and returns the endpoint a peer can connect to. The file is used for ipc only.
std::string BindAny(void* socket, bool tcp, const fs::path& file) {
  if (!tcp) {
    const std::string endpoint = "ipc://" + file.string();
    zmq_bind(socket, endpoint.c_str());
    return endpoint;
  }
  // The wildcard lets the system choose a free port, so the real endpoint must be read back from
  // the socket afterwards.
  zmq_bind(socket, "tcp://127.0.0.1:*");
  char last[256];
  size_t size = sizeof(last);
  zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, last, &size);
  return last;
}

class RawChannel : public Channel {
 public:
  explicit RawChannel(bool tcp, const fs::path& dir) : proxyCtx(zmq_ctx_new()), peerCtx(zmq_ctx_new()) {
    xsub = RawSocket(proxyCtx, ZMQ_XSUB);
    xpub = RawSocket(proxyCtx, ZMQ_XPUB);
    const std::string pubEndpoint = BindAny(xsub, tcp, dir / "raw-pb");
    const std::string subEndpoint = BindAny(xpub, tcp, dir / "raw-sb");
    forwarder = std::thread([this] { zmq_proxy(xsub, xpub, nullptr); });
    sub = RawSocket(peerCtx, ZMQ_SUB);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, kTopic, sizeof(kTopic) - 1);
    zmq_connect(sub, subEndpoint.c_str());
    pub = RawSocket(peerCtx, ZMQ_PUB);
    zmq_connect(pub, pubEndpoint.c_str());
  }
  ~RawChannel() override {
    zmq_close(pub);
    zmq_close(sub);
    zmq_ctx_term(peerCtx);
    zmq_ctx_shutdown(proxyCtx);
    forwarder.join();
    zmq_close(xsub);
    zmq_close(xpub);
    zmq_ctx_term(proxyCtx);
  }
  void Send(const std::string& payload) override {
    const std::string frame = std::string(kTopic) + ":<->:" + payload;
    zmq_send(pub, frame.data(), frame.size(), 0);
  }
  bool Receive(std::string& payload) override {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, sub, 0) < 0) {
      zmq_msg_close(&msg);
      return false;
    }
    payload.assign(static_cast<const char*>(zmq_msg_data(&msg)) + kFrameOverhead, zmq_msg_size(&msg) - kFrameOverhead);
    zmq_msg_close(&msg);
    return true;
  }

 private:
  void* proxyCtx;
  void* peerCtx;
  void* xsub;
  void* xpub;
  void* sub;
  void* pub;
  std::thread forwarder;
};

// A subscription reaches the publisher some time after it is made, and what is published before
// then is dropped: sends a probe every kReceiveWait until one comes through (for at most a
// minute), then takes what is still under way. False when the channel never came alive.
bool WaitUntilLive(Channel& channel) {
  std::string payload(64 - kFrameOverhead, 'x');
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool live = false;
  while (!live && std::chrono::steady_clock::now() < deadline) {
    StampPayload(payload, channel.nextSequence++);
    channel.Send(payload);
    live = channel.Receive(payload);
  }
  while (channel.Receive(payload)) {
  }
  return live;
}

// Messages dropped on the way: reported, never an error (a skipped repetition breaks the
// library's statistics); the rate counts the messages that came over the time they took.
void ReportLost(benchmark::State& state, int64_t lost) { state.counters["lost"] = static_cast<double>(lost); }

void Throughput(benchmark::State& state, Channel& channel, size_t frameSize) {
  std::string payload(frameSize - kFrameOverhead, 'x');
  int64_t delivered = 0, lost = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t first = channel.nextSequence;
    for (int i = 0; i < kBatch; ++i) {
      StampPayload(payload, channel.nextSequence++);
      channel.Send(payload);
    }
    SendMarker(channel);
    std::chrono::steady_clock::time_point done;
    const int arrived = Collect(channel, first, kBatch, done);
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
    delivered += arrived;
    lost += kBatch - arrived;
  }
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * static_cast<int64_t>(frameSize));
  ReportLost(state, lost);
}

void Latency(benchmark::State& state, Channel& channel, size_t frameSize) {
  std::string payload(frameSize - kFrameOverhead, 'x');
  std::vector<double> micros;
  int64_t lost = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t sequence = channel.nextSequence++;
    StampPayload(payload, sequence);
    channel.Send(payload);
    SendMarker(channel);
    std::chrono::steady_clock::time_point done;
    lost += 1 - Collect(channel, sequence, 1, done, &micros);
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
  ReportLost(state, lost);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// A reply that a busy machine delays is waited for, not taken for lost.
constexpr int kReplyWaitMs = 60000;

struct RoundTrip {
  virtual ~RoundTrip() = default;
  // One request and its reply; throws if no reply comes.
  virtual void Once() = 0;
};

class OurRoundTrip : public RoundTrip {
 public:
  OurRoundTrip() : server(ipc::Type::Rep, "cli.mvk", false), client(ipc::Type::Req, "cli.mvk", false) {
    server.Set(ipc::Option::RcvTimeo, 100);
    server.Start(true);
    echo = std::thread([this] {
      while (!done)
        if (auto request = server.Receive(true)) server.Send(*request, true);
    });
    client.Set(ipc::Option::RcvTimeo, kReplyWaitMs);
    client.Start(false);
  }
  ~OurRoundTrip() override {
    done = true;
    echo.join();
  }
  void Once() override {
    client.Send("status", true);
    if (!client.Receive(true)) throw std::runtime_error("no reply");
  }

 private:
  ipc::Connection server;
  ipc::Connection client;
  std::atomic<bool> done{false};
  std::thread echo;
};

class RawRoundTrip : public RoundTrip {
 public:
  RawRoundTrip(bool tcp, const fs::path& dir) : ctxServer(zmq_ctx_new()), ctxClient(zmq_ctx_new()) {
    server = RawSocket(ctxServer, ZMQ_REP);
    const int timeout = 100;
    zmq_setsockopt(server, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
    const std::string endpoint = BindAny(server, tcp, dir / "raw-cli");
    echo = std::thread([this] {
      char buffer[256];
      while (!done) {
        const int n = zmq_recv(server, buffer, sizeof(buffer), 0);
        if (n >= 0) zmq_send(server, buffer, static_cast<size_t>(std::min<int>(n, sizeof(buffer))), 0);
      }
    });
    client = RawSocket(ctxClient, ZMQ_REQ);
    zmq_setsockopt(client, ZMQ_RCVTIMEO, &kReplyWaitMs, sizeof(kReplyWaitMs));
    zmq_connect(client, endpoint.c_str());
  }
  ~RawRoundTrip() override {
    done = true;
    echo.join();
    zmq_close(client);
    zmq_close(server);
    zmq_ctx_term(ctxClient);
    zmq_ctx_term(ctxServer);
  }
  void Once() override {
    char buffer[16];
    zmq_send(client, "status", 6, 0);
    if (zmq_recv(client, buffer, sizeof(buffer), 0) < 0) throw std::runtime_error("no reply");
  }

 private:
  void* ctxServer;
  void* ctxClient;
  void* server;
  void* client;
  std::atomic<bool> done{false};
  std::thread echo;
};

// Collects real times and counters so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto& entry = results[run.benchmark_name()];
      entry["time"] = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) entry[name] = counter.value;
      if (const auto found = run.counters.find("lost"); found != run.counters.end() && run.run_type == Run::RT_Iteration)
        lost[run.benchmark_name()] += found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    // With repetitions only the medians compare; the spread rows are no ratios.
    const auto median = [](const std::string& name) {
      return name.size() >= 7 && name.compare(name.size() - 7, 7, "_median") == 0;
    };
    bool medians = false;
    for (const auto& entry : results) medians = medians || median(entry.first);
    std::printf("\nratios ours/raw%s (time and latency: above 1 is slower; items_per_second: below 1 is slower)\n",
                medians ? ", medians" : "");
    for (const auto& [name, values] : results) {
      if (name.rfind("ours/", 0) != 0) continue;
      if (medians && !median(name)) continue;
      const auto raw = results.find("raw/" + name.substr(5));
      if (raw == results.end()) continue;
      std::printf("%-40s", name.substr(5).c_str());
      for (const auto& [key, value] : values) {
        if (key == "lost") continue;
        if (auto other = raw->second.find(key); other != raw->second.end() && other->second != 0)
          std::printf("  %s %.2f", key.c_str(), value / other->second);
      }
      std::printf("\n");
    }
    std::printf("\nmessages dropped on the way, all repetitions:");
    bool any = false;
    for (const auto& [name, count] : lost) {
      if (count == 0) continue;
      std::printf("\n  %-40s %.0f", name.c_str(), count);
      any = true;
    }
    std::printf("%s\n", any ? "" : " none");
  }

 private:
  std::map<std::string, std::map<std::string, double>> results;
  std::map<std::string, double> lost;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions run interleaved, so that a drift of the machine weighs on both sides alike; a
  // later flag on the command line overrides this.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  Folders folders;
  struct Sizes {
    const char* name;
    size_t frame;
  } sizes[] = {{"64B", 64}, {"1KiB", 1024}, {"16KiB", 16384}};

  std::vector<std::unique_ptr<Channel>> channels;
  std::vector<std::unique_ptr<RoundTrip>> trips;
  RatioReporter reporter;
  for (bool tcp : {false, true}) {
    if (!UseTcp(tcp)) continue;
    const std::string transport = tcp ? "tcp" : "ipc";
    Channel* ours = channels.emplace_back(std::make_unique<OurChannel>()).get();
    Channel* raw = channels.emplace_back(std::make_unique<RawChannel>(tcp, folders.Comm())).get();
    std::vector<Channel*> live;
    for (Channel* channel : {ours, raw}) {
      if (WaitUntilLive(*channel))
        live.push_back(channel);
      else
        std::printf("%s pub/sub over %s: no message came through in a minute; its rows are left out\n",
                    channel == ours ? "ours" : "raw", transport.c_str());
    }
    for (const auto& size : sizes) {
      for (Channel* channel : live) {
        const std::string side = channel == ours ? "ours/" : "raw/";
        benchmark::RegisterBenchmark((side + "pubsub_rate/" + transport + "/" + size.name).c_str(),
                                     [channel, size](benchmark::State& s) { Throughput(s, *channel, size.frame); })
            ->UseManualTime();
        benchmark::RegisterBenchmark((side + "pubsub_latency/" + transport + "/" + size.name).c_str(),
                                     [channel, size](benchmark::State& s) { Latency(s, *channel, size.frame); })
            ->UseManualTime();
      }
    }
    RoundTrip* ourTrip = trips.emplace_back(std::make_unique<OurRoundTrip>()).get();
    RoundTrip* rawTrip = trips.emplace_back(std::make_unique<RawRoundTrip>(tcp, folders.Comm())).get();
    for (auto [side, trip] : {std::pair{"ours/", ourTrip}, std::pair{"raw/", rawTrip}})
      benchmark::RegisterBenchmark((std::string(side) + "reqrep_roundtrip/" + transport).c_str(),
                                   [trip](benchmark::State& s) {
                                     for (auto _ : s) trip->Once();
                                     s.SetItemsProcessed(s.iterations());
                                   })
          ->UseRealTime();
    // Benchmarks of one transport run before the next transport's sockets exist.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::ClearRegisteredBenchmarks();
    trips.clear();
    channels.clear();
  }
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
