/*
 * Turns the negative codes of the zip library, and of the code around it, into the sentences that
 * end its error messages.
 */
#include <mvkfl/util/zip.h>

#include <fmt/format.h>

namespace mvkfl::util::zip::detail {

// The cases repeat the numbers behind the named constants, such as -111 for kOpenError in
// archive_stream.h, so a constant and its case have to change together. Codes without a case keep
// their number in the text: -2 gives "An unknown error occurred: [-2]". Success has no case
// either, so callers test for 0 before asking.
std::string ErrorText(int32_t code) {
  switch (code) {
    case -1: return "A stream error occurred.";
    case -3: return "A data error occurred.";
    case -4: return "A memory allocation error occurred.";
    case -5: return "A buffer error occurred.";
    case -6: return "A version error occurred.";
    case -100: return "An end of list error occurred.";
    case -101: return "An end of stream error occurred.";
    case -102: return "An invalid parameter error occurred.";
    case -103: return "A file format error occurred.";
    case -104: return "An internal library error occurred.";
    case -105: return "A CRC error occurred.";
    case -106: return "A cryptography error occurred.";
    case -107: return "A does not exist error occurred.";
    case -108: return "An invalid password error occurred.";
    case -109: return "A library support error occurred.";
    case -110: return "A hash error occurred.";
    case -111: return "A stream open error occurred.";
    case -112: return "A stream close error occurred.";
    case -113: return "A stream seek error occurred.";
    case -114: return "A stream tell error occurred.";
    case -115: return "A stream read error occurred.";
    case -116: return "A stream write error occurred.";
    case -117: return "A signing error occurred.";
    case -118: return "A symbolic link error occurred.";
    default: return fmt::format("An unknown error occurred: [{}]", code);
  }
}

}  // namespace mvkfl::util::zip::detail
