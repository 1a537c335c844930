// An interface for turning registry data into a stored form; nothing implements it yet.
#pragma once

#include <mvk/export.h>

namespace mvk::registry {

class MVK_HOSTKIT_API ISerializationAdapter {
 public:
  virtual ~ISerializationAdapter();
};

}  // namespace mvk::registry
