/*
 * Gives POSIX sockets the Winsock calls for startup, cleanup, closing and error reporting.
 * WSAStartup and WSACleanup share one atomic count, which never drops below zero. A failed
 * closesocket leaves its reason in errno, and WSAGetLastError translates it through errno_to_wsa,
 * so it has to be asked before another call changes errno.
 */
#include <win32/errors.h>
#include <win32/winsock2.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Nothing needs starting here; the count keeps WSACleanup's contract.
std::atomic<int> g_startups{0};

}  // namespace

namespace win32 {

// Some errno values share one code, such as EMFILE and ENFILE, so the mapping cannot be reversed.
int errno_to_wsa(int err) noexcept {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // On Linux EWOULDBLOCK has the same value, so a case of its own would be a duplicate and not
    // compile.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    // Values without a socket code of their own get the general Win32 code.
    default: return static_cast<int>(errno_to_win32(err));
  }
}

int winsock_startup_count() noexcept { return g_startups.load(); }

}  // namespace win32

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  if (lpWSAData == nullptr) return WSAEFAULT;
  // The major version is in the low byte: 0x0302 asks for 2.3 and is given 2.2, while 0x0101 stays
  // 1.1.
  const BYTE major = LOBYTE(wVersionRequested);
  const BYTE minor = HIBYTE(wVersionRequested);
  // Windows serves 1.0 to 2.2; a request above that is given 2.2.
  if (major == 0) return WSAVERNOTSUPPORTED;
  std::memset(lpWSAData, 0, sizeof(*lpWSAData));
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  lpWSAData->wVersion = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : wVersionRequested;
  std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
  std::strcpy(lpWSAData->szSystemStatus, "Running");
  // Counted only on success, so a refused startup needs no cleanup.
  ++g_startups;
  return 0;
}

int WSACleanup(void) {
  int current = g_startups.load();
  // A failed exchange reloads current, so the test for > 0 is repeated. A plain decrement could go
  // below zero when two threads release the last startup together.
  while (current > 0 && !g_startups.compare_exchange_weak(current, current - 1)) {
  }
  if (current <= 0) {
    // WSAGetLastError prefers a nonzero errno, so an old one would hide the code set on the next
    // line.
    errno = 0;
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

// The socket calls report through errno; a failure of the stand-in's own calls leaves errno clear
// and sets the thread's last error instead.
int WSAGetLastError(void) {
  return errno != 0 ? win32::errno_to_wsa(errno) : static_cast<int>(GetLastError());
}

int closesocket(SOCKET s) { return ::close(s) == 0 ? 0 : SOCKET_ERROR; }
