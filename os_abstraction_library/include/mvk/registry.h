// hostkit's registry interface.
#pragma once

#include <mvk/registry/entries.h>
#include <mvk/registry/key_access.h>
#include <mvk/registry/key_iterator.h>
#include <mvk/registry/recursive_key_iterator.h>
#include <mvk/registry/recursive_value_iterator.h>
#include <mvk/registry/registry_context.h>
#include <mvk/registry/registry_data.h>
#include <mvk/registry/registry_key.h>
#include <mvk/registry/serialization_adapter.h>
#include <mvk/registry/value_iterator.h>
