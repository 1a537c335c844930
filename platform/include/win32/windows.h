// Everything the platform layer offers, as one include.
#pragma once

#include <win32/base.h>
#include <win32/errors.h>
#include <win32/stringapiset.h>
#include <win32/winsock2.h>
#include <win32/state.h>
