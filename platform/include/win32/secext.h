// Name translation between account-name formats.
#pragma once

#include <win32/base.h>

#define ERROR_NO_SUCH_DOMAIN 1355L

enum EXTENDED_NAME_FORMAT {
  NameUnknown = 0,
  NameFullyQualifiedDN = 1,
  NameSamCompatible = 2,
  NameDisplay = 3,
  NameUniqueId = 6,
  NameCanonical = 7,
  NameUserPrincipal = 8,
  NameCanonicalEx = 9,
  NameServicePrincipal = 10,
  NameDnsDomain = 12,
  NameGivenName = 13,
  NameSurname = 14
};

// Local accounts live in no directory: NameSamCompatible ("DOMAIN\name") of a local account
// translates to itself and to no other format (ERROR_NONE_MAPPED); a domain other than the
// computer's is not reachable (ERROR_NO_SUCH_DOMAIN). *nSize counts units with the terminator;
// a buffer too small gives ERROR_INSUFFICIENT_BUFFER and the size needed.
WINBASEAPI BOOLEAN WINAPI TranslateNameW(LPCWSTR lpAccountName, EXTENDED_NAME_FORMAT AccountNameFormat,
                                         EXTENDED_NAME_FORMAT DesiredNameFormat, LPWSTR lpTranslatedName,
                                         PULONG nSize);
