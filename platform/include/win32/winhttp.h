// WinHTTP over libcurl: blocking sessions, one connection per request handle (never reused),
// HTTP/1.1 only, TLS always verified against the system's CA bundle. MVK_EXTRA_CA_FILE names a
// PEM file whose certificates are trusted in addition (for tests); nothing turns verification off.
// On the wire go the caller's headers and those WinHTTP adds itself (Host, User-Agent,
// Content-Length from the total length unless the caller sends "Transfer-Encoding: chunked",
// Accept-Encoding while decompression is on); a body the caller frames in chunks goes out as
// written.
#pragma once

#include <win32/base.h>
#include <win32/errors.h>

using HINTERNET = void*;
using INTERNET_PORT = WORD;
using INTERNET_SCHEME = int32_t;
using HGLOBAL = void*;

#define INTERNET_SCHEME_HTTP 1
#define INTERNET_SCHEME_HTTPS 2
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443

#define WINHTTP_ACCESS_TYPE_DEFAULT_PROXY 0
#define WINHTTP_ACCESS_TYPE_NO_PROXY 1
#define WINHTTP_ACCESS_TYPE_NAMED_PROXY 3
#define WINHTTP_NO_PROXY_NAME nullptr
#define WINHTTP_NO_PROXY_BYPASS nullptr
#define WINHTTP_NO_REFERER nullptr
#define WINHTTP_DEFAULT_ACCEPT_TYPES nullptr
#define WINHTTP_NO_ADDITIONAL_HEADERS nullptr
#define WINHTTP_NO_REQUEST_DATA nullptr
#define WINHTTP_NO_HEADER_INDEX nullptr
#define WINHTTP_HEADER_NAME_BY_INDEX nullptr
#define WINHTTP_NO_OUTPUT_BUFFER nullptr

#define WINHTTP_FLAG_SECURE 0x00800000

#define WINHTTP_OPTION_CONNECT_TIMEOUT 3
#define WINHTTP_OPTION_RECEIVE_TIMEOUT 6
#define WINHTTP_OPTION_SEND_TIMEOUT 5
#define WINHTTP_OPTION_PROXY 38
#define WINHTTP_OPTION_DECOMPRESSION 118
#define WINHTTP_DECOMPRESSION_FLAG_GZIP 0x00000001
#define WINHTTP_DECOMPRESSION_FLAG_DEFLATE 0x00000002

#define WINHTTP_ADDREQ_FLAG_ADD 0x20000000

#define WINHTTP_QUERY_CONTENT_LENGTH 5
#define WINHTTP_QUERY_RAW_HEADERS_CRLF 22
#define WINHTTP_QUERY_FLAG_NUMBER 0x20000000

#define WINHTTP_AUTOPROXY_CONFIG_URL 0x00000002

#define ERROR_WINHTTP_TIMEOUT 12002L
#define ERROR_WINHTTP_INTERNAL_ERROR 12004L
#define ERROR_WINHTTP_INVALID_URL 12005L
#define ERROR_WINHTTP_UNRECOGNIZED_SCHEME 12006L
#define ERROR_WINHTTP_NAME_NOT_RESOLVED 12007L
#define ERROR_WINHTTP_INVALID_OPTION 12009L
#define ERROR_WINHTTP_OPERATION_CANCELLED 12017L
#define ERROR_WINHTTP_INCORRECT_HANDLE_TYPE 12018L
#define ERROR_WINHTTP_INCORRECT_HANDLE_STATE 12019L
#define ERROR_WINHTTP_CANNOT_CONNECT 12029L
#define ERROR_WINHTTP_CONNECTION_ERROR 12030L
#define ERROR_WINHTTP_HEADER_NOT_FOUND 12150L
#define ERROR_WINHTTP_INVALID_SERVER_RESPONSE 12152L
#define ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT 12166L
#define ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT 12167L
#define ERROR_WINHTTP_SECURE_FAILURE 12175L
// The stand-in's own (customer bit set): the added trust of MVK_EXTRA_CA_FILE was refused.
#define MVK_ERROR_EXTRA_CA_REFUSED 0x2000C001L
// The stand-in's own: the file MVK_EXTRA_CA_FILE names could not be read as PEM certificates.
#define MVK_ERROR_EXTRA_CA_UNREADABLE 0x2000C002L

// 104 bytes, as on 64-bit Windows.
struct URL_COMPONENTS {
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};
static_assert(sizeof(URL_COMPONENTS) == 104);
using LPURL_COMPONENTS = URL_COMPONENTS*;

struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
  DWORD dwFlags;
  DWORD dwAutoDetectFlags;
  LPCWSTR lpszAutoConfigUrl;
  LPVOID lpvReserved;
  DWORD dwReserved;
  BOOL fAutoLogonIfChallenged;
};

// Components whose length is -1 (or any non-zero length with a null pointer) come back as
// pointers into the caller's text with their lengths; the port is the scheme's default when the
// URL names none. Only http and https are recognised (ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
// anything else that is not a URL fails with ERROR_WINHTTP_INVALID_URL.
WINBASEAPI BOOL WINAPI WinHttpCrackUrl(LPCWSTR pwszUrl, DWORD dwUrlLength, DWORD dwFlags,
                                       LPURL_COMPONENTS lpUrlComponents);

// Blocking sessions only (dwFlags 0). The default access type takes no proxy unless one is set
// with WINHTTP_OPTION_PROXY.
WINBASEAPI HINTERNET WINAPI WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW,
                                        LPCWSTR pszProxyBypassW, DWORD dwFlags);
WINBASEAPI HINTERNET WINAPI WinHttpConnect(HINTERNET hSession, LPCWSTR pswzServerName, INTERNET_PORT nServerPort,
                                           DWORD dwReserved);
WINBASEAPI HINTERNET WINAPI WinHttpOpenRequest(HINTERNET hConnect, LPCWSTR pwszVerb, LPCWSTR pwszObjectName,
                                               LPCWSTR pwszVersion, LPCWSTR pwszReferrer,
                                               LPCWSTR* ppwszAcceptTypes, DWORD dwFlags);
// Session options: WINHTTP_OPTION_PROXY (named or no proxy), WINHTTP_OPTION_DECOMPRESSION and
// the connect, send and receive time-outs in milliseconds (defaults 60 s, 30 s and 30 s).
WINBASEAPI BOOL WINAPI WinHttpSetOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                                        DWORD dwBufferLength);
// WINHTTP_ADDREQ_FLAG_ADD of a CRLF-separated block; a length of -1 means zero-terminated.
WINBASEAPI BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                                                DWORD dwModifiers);
// Connects and sends the request line and headers (and the optional data).
WINBASEAPI BOOL WINAPI WinHttpSendRequest(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                                          LPVOID lpOptional, DWORD dwOptionalLength, DWORD dwTotalLength,
                                          DWORD_PTR dwContext);
WINBASEAPI BOOL WINAPI WinHttpWriteData(HINTERNET hRequest, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                                        LPDWORD lpdwNumberOfBytesWritten);
WINBASEAPI BOOL WINAPI WinHttpReceiveResponse(HINTERNET hRequest, LPVOID lpReserved);
// WINHTTP_QUERY_CONTENT_LENGTH with WINHTTP_QUERY_FLAG_NUMBER (a 32-bit number) and
// WINHTTP_QUERY_RAW_HEADERS_CRLF (UTF-16 text; a buffer that is too small fails with
// ERROR_INSUFFICIENT_BUFFER and reports the bytes needed).
WINBASEAPI BOOL WINAPI WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, LPCWSTR pwszName, LPVOID lpBuffer,
                                           LPDWORD lpdwBufferLength, LPDWORD lpdwIndex);
// Waits until body data are there, the body has ended (0) or the receive time-out has passed.
WINBASEAPI BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET hRequest, LPDWORD lpdwNumberOfBytesAvailable);
WINBASEAPI BOOL WINAPI WinHttpReadData(HINTERNET hRequest, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                                       LPDWORD lpdwNumberOfBytesRead);
// May be called from another thread while a call on the request blocks: that call returns at
// once with ERROR_WINHTTP_OPERATION_CANCELLED.
WINBASEAPI BOOL WINAPI WinHttpCloseHandle(HINTERNET hInternet);

// The proxy environment of this machine: https_proxy, then http_proxy, then all_proxy (each also
// in upper case), without scheme and trailing "/"; no_proxy as the bypass list. The strings are
// GlobalAlloc'ed. No proxy variable: WINHTTP_ACCESS_TYPE_NO_PROXY.
WINBASEAPI BOOL WINAPI WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* pProxyInfo);
// WINHTTP_AUTOPROXY_CONFIG_URL only: the script (http, https or file URL) is fetched directly and
// its FindProxyForURL(url, host) answer becomes the proxy list ("a:1;b:2"; DIRECT alone: no
// proxy; SOCKS entries are skipped).
WINBASEAPI BOOL WINAPI WinHttpGetProxyForUrl(HINTERNET hSession, LPCWSTR lpcwszUrl,
                                             WINHTTP_AUTOPROXY_OPTIONS* pAutoProxyOptions,
                                             WINHTTP_PROXY_INFO* pProxyInfo);

WINBASEAPI HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
