// The Windows Event Log query API over the login records of wtmp.
//
// The "Security" channel holds one logon event (4624) for each login record (USER_PROCESS) of
// wtmp: the subject is the local system account S-1-5-18, the target the account of the login
// name (S-1-0-0 when the passwd database has no such account), the logon type 2 for a console
// login and 3 for a login from a remote host; TimeCreated is the record's time. A query reads the
// file when it is made; reading it needs the right to read the file (ERROR_ACCESS_DENIED).
// The query text is a QueryList or an XPath selecting EventID, a timediff(@SystemTime) window in
// milliseconds and logon types (Data=n); other channels fail with ERROR_EVT_CHANNEL_NOT_FOUND.
// Test hook: the environment variable MVK_WTMP_FILE names the wtmp file to read in place of the
// system's.
#pragma once

#include <win32/base.h>

struct EVT_HANDLE__;
using EVT_HANDLE = EVT_HANDLE__*;
using PEVT_HANDLE = EVT_HANDLE*;
using PSID = void*;

#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif

#define ERROR_EVT_INVALID_QUERY 15001L
#define ERROR_EVT_CHANNEL_NOT_FOUND 15007L

enum EVT_QUERY_FLAGS {
  EvtQueryChannelPath = 0x1,
  EvtQueryFilePath = 0x2,
  EvtQueryForwardDirection = 0x100,
  EvtQueryReverseDirection = 0x200,
  EvtQueryTolerateQueryErrors = 0x1000
};

enum EVT_RENDER_CONTEXT_FLAGS { EvtRenderContextValues = 0, EvtRenderContextSystem = 1, EvtRenderContextUser = 2 };

enum EVT_RENDER_FLAGS { EvtRenderEventValues = 0, EvtRenderEventXml = 1, EvtRenderBookmark = 2 };

enum EVT_VARIANT_TYPE {
  EvtVarTypeNull = 0,
  EvtVarTypeString = 1,
  EvtVarTypeAnsiString = 2,
  EvtVarTypeSByte = 3,
  EvtVarTypeByte = 4,
  EvtVarTypeInt16 = 5,
  EvtVarTypeUInt16 = 6,
  EvtVarTypeInt32 = 7,
  EvtVarTypeUInt32 = 8,
  EvtVarTypeInt64 = 9,
  EvtVarTypeUInt64 = 10,
  EvtVarTypeSingle = 11,
  EvtVarTypeDouble = 12,
  EvtVarTypeBoolean = 13,
  EvtVarTypeBinary = 14,
  EvtVarTypeGuid = 15,
  EvtVarTypeSizeT = 16,
  EvtVarTypeFileTime = 17,
  EvtVarTypeSysTime = 18,
  EvtVarTypeSid = 19,
  EvtVarTypeHexInt32 = 20,
  EvtVarTypeHexInt64 = 21,
  EvtVarTypeEvtHandle = 32,
  EvtVarTypeEvtXml = 35
};

struct EVT_VARIANT {
  union {
    BOOL BooleanVal;
    int8_t SByteVal;
    int16_t Int16Val;
    int32_t Int32Val;
    int64_t Int64Val;
    uint8_t ByteVal;
    uint16_t UInt16Val;
    uint32_t UInt32Val;
    uint64_t UInt64Val;
    float SingleVal;
    double DoubleVal;
    ULONGLONG FileTimeVal;
    LPCWSTR StringVal;
    LPCSTR AnsiStringVal;
    PBYTE BinaryVal;
    PSID SidVal;
    EVT_HANDLE EvtHandleVal;
  };
  DWORD Count;
  DWORD Type;
};
using PEVT_VARIANT = EVT_VARIANT*;
static_assert(sizeof(EVT_VARIANT) == 16);

// Session must be null (the local computer). Path is the channel ("Security") with
// EvtQueryChannelPath, or null when the query is a QueryList.
WINBASEAPI EVT_HANDLE WINAPI EvtQuery(EVT_HANDLE Session, LPCWSTR Path, LPCWSTR Query, DWORD Flags);

// Up to EventsSize event handles, each to be closed; FALSE with ERROR_NO_MORE_ITEMS at the end.
WINBASEAPI BOOL WINAPI EvtNext(EVT_HANDLE ResultSet, DWORD EventsSize, PEVT_HANDLE Events, DWORD Timeout,
                               DWORD Flags, PDWORD Returned);

// A values context; a path the events do not have renders as EvtVarTypeNull.
WINBASEAPI EVT_HANDLE WINAPI EvtCreateRenderContext(DWORD ValuePathsCount, LPCWSTR* ValuePaths, DWORD Flags);

// EvtRenderEventValues only: an array of EVT_VARIANT followed by the data it points at. A buffer
// smaller than *BufferUsed fails with ERROR_INSUFFICIENT_BUFFER.
WINBASEAPI BOOL WINAPI EvtRender(EVT_HANDLE Context, EVT_HANDLE Fragment, DWORD Flags, DWORD BufferSize,
                                 PVOID Buffer, PDWORD BufferUsed, PDWORD PropertyCount);

WINBASEAPI BOOL WINAPI EvtClose(EVT_HANDLE Object);
