// A peer of the IPC end-to-end tests. Roles:
//   proxy <scope>                      our proxy; "stop" on stdin stops it
//   raw-proxy <scope> <transport>      zmq_proxy over raw XSUB/XPUB sockets
//   fl-pub <scope> <count>             our Publisher
//   raw-pub <scope> <transport> <count>
//   fl-sub <scope>                     our Subscriber
//   raw-sub <scope> <transport>
//   flood <scope> <count>             as the second test user, <count> plain connections spread
//                                      over the proxy's three endpoints; prints "flooding" after
//                                      1000 and "flooded <made>" at the end,
//                                      then on "count" how many of them the proxy left open
// scope is "machine" or "user", transport "ipc" or "tcp". Publishers send "warm" frames until
// stdin says "go", then seq 0..count-1 and "end"; subscribers print "warm" on the first warm
// frame and then "seq ok <n>" when every seq frame came in order.
#include <mvkfl/network/ipc/message.h>
#include <mvkfl/network/ipc/proxy.h>
#include <mvkfl/network/ipc/publisher.h>
#include <mvkfl/network/ipc/subscriber.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <mvktest/child.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>
#include <zmq.h>

namespace {

using namespace std::chrono_literals;
namespace ipc = mvkfl::network::ipc;

void Say(const std::string& line) {
  std::cout << line << std::endl;
}

// A line from stdin within the limit; "" on end of input.
std::optional<std::string> ReadLine(int timeoutMs) {
  pollfd fd{0, POLLIN, 0};
  if (::poll(&fd, 1, timeoutMs) != 1) return std::nullopt;
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::filesystem::path Dir(bool user) {
  std::filesystem::path dir = std::filesystem::path(std::getenv("ProgramData")) / "Morvik-OXT" / "Comm";
  return user ? dir / "Ext" : dir;
}

// The endpoint as a peer outside foundation finds it: the socket file, or the port in the port file.
std::string Endpoint(bool user, bool tcp, const std::string& name, bool bind) {
  const auto file = Dir(user) / name;
  if (!tcp) return "ipc://" + file.string();
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::ifstream in(file);
    std::string port;
    if (in >> port && !port.empty()) return "tcp://127.0.0.1:" + port;
    if (bind) return "tcp://127.0.0.1:*";
    if (std::chrono::steady_clock::now() > end) return "tcp://127.0.0.1:1";
    std::this_thread::sleep_for(20ms);
  }
}

struct Raw {
  void* ctx = zmq_ctx_new();
  ~Raw() { zmq_ctx_term(ctx); }
  void* Socket(int type) {
    void* s = zmq_socket(ctx, type);
    const int linger = 0;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof(linger));
    return s;
  }
};

// Binds raw and, for tcp, writes the port file when it had to pick the port itself.
bool RawBind(void* socket, bool user, bool tcp, const std::string& name) {
  const std::string endpoint = Endpoint(user, tcp, name, true);
  if (zmq_bind(socket, endpoint.c_str()) != 0) return false;
  if (tcp && endpoint.back() == '*') {
    char last[256];
    size_t size = sizeof(last);
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, last, &size);
    std::ofstream(Dir(user) / name) << (std::strrchr(last, ':') + 1);
  }
  return true;
}

int RunProxy(bool user) {
  // A service's usual soft descriptor limit, below the number of connections a test makes.
  if (const char* limit = std::getenv("MVK_E2E_NOFILE")) {
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = std::strtoul(limit, nullptr, 10);
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  ipc::Proxy proxy(user);
  std::thread control([&] {
    for (;;) {
      auto line = ReadLine(-1);
      if (!line || *line == "stop" || line->empty()) break;
    }
    const auto start = std::chrono::steady_clock::now();
    try {
      proxy.Stop();
      Say("stopped " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count()));
    } catch (const std::exception& e) {
      Say(std::string("stop error ") + e.what());
    }
  });
  try {
    Say("starting");
    proxy.Start();
  } catch (const std::exception& e) {
    Say(std::string("error ") + e.what());
    control.detach();
    std::_Exit(2);
  }
  control.join();
  Say("ended");
  return 0;
}

int RunRawProxy(bool user, bool tcp) {
  Raw raw;
  void* xsub = raw.Socket(ZMQ_XSUB);
  void* xpub = raw.Socket(ZMQ_XPUB);
  if (!RawBind(xsub, user, tcp, "pb.mvk") || !RawBind(xpub, user, tcp, "sb.mvk")) {
    Say(std::string("error ") + zmq_strerror(zmq_errno()));
    return 2;
  }
  std::thread control([&] {
    while (ReadLine(-1).value_or("stop") != "stop") {
    }
    zmq_ctx_shutdown(raw.ctx);
  });
  Say("ready");
  zmq_proxy(xsub, xpub, nullptr);
  zmq_close(xsub);
  zmq_close(xpub);
  control.join();
  std::filesystem::remove(Dir(user) / "pb.mvk");
  std::filesystem::remove(Dir(user) / "sb.mvk");
  Say("ended");
  return 0;
}

int RunPublisher(const std::function<void(const std::string&)>& send, int count) {
  Say("ready");
  for (;;) {
    send("warm:<->:");
    auto line = ReadLine(20);
    if (line && *line == "go") break;
    if (line && line->empty()) return 1;
  }
  for (int i = 0; i < count; ++i) send("seq:<->:" + std::to_string(i));
  send("seq:<->:end");
  Say("sent");
  ReadLine(-1);  // stay connected until the driver is done
  return 0;
}

int RunSubscriber(const std::function<std::optional<std::string>()>& receive) {
  Say("ready");
  bool warm = false;
  int next = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    auto frame = receive();
    if (!frame) continue;
    const ipc::Message message = ipc::MessageEx::Parse(*frame);
    if (message.topic == "warm") {
      if (!warm) Say("warm");
      warm = true;
    } else if (message.topic == "seq") {
      if (message.payload == "end") {
        Say("seq ok " + std::to_string(next));
        return 0;
      }
      if (message.payload != std::to_string(next)) {
        Say("seq bad at " + std::to_string(next) + " got " + message.payload);
        return 1;
      }
      ++next;
    }
  }
  Say("timeout after " + std::to_string(next));
  return 1;
}

// Whether the server has ended the connection: whatever it sent is read first.
bool Closed(int fd) {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EINTR);
  }
}

int RunFlood(bool user, int count) {
  if (!mvktest::BecomeOtherUser()) {
    Say("error cannot become the other user");
    return 2;
  }
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  std::vector<int> fds;
  const char* const names[] = {"sb.mvk", "pb.mvk", "ct.mvk"};
  for (int i = 0; i < count; ++i) {
    const std::string path = (Dir(user) / names[i % 3]).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
    if (fds.size() == 1000) Say("flooding");
  }
  Say("flooded " + std::to_string(fds.size()));
  for (;;) {
    auto line = ReadLine(-1);
    if (!line || *line != "count") break;
    size_t open = 0;
    for (int fd : fds) open += Closed(fd) ? 0 : 1;
    Say("open " + std::to_string(open));
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string role = argv[1];
  const bool user = std::string(argv[2]) == "user";
  const bool tcp = argc > 3 && std::string(argv[3]) == "tcp";
  try {
    if (role == "proxy") return RunProxy(user);
    if (role == "raw-proxy") return RunRawProxy(user, tcp);
    if (role == "flood") return RunFlood(user, std::atoi(argv[3]));
    if (role == "fl-pub") {
      ipc::Publisher publisher(user);
      return RunPublisher([&](const std::string& frame) {
        const auto message = ipc::MessageEx::Parse(frame);
        publisher.Publish(message, true);
      }, std::atoi(argv[3]));
    }
    if (role == "raw-pub") {
      Raw raw;
      void* pub = raw.Socket(ZMQ_PUB);
      zmq_connect(pub, Endpoint(user, tcp, "pb.mvk", false).c_str());
      const int rc = RunPublisher([&](const std::string& frame) { zmq_send(pub, frame.data(), frame.size(), 0); },
                                  std::atoi(argv[4]));
      zmq_close(pub);
      return rc;
    }
    if (role == "fl-sub") {
      ipc::Subscriber subscriber(user);
      subscriber.Subscribe("warm");
      subscriber.Subscribe("seq");
      return RunSubscriber([&]() -> std::optional<std::string> {
        auto message = subscriber.Receive(100ms);
        if (!message) return std::nullopt;
        return ipc::MessageEx::to_string(*message);
      });
    }
    if (role == "raw-sub") {
      Raw raw;
      void* sub = raw.Socket(ZMQ_SUB);
      const int timeout = 200;
      zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
      zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "warm:<->:", 9);
      zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "seq:<->:", 8);
      zmq_connect(sub, Endpoint(user, tcp, "sb.mvk", false).c_str());
      const int rc = RunSubscriber([&]() -> std::optional<std::string> {
        char buffer[65536];
        const int n = zmq_recv(sub, buffer, sizeof(buffer), 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(std::min<int>(n, sizeof(buffer))));
      });
      zmq_close(sub);
      return rc;
    }
  } catch (const std::exception& e) {
    Say(std::string("error ") + e.what());
    return 2;
  }
  return 64;
}
