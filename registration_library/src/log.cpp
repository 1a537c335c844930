#include <mvkreg/log.h>

namespace mvkreg::log {

std::function<void(int, const std::string&)> callback;

}  // namespace mvkreg::log
