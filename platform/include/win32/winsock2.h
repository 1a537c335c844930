// Windows Sockets 2 over BSD sockets: start-up, clean-up, the last socket error and the Winsock
// names the BSD calls lack. socket, bind, getsockname, getaddrinfo and freeaddrinfo are the
// system's own calls (getaddrinfo returns this system's EAI_* codes).
#pragma once

#include <win32/base.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

using SOCKET = int;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#ifndef MAKEWORD
#define MAKEWORD(low, high) static_cast<WORD>((static_cast<WORD>(high) << 8) | static_cast<BYTE>(low))
#endif
#ifndef LOBYTE
#define LOBYTE(w) static_cast<BYTE>(static_cast<WORD>(w) & 0xff)
#define HIBYTE(w) static_cast<BYTE>(static_cast<WORD>(w) >> 8)
#endif

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;
static_assert(sizeof(WSADATA) == 408);

#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEDESTADDRREQ 10039L
#define WSAEMSGSIZE 10040L
#define WSAEPROTOTYPE 10041L
#define WSAENOPROTOOPT 10042L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEOPNOTSUPP 10045L
#define WSAEPFNOSUPPORT 10046L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAENETRESET 10052L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAELOOP 10062L
#define WSAENAMETOOLONG 10063L
#define WSAEHOSTDOWN 10064L
#define WSAEHOSTUNREACH 10065L
#define WSAENOTEMPTY 10066L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L

// Counted per process like Winsock: every successful start-up needs its clean-up.
WINBASEAPI int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
WINBASEAPI int WINAPI WSACleanup(void);
// The calling thread's last socket error: errno as the WSA code Windows gives for it.
WINBASEAPI int WINAPI WSAGetLastError(void);
WINBASEAPI int WINAPI closesocket(SOCKET s);

namespace win32 {

// Maps an errno value of a socket call to its WSA code.
MVK_PLATFORM_API int errno_to_wsa(int err) noexcept;

// Test hook: how many WSAStartup calls are not yet matched by WSACleanup.
MVK_PLATFORM_API int winsock_startup_count() noexcept;

}  // namespace win32
