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
