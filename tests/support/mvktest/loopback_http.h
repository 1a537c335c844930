// A loopback HTTP peer in its own process (tests/support/mvktest/loopback_http.py): an origin
// server that records each request's exact bytes, or a recording forward proxy; and a test CA.
#pragma once

#include <mvktest/temp_dir.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Runs a Python HTTP peer as a child process and makes short-lived certificates for it with
// openssl. The constructor turns Options into command-line arguments, spawns the child and blocks
// until it prints its port, so a constructed object can be addressed at once. What the child
// receives reaches the test through a record file of JSON lines in a temporary folder, which
// Requests() parses. A pipe held open on the child's standard input spans the object's life, and
// the destructor closes it before waiting.
extern char** environ;

namespace mvktest {

class LoopbackHttp {
 public:
  struct Options {
    bool proxy = false;
    std::string cert, key;  // TLS when set
    std::string pac;        // served at /proxy.pac
    std::string answers;    // {path: {"status", "body"}}, read for every request
    std::string auth;       // a proxy that wants these Basic credentials ("user:pass"), else answers 407
  };

  LoopbackHttp() : LoopbackHttp(Options()) {}
  static Options Tls(const std::string& cert, const std::string& key) {
    Options o;
    o.cert = cert;
    o.key = key;
    return o;
  }
  static Options Proxy() {
    Options o;
    o.proxy = true;
    return o;
  }
  static Options Pac(const std::string& file) {
    Options o;
    o.pac = file;
    return o;
  }

  explicit LoopbackHttp(const Options& options) : folder_("mvkhttp"), secure_(!options.cert.empty()) {
    record_ = folder_ / "record";
    std::vector<std::string> args{"/usr/bin/python3", MVKTEST_LOOPBACK_HTTP, "--record", record_};
    if (options.proxy) args.push_back("--proxy");
    if (!options.auth.empty()) args.insert(args.end(), {"--auth", options.auth});
    if (secure_) args.insert(args.end(), {"--tls", options.cert, options.key});
    if (!options.pac.empty()) args.insert(args.end(), {"--pac", options.pac});
    if (!options.answers.empty()) args.insert(args.end(), {"--answers", options.answers});
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the loopback server");
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("loopback server did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~LoopbackHttp() {
    ::close(stdin_);
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
      if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, &status, 0);
    }
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  int Port() const { return port_; }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(secure_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  // What the origin received of one request (head, body as sent and as meant), or the request
  // line the proxy was given.
  struct Recorded {
    std::string head, raw, body, line, auth;  // line and auth: what a proxy saw
  };
  std::vector<Recorded> Requests() const {
    std::vector<Recorded> requests;
    std::ifstream in(record_);
    for (std::string text; std::getline(in, text);) {
      const auto entry = nlohmann::json::parse(text);
      Recorded r;
      if (entry.contains("line")) {
        r.line = entry["line"];
        r.auth = entry.value("auth", "");
      } else {
        r.head = entry["head"];
        r.raw = Base64Decode(entry["raw"]);
        r.body = Base64Decode(entry["body"]);
      }
      requests.push_back(std::move(r));
    }
    return requests;
  }

 private:
  static std::string Base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // bits is the count of unread bits minus 8, so a byte is ready once it reaches 0. For "TQ==",
    // T (19) gives -2, Q (16) gives value 1232 and bits 4, and 1232 >> 4 is 77, 'M'; '=' then ends
    // the loop.
    int value = 0, bits = -8;
    for (char c : text) {
      const size_t at = alphabet.find(c);
      if (at == std::string::npos) break;
      value = (value << 6) + static_cast<int>(at);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((value >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return out;
  }

  // Members are destroyed after the destructor body, so the folder outlasts the wait for the
  // child.
  TempDir folder_;
  bool secure_;
  std::string record_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on (it was free a moment ago).
inline int ClosedLoopbackPort() {
  // The return value is computed before gone is destroyed, so the child has been stopped when the
  // caller gets the port.
  LoopbackHttp gone;
  return gone.Port();
}

// A CA and server certificates made by the openssl program: ca.pem; good.pem/good.key for
// localhost and 127.0.0.1; other.pem/other.key for another name, both from the CA; and
// stranger.pem/stranger.key, self-signed for localhost and 127.0.0.1.
inline std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// An origin whose paths answer with exactly the bytes given: in pieces of the listed sizes (the
// last size repeats), a pause between pieces, then held open for a while.
class RawOrigin {
 public:
  struct Answer {
    std::string bytes;
    std::vector<size_t> pieces = {};
    double interval = 0;
    double hold = 0;
  };
  RawOrigin() {
    std::ofstream(answers_) << "{}";
    LoopbackHttp::Options options;
    options.answers = answers_;
    server_ = std::make_unique<LoopbackHttp>(options);
  }
  void Set(const std::string& path, const Answer& a) {
    std::string pieces;
    for (size_t i = 0; i < a.pieces.size(); ++i) pieces += (i ? "," : "") + std::to_string(a.pieces[i]);
    entries_[path] = "{\"raw\":\"" + Base64(a.bytes) + "\",\"pieces\":[" + pieces + "],\"interval\":" +
                     std::to_string(a.interval) + ",\"hold\":" + std::to_string(a.hold) + "}";
    std::string text = "{";
    for (const auto& [name, entry] : entries_) text += (text.size() > 1 ? "," : "") + ("\"" + name + "\":" + entry);
    std::ofstream(answers_, std::ios::binary | std::ios::trunc) << text << "}";
  }
  const LoopbackHttp& Server() const { return *server_; }

 private:
  TempDir folder_{"mvkraw"};
  std::string answers_ = folder_ / "answers.json";
  std::map<std::string, std::string> entries_;
  std::unique_ptr<LoopbackHttp> server_;
};

class TestCa {
 public:
  TestCa() : folder_("mvkca") {
    const std::string d = folder_.path().string();
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mvk-test-ca -keyout " + d + "/ca.key -out " + d +
        "/ca.pem");
    Issue("good", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    Issue("other", "subjectAltName=DNS:other.invalid");
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        d + "/stranger.key -out " + d + "/stranger.pem");
    // Trust a root process takes from a file must be writable by root alone, whatever the umask.
    ::chmod((d + "/ca.pem").c_str(), 0644);
  }
  std::string operator/(const std::string& name) const { return folder_ / name; }

 private:
  static void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  void Issue(const std::string& name, const std::string& san) {
    const std::string d = folder_.path().string();
    // The temporary stream closes at the end of this statement, so the extension file is complete
    // before openssl reads it.
    std::ofstream(d + "/" + name + ".ext") << san << "\n";
    Run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + d + "/" + name + ".key -out " + d +
        "/" + name + ".csr");
    Run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
  }
  TempDir folder_;
};

}  // namespace mvktest
