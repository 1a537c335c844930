// The answer of a proxy auto-config script: the list holds only addresses that the answer
// names, each whole and without blanks, never an empty piece.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "winhttp/pac_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const std::string list = win32::winhttp::PacProxyList(answer);
  if (list.empty()) return 0;
  if (list.front() == ';' || list.back() == ';' || list.find(";;") != std::string::npos) std::abort();
  size_t pieces = 0;
  std::stringstream split(list);
  for (std::string piece; std::getline(split, piece, ';'); ++pieces) {
    for (const char c : piece)
      if (std::isspace(static_cast<unsigned char>(c))) std::abort();
    if (answer.find(piece) == std::string::npos) std::abort();
  }
  size_t entries = 1;
  for (const char c : answer) entries += c == ';';
  if (pieces > entries) std::abort();
  return 0;
}
