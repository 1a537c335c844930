// hostkit's path on any text: decomposition and the normal form never fail on valid text, the
// parts agree with each other, and the normal form is stable.
#include <mvk/filesystem/path.h>
#include <mvk/string/utf.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!mvk::string::IsValidUtf8(text)) return 0;
  const mvk::filesystem::path p(text);
  if (p.root_name().string() + p.root_directory().string() != p.root_path().string()) std::abort();
  // A name with ':' names a stream, which stem and extension leave out.
  const std::string name = p.filename().string();
  if (name.find(':') == std::string::npos && p.stem().string() + p.extension().string() != name) std::abort();
  (void)p.relative_path();
  (void)p.parent_path();
  size_t parts = 0;
  for (auto it = p.begin(); it != p.end() && parts < 100000; ++it) ++parts;
  const mvk::filesystem::path normal = p.lexically_normal();
  // Stable, except where a name holding ':' becomes a root name once what stood before it is gone.
  if (text.find(':') == std::string::npos && normal.lexically_normal().string() != normal.string()) std::abort();
  if (p.compare(p) != 0 || p.compare(text) != 0) std::abort();
  return 0;
}
