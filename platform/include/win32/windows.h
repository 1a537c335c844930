// Everything the platform layer offers, as one include.
#pragma once

#include <win32/base.h>
#include <win32/errors.h>
#include <win32/stringapiset.h>
#include <win32/winsock2.h>
#include <win32/state.h>
#include <win32/debugapi.h>
#include <win32/libloader.h>
#include <win32/service.h>
#include <win32/thread_description.h>
#include <win32/winstation.h>
#include <win32/winnt.h>
#include <win32/minwinbase.h>
#include <win32/handleapi.h>
#include <win32/fileapi.h>
#include <win32/winbase.h>
#include <win32/processthreadsapi.h>
#include <win32/securitybaseapi.h>
#include <win32/aclapi.h>
#include <win32/sddl.h>
#include <win32/pathmap.h>
#include <win32/handles.h>
#include <win32/synchapi.h>
#include <win32/ioapiset.h>
#include <win32/namedpipeapi.h>
