// Everything of mvk::filesystem.
#pragma once

#include <mvk/filesystem/directory_entry.h>
#include <mvk/filesystem/directory_iterator.h>
#include <mvk/filesystem/fstream.h>
#include <mvk/filesystem/operations.h>
#include <mvk/filesystem/path.h>
#include <mvk/filesystem/permissions.h>
#include <mvk/filesystem/recursive_directory_iterator.h>
