/*
 * Fills the request option types from the caller's arguments, with no check of their content here.
 */
#include <mvkfl/rest/options.h>

namespace mvkfl::rest {

Bearer::Bearer(const std::string& text) : UniqueStrType(text) {}
Bearer::Bearer(const char* text) : UniqueStrType(text) {}
Body::Body(const std::string& text) : UniqueStrType(text) {}
Body::Body(const char* text) : UniqueStrType(text) {}
ContentType::ContentType(const std::string& text) : UniqueStrType(text) {}
ContentType::ContentType(const char* text) : UniqueStrType(text) {}
UserAgent::UserAgent(const std::string& text) : UniqueStrType(text) {}
UserAgent::UserAgent(const char* text) : UniqueStrType(text) {}

Parameters::Parameters(std::initializer_list<std::pair<std::string, std::string>> pairs) : parameters(pairs) {}

Text::Text(std::string content) : text(std::move(content)) {}
Text::Text(const char* content) : text(content) {}

// Members and parameters share their names. Inside the parentheses the name means the parameter,
// so the move empties the argument and not the member.
File::File(std::string filename, std::function<bool(char*, size_t&)> reader)
    : filename(std::move(filename)), reader(std::move(reader)) {}

// The file comes by const reference and is not moved from, so the caller can use it for another
// part; name and content type are moved out of the by-value parameters.
Part::Part(const File& file, std::string name, std::string contentType)
    : name(std::move(name)), content(file), contentType(std::move(contentType)) {}
Part::Part(const Text& text, std::string name, std::string contentType)
    : name(std::move(name)), content(text), contentType(std::move(contentType)) {}

// The elements of an initializer_list are const, so parts can be copied out of it but not moved.
Multipart::Multipart(std::initializer_list<Part> parts) : parts(parts) {}

bool Multipart::empty() const { return parts.empty(); }

}  // namespace mvkfl::rest
