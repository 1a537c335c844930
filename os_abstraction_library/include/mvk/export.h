#pragma once

// hostkit builds with hidden symbols; its interface is exported explicitly.
#define MVK_HOSTKIT_API __attribute__((visibility("default")))
