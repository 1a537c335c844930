// URL escaping of the shell's light-weight utility functions.
#pragma once

#include <win32/base.h>

#define URL_ESCAPE_SEGMENT_ONLY 0x00002000
#ifndef E_POINTER
#define E_POINTER static_cast<HRESULT>(0x80004003)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG static_cast<HRESULT>(0x80070057)
#endif

// URL_ESCAPE_SEGMENT_ONLY: the text is one path segment; blanks, controls, bytes of 0x7F and
// above and the characters " # < > [ \ ] ^ ` { | } / ? become %XX ("%" itself stays). A buffer
// too small gives E_POINTER with *pcchEscaped the size needed, terminator included; on success
// *pcchEscaped is the length written.
WINBASEAPI HRESULT WINAPI UrlEscapeA(LPCSTR pszUrl, LPSTR pszEscaped, LPDWORD pcchEscaped, DWORD dwFlags);
