/*
 * Stores typed options in the fields of Config, where the argument's type alone picks the overload
 * and so the field. Setting the same kind of option again replaces the earlier value.
 */
#include <mvkfl/rest/config.h>

namespace mvkfl::rest {

void Config::Set(const RequestType& option) { requestType = option; }
void Config::Set(const Bearer& option) { bearer = option; }
void Config::Set(const Body& option) { body = option; }
void Config::Set(const ContentType& option) { contentType = option; }
// Assigns the whole map, so headers from an earlier call are dropped, not merged.
void Config::Set(const std::map<std::string, std::string, detail::CaseInsensitiveCompare>& option) { headers = option; }
void Config::Set(const Multipart& option) { multipart = option; }
void Config::Set(const Parameters& option) { parameters = option; }
void Config::Set(const Url& option) { url = option; }
// The three callback overloads differ only in signature: a lambda taking (int, const std::string&)
// fits this one alone.
void Config::Set(std::function<void(int, const std::string&)> callback) { logCallback = std::move(callback); }
void Config::Set(std::function<bool(char*, size_t&)> callback) { readCallback = std::move(callback); }
void Config::Set(std::function<bool(const std::string&)> callback) { dataCallback = std::move(callback); }
void Config::Set(const std::shared_ptr<CancellationToken>& option) { cancellationToken = option; }
void Config::Set(const HeartbeatInterval& option) { heartbeatInterval = option; }
void Config::Set(const ConnectTimeout& option) { connectTimeout = option; }
void Config::Set(const RequestTimeout& option) { requestTimeout = option; }
void Config::Set(const MaxDownloadBytes& option) { maxDownloadBytes = option; }

}  // namespace mvkfl::rest
