// Test agent for the console program: binds REP at the "cli.mvk" endpoint on raw libzmq, records
// every frame it receives and answers from its command line. The endpoint is worked out here from
// the ProgramData folder on purpose, independently of foundation, so an addressing fault cannot
// hide on both sides.
//
//   cli_test_agent --program-data DIR [--transport ipc|tcp] [--record FILE]
//                  [--reply TEXT | --no-reply] [--delay-ms N] [--socket-mode OCTAL]
//
// Prints "ready" on standard output once bound; SIGTERM or SIGINT ends it.

#include <zmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t stopping = 0;

void OnSignal(int) { stopping = 1; }

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "cli_test_agent: " << what << std::endl;
  std::exit(2);
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Fail("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The port file holds the decimal port, nothing else; the first five characters count.
std::string TcpEndpoint(const std::string& file) {
  std::string port;
  if (std::ifstream in(file); in) {
    char buffer[5];
    in.read(buffer, sizeof buffer);
    port.assign(buffer, static_cast<size_t>(in.gcount()));
  }
  if (port.empty()) {
    port = std::to_string(FreeLoopbackPort());
    std::ofstream out(file, std::ios::out | std::ios::trunc);
    out << port;
    if (!out) Fail("cannot write port file " + file);
  }
  return "tcp://127.0.0.1:" + port;
}

void Record(const std::string& file, const std::string& frame) {
  if (file.empty()) return;
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << frame.size() << '\n' << frame << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string programData = std::getenv("ProgramData") ? std::getenv("ProgramData") : "/var/opt";
  std::string transport = "ipc";
  std::string record;
  std::string reply;
  bool answer = true;
  int delayMs = 0;
  int socketMode = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--program-data") programData = value();
    else if (arg == "--transport") transport = value();
    else if (arg == "--record") record = value();
    else if (arg == "--reply") reply = value();
    else if (arg == "--no-reply") answer = false;
    else if (arg == "--delay-ms") delayMs = std::stoi(value());
    else if (arg == "--socket-mode") socketMode = std::stoi(value(), nullptr, 8);
    else Fail("unknown argument " + arg);
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART: a blocking receive returns with EINTR
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  ::umask(022);

  const std::string file = programData + "/Morvik-OXT/Comm/cli.mvk";
  std::string endpoint;
  if (transport == "ipc") endpoint = "ipc://" + file;
  else if (transport == "tcp") endpoint = TcpEndpoint(file);
  else Fail("unknown transport " + transport);

  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_REP);
  int linger = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
  if (zmq_bind(socket, endpoint.c_str()) != 0) Fail("bind " + endpoint + ": " + zmq_strerror(zmq_errno()));
  if (socketMode >= 0 && transport == "ipc" && ::chmod(file.c_str(), static_cast<mode_t>(socketMode)) != 0)
    Fail("chmod " + file);
  std::cout << "ready " << endpoint << std::endl;

  while (!stopping) {
    // Short polls, so that a stop signal between two calls is seen in time.
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 100) <= 0) continue;
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    int n = zmq_msg_recv(&msg, socket, 0);
    if (n < 0) {
      zmq_msg_close(&msg);
      if (zmq_errno() == EINTR) continue;
      Fail(std::string("receive: ") + zmq_strerror(zmq_errno()));
    }
    Record(record, std::string(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg)));
    zmq_msg_close(&msg);
    if (!answer) {
      // A REP socket cannot receive again before it answers: stay silent until told to stop.
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (zmq_send(socket, reply.data(), reply.size(), 0) < 0 && zmq_errno() != EINTR) {
      Fail(std::string("send: ") + zmq_strerror(zmq_errno()));
    }
  }
  zmq_close(socket);
  zmq_ctx_term(context);
  return 0;
}
