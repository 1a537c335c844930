// The registration records from any JSON: what reads writes a document that reads back to the
// same document.
#include <mvkreg/access_token.h>
#include <mvkreg/deployment.h>
#include <mvkreg/registration.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

template <typename R>
void RoundTrip(const nlohmann::json& document) {
  R record;
  try {
    from_json(document, record);
  } catch (const std::exception&) {
    return;
  }
  nlohmann::json once;
  to_json(once, record);
  R again;
  try {
    from_json(once, again);
  } catch (const std::exception&) {
    std::abort();  // what was written must read back
  }
  nlohmann::json twice;
  to_json(twice, again);
  if (once != twice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;
  RoundTrip<mvkreg::Registration>(document);
  RoundTrip<mvkreg::AccessToken>(document);
  RoundTrip<mvkreg::Deployment::Policy>(document);
  return 0;
}
