#pragma once

// foundation builds with hidden symbols; its interface is exported explicitly.
#define MVKFL_API __attribute__((visibility("default")))
