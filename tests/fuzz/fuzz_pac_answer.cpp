// The answer of a proxy auto-config script ("PROXY h:p; DIRECT; SOCKS h:p", steps separated by
// ";", words by blanks) as a WinHTTP list. Oracle, read from the answer by hand: the list's
// items are the addresses of the PROXY and HTTP steps in the answer's order, led by one empty
// item when the first step that can be taken is DIRECT; an answer that has steps but none that
// can be taken (SOCKS, a TLS proxy, words of no kind) gives no list at all.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "winhttp/pac_answer.h"

namespace {

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  // Steps and their words, scanned a character at a time.
  std::vector<std::vector<std::string>> steps(1);
  std::string word;
  for (size_t i = 0; i <= answer.size(); ++i) {
    const bool end = i == answer.size();
    if (end || answer[i] == ';' || Blank(answer[i])) {
      if (!word.empty()) steps.back().push_back(word);
      word.clear();
      if (!end && answer[i] == ';') steps.emplace_back();
    } else {
      word += answer[i];
    }
  }
  std::vector<std::string> addresses;
  bool any = false, takeable = false, directFirst = false;
  for (const auto& step : steps) {
    if (step.empty()) continue;
    any = true;
    const std::string kind = Upper(step[0]);
    if (kind == "DIRECT" && step.size() == 1) {
      if (!takeable) directFirst = true;
      takeable = true;
    } else if ((kind == "PROXY" || kind == "HTTP") && step.size() == 2) {
      addresses.push_back(step[1]);
      takeable = true;
    }
  }
  const std::optional<std::string> list = win32::winhttp::PacProxyList(answer);
  if (any && !takeable) {
    if (list) std::abort();
    return 0;
  }
  if (!list) std::abort();
  std::string expected = directFirst && !addresses.empty() ? ";" : "";
  for (size_t i = 0; i < addresses.size(); ++i) expected += (i ? ";" : "") + addresses[i];
  if (*list != expected) std::abort();
  return 0;
}
