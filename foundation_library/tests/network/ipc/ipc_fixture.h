// Per-test product folders, stand-in state and raw ZeroMQ helpers for the IPC tests.
#pragma once

#include <gtest/gtest.h>
#include <mvktest/product_folders.h>
#include <mvktest/temp_dir.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <win32/winreg.h>
#include <zmq.h>

namespace ipc_test {

// ProgramData, ProgramFiles and MVK_PLATFORM_ROOT under one fresh temporary folder, with the two
// IPC directories created.
class IpcFolders : public mvktest::TempDir {
 public:
  IpcFolders() : mvktest::TempDir("mvkipc", true), root(path()), folders_((root / "pd").string(), (root / "pf").string()) {
    std::filesystem::create_directories(root / "pd" / "Morvik-OXT" / "Comm" / "Ext");
    std::filesystem::create_directories(root / "pf");
  }

  std::filesystem::path Comm() const { return root / "pd" / "Morvik-OXT" / "Comm"; }
  std::filesystem::path CommExt() const { return root / "pd" / "Morvik-OXT" / "Comm" / "Ext"; }
  std::filesystem::path Dir(bool userScope) const { return userScope ? CommExt() : Comm(); }

  const std::filesystem::path root;

 private:
  mvktest::ProductFolders folders_;
};

// A raw ZeroMQ context and socket, so a fault in our addressing cannot hide on both sides.
class RawSocket {
 public:
  explicit RawSocket(int type, int rcvTimeoMs = 2000) : context(zmq_ctx_new()), socket(zmq_socket(context, type)) {
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &rcvTimeoMs, sizeof(rcvTimeoMs));
  }
  ~RawSocket() {
    zmq_close(socket);
    zmq_ctx_term(context);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  int Bind(const std::string& endpoint) { return zmq_bind(socket, endpoint.c_str()); }
  int Connect(const std::string& endpoint) { return zmq_connect(socket, endpoint.c_str()); }
  void Subscribe(const std::string& prefix) { zmq_setsockopt(socket, ZMQ_SUBSCRIBE, prefix.data(), prefix.size()); }
  bool Send(const std::string& frame) { return zmq_send(socket, frame.data(), frame.size(), 0) >= 0; }
  std::optional<std::string> Receive() {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket, 0) < 0) {
      zmq_msg_close(&msg);
      return std::nullopt;
    }
    std::string data(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    zmq_msg_close(&msg);
    return data;
  }

  void* context;
  void* socket;
};

// Stores the OS version that decides the transport: later than 10.0.19041 means ipc://.
inline void SetOsVersion(DWORD major, DWORD minor, const std::string& build) {
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, "CurrentMajorVersionNumber", REG_DWORD, &major, sizeof(major)), 0);
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, "CurrentMinorVersionNumber", REG_DWORD, &minor, sizeof(minor)), 0);
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, "CurrentBuildNumber", REG_SZ, build.c_str(),
                            static_cast<DWORD>(build.size() + 1)),
            0);
}

inline void UseTcp() { SetOsVersion(10, 0, "19041"); }

inline std::string IpcEndpoint(const std::filesystem::path& file) { return "ipc://" + file.string(); }

// Waits until the path exists (or no longer exists), up to the limit.
inline bool WaitForPath(const std::filesystem::path& path, bool present,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

template <typename F>
std::string ThrownMessage(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace ipc_test
