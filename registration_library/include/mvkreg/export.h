#pragma once

// registration builds with hidden symbols; its interface is exported explicitly.
#define MVKREG_API __attribute__((visibility("default")))
