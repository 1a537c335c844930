// What a proxy auto-config answer ("PROXY h:p; DIRECT; SOCKS h:p": steps separated by ";", words
// by blanks) must give as a WinHTTP list, read from the answer by hand: the addresses of the
// PROXY and HTTP steps in the answer's order, led by one empty item when the first step that can
// be taken is DIRECT; nothing at all for an answer that has steps but none that can be taken
// (SOCKS, a TLS proxy, words of no kind).
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace mvkfuzz {

inline std::optional<std::string> ExpectedPacList(const std::string& answer) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::vector<std::vector<std::string>> steps(1);
  std::string word;
  for (size_t i = 0; i <= answer.size(); ++i) {
    const bool end = i == answer.size();
    if (end || answer[i] == ';' || blank(answer[i])) {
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
    std::string kind = step[0];
    for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kind == "DIRECT" && step.size() == 1) {
      if (!takeable) directFirst = true;
      takeable = true;
    } else if ((kind == "PROXY" || kind == "HTTP") && step.size() == 2) {
      addresses.push_back(step[1]);
      takeable = true;
    }
  }
  if (any && !takeable) return std::nullopt;
  std::string list = directFirst && !addresses.empty() ? ";" : "";
  for (size_t i = 0; i < addresses.size(); ++i) list += (i ? ";" : "") + addresses[i];
  return list;
}

}  // namespace mvkfuzz
