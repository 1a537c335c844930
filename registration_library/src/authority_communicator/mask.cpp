#include "authority_communicator/mask.h"

#include <mvkfl/util/json_error.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace mvkreg::authority::detail {

namespace {

constexpr std::array<std::string_view, 5> kSecretMembers = {"registrationKey", "loginKey", "secret", "refreshToken",
                                                            "access_token"};

bool IsSecretMember(std::string_view name) {
  for (auto member : kSecretMembers)
    if (member == name) return true;
  return false;
}

void MaskJson(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (member.is_string() && IsSecretMember(key))
        member = Mask(member.get<std::string>());
      else
        MaskJson(member);
    }
  } else if (value.is_array()) {
    for (auto& element : value) MaskJson(element);
  }
}

// The end of a JSON string that starts at the opening quote, or npos.
size_t StringEnd(const std::string& text, size_t quote) {
  for (size_t i = quote + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string::npos;
}

std::string MaskText(std::string text) {
  for (auto member : kSecretMembers) {
    const std::string quoted = "\"" + std::string(member) + "\"";
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
      size_t i = at + quoted.size();
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
      if (i >= text.size() || text[i] != ':') continue;
      ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
      if (i >= text.size() || text[i] != '"') continue;
      const size_t end = StringEnd(text, i);
      // An unterminated value runs to the end of the text: all of it is hidden.
      const size_t stop = end == std::string::npos ? text.size() : end;
      const std::string shown = "\"" + Mask(text.substr(i + 1, stop - i - 1)) + "\"";
      text.replace(i, (end == std::string::npos ? text.size() : end + 1) - i, shown);
    }
  }
  return text;
}

}  // namespace

std::string Mask(const std::string& secret) { return secret.empty() ? "<empty>" : "<redacted>"; }

std::string MaskSecretMembers(const std::string& body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return MaskText(body);
  MaskJson(parsed);
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ParserText(const std::exception& error) { return mvkfl::util::JsonErrorText(error); }

std::string MaskOccurrences(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  const std::string mask = Mask(secret);
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
    text.replace(at, secret.size(), mask);
  return text;
}

}  // namespace mvkreg::authority::detail
