// Zip reading, archives and gzip, checked against the zip, unzip and gzip programs and against
// hostile archives that the test builds with python's zipfile module.
#include <gtest/gtest.h>
#include <mvktest/error_of.h>
#include <mvktest/temp_dir.h>

#include <mvkfl/util/archive.h>
#include <mvkfl/util/gzip.h>
#include <mvkfl/util/zip.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mvktest/child.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <tuple>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using mvkfl::util::zip::Reader;

// A file that cannot be opened reads as an empty string, not as an error, so a missing file fails
// only where other content is expected.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// Returns the raw wait status, so callers compare only with 0. In a chain such as "cd X && zip Y"
// the redirection applies to the last command alone. Callers put paths in single quotes
// themselves.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof(two), "%02X", b);
    out += two;
  }
  return out;
}

// The tree below root as "path -> content" lines: files by content, links by target.
std::string Tree(const fs::path& root) {
  std::vector<std::string> lines;
  // By default the iterator does not descend into linked folders, so a link adds one line and a
  // cycle of links cannot trap the walk.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // The link test comes first because is_directory follows links and would list a link to a
    // folder as a folder. The content hash is compared only within one run, so its value need not
    // be stable between builds.
    if (it->is_symlink())
      lines.push_back(rel + " -> link " + fs::read_symlink(it->path()).string());
    else if (it->is_directory())
      lines.push_back(rel + "/");
    else
      lines.push_back(rel + " -> " + std::to_string(std::hash<std::string>{}(Read(it->path()))) + " " +
                      std::to_string(fs::file_size(it->path())));
  }
  // Directory order is unspecified; without sorting, two equal trees could give different text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

constexpr auto Failure = &mvktest::ErrorOf<std::runtime_error>;

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tree with a folder, an empty file, a 10 MiB file, a UTF-8 name and a symbolic link.
    src = dir.path() / "src" / "tree";
    Write(src / "folder" / "inner.txt", "inner text\n");
    Write(src / "empty", "");
    std::string big(10 << 20, '\0');
    // The fixed seed makes the same 10,485,760 bytes on each run. Four letters carry two bits per
    // byte, so the file compresses well but not to nothing.
    std::mt19937 random(7);
    for (auto& c : big) c = static_cast<char>('a' + random() % 4);
    Write(src / "big.bin", big);
    Write(src / "caf\xc3\xa9.txt", "utf-8 name");
    // The relative target resolves inside whatever copy of the tree holds the link, so extracted
    // copies can be compared by target text.
    fs::create_symlink("folder/inner.txt", src / "link");
  }
  mvktest::TempDir dir{"mvkzip"};
  fs::path src;
};

TEST(Gzip, BytesOfTheLibraryAndRoundTripsThroughGzip) {
  EXPECT_EQ(Hex(mvkfl::util::gzip::Compress("", 0)), "1F8B080000000000000303000000000000000000");
  EXPECT_EQ(Hex(mvkfl::util::gzip::Compress("abc", 3)), "1F8B08000000000000034B4C4A0600C241243503000000");
  mvktest::TempDir dir("mvkgzip");
  std::string random(1 << 20, '\0');
  std::mt19937 engine(3);
  for (auto& c : random) c = static_cast<char>(engine());
  for (const std::string& input : {std::string(), std::string("x"), std::string("abc"), random}) {
    const auto packed = mvkfl::util::gzip::Compress(input.data(), input.size());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before gzip opens it.
    std::ofstream(dir / "data.gz", std::ios::binary)
        .write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
    // gzip replaces data.gz with data. From the second input on, data is left from the round
    // before, and -f lets it be overwritten.
    ASSERT_EQ(Shell("gzip -d -f '" + dir / "data.gz" + "'"), 0);
    EXPECT_TRUE(Read(dir / "data") == input) << input.size() << " bytes do not come back";
  }
}

TEST_F(ZipTest, ArchivesOfTheZipProgramReadAndExtractLikeUnzip) {
  const std::string archive = dir / "theirs.zip";
  ASSERT_EQ(Shell("cd '" + (dir.path() / "src").string() + "' && zip -r -9 -y '" + archive + "' tree"), 0);
  Reader reader(archive);
  EXPECT_TRUE(reader.EntryExists("tree/big.bin"));
  EXPECT_FALSE(reader.EntryExists("tree/BIG.bin"));
  reader.OpenEntry("tree/folder/inner.txt");
  EXPECT_EQ(reader.ReadEntry(nullptr, 0), 11);
  char buffer[4];
  EXPECT_EQ(reader.ReadEntry(buffer, 4), 4);
  EXPECT_EQ(reader.ReadEntry(buffer, 4), 4);
  reader.CloseEntry();  // drains the last three bytes
  reader.OpenEntry("tree/big.bin");
  reader.OpenEntry("tree/empty");  // the first closes without being read
  EXPECT_EQ(reader.ReadEntry(buffer, 4), 0);
  reader.CloseEntry();

  ASSERT_EQ(Shell("unzip -q '" + archive + "' -d '" + dir / "by-unzip" + "'"), 0);
  reader.ExtractAll(dir / "ours");
  EXPECT_EQ(Tree(dir.path() / "ours"), Tree(dir.path() / "by-unzip"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "ours/tree/link"));
  EXPECT_EQ(Failure([&] { reader.ExtractAll(dir / "ours"); }),
            "The destination directory '" + dir / "ours" + "' already exists.");
  // A dangling link planted at the destination is not followed.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "planted");
  EXPECT_EQ(Failure([&] { reader.ExtractAll(dir / "planted"); }),
            "The destination directory '" + dir / "planted" + "' already exists.");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  reader.ExtractAll(dir / "deep/er/");  // missing parents are made, a trailing '/' is fine
  EXPECT_EQ(Tree(dir.path() / "deep/er"), Tree(dir.path() / "by-unzip"));
  EXPECT_EQ(Failure([&] { reader.OpenEntry("none"); }),
            "Could not locate entry with name 'none'. A does not exist error occurred.");
  EXPECT_EQ(Failure([&] { Reader(dir / "absent.zip"); }).rfind("Could not open archive '", 0), 0u);
  Write(dir.path() / "not.zip", "plain text, no archive");
  EXPECT_EQ(Failure([&] { Reader(dir / "not.zip"); }),
            "Could not open archive '" + dir / "not.zip" + "'. A file format error occurred. It holds no end of central "
            "directory record.");
}

TEST_F(ZipTest, OurArchivesTestAndExtractWithUnzip) {
  const std::string archive = dir / "ours.zip";
  ASSERT_TRUE(mvkfl::util::archive::Compress({src.string()}, archive).HasValue());
  EXPECT_EQ(Shell("unzip -t -q '" + archive + "'"), 0);
  ASSERT_EQ(Shell("unzip -q '" + archive + "' -d '" + dir / "by-unzip" + "'"), 0);
  EXPECT_EQ(Tree(dir.path() / "by-unzip" / "tree"), Tree(src));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "by-unzip/tree/link"));
  ASSERT_TRUE(mvkfl::util::archive::Extract(archive, dir / "ours").HasValue());
  EXPECT_EQ(Tree(dir.path() / "ours" / "tree"), Tree(src));

  // The failing results.
  const auto none = mvkfl::util::archive::Compress({}, dir / "x.zip");
  EXPECT_EQ(none.Reason(), "No paths have been provided to compress.");
  EXPECT_FALSE(fs::exists(dir.path() / "x.zip"));
  EXPECT_EQ(mvkfl::util::archive::Compress({src.string()}, "").Reason(),
            "No destination file path for compression has been provided.");
  const auto missing = mvkfl::util::archive::Compress({(src / "empty").string(), dir / "gone", (src / "big.bin").string()},
                                                      dir / "partial.zip");
  EXPECT_EQ(missing.Reason(), "Could not add file '" + dir / "gone" + "' to archive '" + dir / "partial.zip" +
                                  "'.  Error: -107");
  Reader partial(dir / "partial.zip");
  EXPECT_TRUE(partial.EntryExists("empty"));
  EXPECT_FALSE(partial.EntryExists("big.bin")) << "the paths after a missing one are not added";
  EXPECT_EQ(mvkfl::util::archive::Compress({src.string()}, dir / "no/such/folder.zip").Reason(),
            "Could not create archive '" + dir / "no/such/folder.zip" + "'.  Error: -111 '" + dir / "no" +
                "': No such file or directory.");
  EXPECT_EQ(mvkfl::util::archive::Extract(dir / "none.zip", dir / "out").Reason().rfind(
                "Could not extract files from archive '" + dir / "none.zip" + "'.  Error: Could not open archive", 0),
            0u);
}

TEST_F(ZipTest, HostileArchivesWriteNothingOutsideTheDestination) {
  // Each archive: a harmless entry first, then the hostile one(s).
  const std::string builder =
      "import sys, zipfile\n"
      "path, kind = sys.argv[1], sys.argv[2]\n"
      "z = zipfile.ZipFile(path, 'w')\n"
      "z.writestr('first.txt', 'fine')\n"
      "def link(name, target):\n"
      "    info = zipfile.ZipInfo(name)\n"
      "    info.create_system = 3\n"
      "    info.external_attr = (0o120777 << 16)\n"
      "    z.writestr(info, target)\n"
      "if kind == 'dotdot': z.writestr('../escaped.txt', 'x')\n"
      "if kind == 'absolute': z.writestr('/tmp/mvk-zip-absolute.txt', 'x')\n"
      "if kind == 'drive': z.writestr('C:\\\\escaped.txt', 'x')\n"
      "if kind == 'backslash': z.writestr('a\\\\..\\\\..\\\\escaped.txt', 'x')\n"
      "if kind == 'link_out':\n"
      "    link('etc', '" + (dir.path() / "outside").string() + "')\n"
      "    z.writestr('etc/escaped.txt', 'x')\n"
      "if kind == 'link_climb':\n"
      "    link('up', '../..')\n"
      "    z.writestr('up/escaped.txt', 'x')\n"
      "if kind == 'link_then_file':\n"
      "    link('inner', 'first.txt')\n"
      "    z.writestr('inner', 'overwrite through the link')\n"
      "z.close()\n";
  // Backslashes pass two levels of escaping: four in the C++ source are two in the script and one
  // in the entry name, giving C:\escaped.txt. link() stores a symbolic link by marking the entry
  // as made on Unix with mode 0o120777 and using the target as its content; link_then_file stores
  // two entries named inner.
  Write(dir.path() / "build.py", builder);
  // The target of link_out must exist, or a write through the link would fail by itself and the
  // check below would prove nothing.
  fs::create_directories(dir.path() / "outside");
  for (const std::string kind :
       {"dotdot", "absolute", "drive", "backslash", "link_out", "link_climb", "link_then_file"}) {
    const std::string archive = dir / (kind + ".zip");
    ASSERT_EQ(Shell("/usr/bin/python3 '" + dir / "build.py" + "' '" + archive + "' " + kind), 0) << kind;
    const fs::path destination = dir.path() / "dest" / kind;
    Reader reader(archive);
    const std::string failure = Failure([&] { reader.ExtractAll(destination.string()); });
    EXPECT_EQ(failure.rfind("Refusing to extract the entry '", 0), 0u) << kind << ": " << failure;
    // For link_then_file this also shows that first.txt was not overwritten through the link
    // inner.
    EXPECT_EQ(Read(destination / "first.txt"), "fine") << kind << ": the entries before it stay";
    // These are the places where a followed path would land: dotdot and backslash climb one level
    // from the destination to dest, link_climb climbs two to the root of the temporary folder, and
    // link_out leads to outside.
    EXPECT_FALSE(fs::exists(dir.path() / "dest" / "escaped.txt")) << kind;
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt")) << kind;
    EXPECT_FALSE(fs::exists(dir.path() / "outside" / "escaped.txt")) << kind;
    EXPECT_FALSE(fs::exists("/tmp/mvk-zip-absolute.txt")) << kind;
  }
}

// Archives that other tools write, built by python's zipfile (patched where zipfile cannot write
// a case): each kind in its own archive.
constexpr const char* kBuilder = R"(import struct, sys, zipfile
path, kind = sys.argv[1], sys.argv[2]
def headers(b, name):
    n = name.encode()
    found = []
    for sig, at_name, at_len in ((b'PK\x03\x04', 30, 26), (b'PK\x01\x02', 46, 28)):
        i = b.find(sig)
        while i >= 0:
            length = struct.unpack_from('<H', b, i + at_len)[0]
            if bytes(b[i + at_name:i + at_name + length]) == n: found.append((sig, i))
            i = b.find(sig, i + 4)
    return found
def link(z, name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    z.writestr(info, target)
def entry(z, name, data, mode):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    z.writestr(info, data)
z = zipfile.ZipFile(path, 'w')
if kind == 'methods':
    z.writestr('bz.txt', 'bzip2 text ' * 100, zipfile.ZIP_BZIP2)
    z.writestr('lzma.txt', 'lzma text ' * 100, zipfile.ZIP_LZMA)
    z.writestr('ppmd.txt', 'ppmd text')
    z.writestr('secret.txt', 'not really encrypted')
if kind == 'crc':
    z.writestr('bad.txt', 'A' * 1000)
    z.writestr('good.txt', 'good text')
if kind == 'nul':
    z.writestr('a\x01b', 'x')
if kind in ('shared', 'overlap'):
    z.writestr('a', 'a' * 100)
    z.writestr('b', 'b' * 100)
if kind == 'dotlink':
    link(z, 'l1', '.')
    link(z, 'l2', 'l1/..')
if kind == 'uplink':
    z.writestr('d/', '')
    link(z, 'd/up', '..')
    link(z, 'd/up2', 'up/..')
if kind == 'goodlinks':
    z.writestr('d/f.txt', 'inside')
    link(z, 'd/up', '..')
    link(z, 'l', 'd/up/d/f.txt')
    link(z, 'later', 'not/yet/there')
if kind == 'modes':
    entry(z, 'run.sh', '#!/bin/sh\n', 0o104777)
    entry(z, 'private', 'mine', 0o100700)
    entry(z, 'shared/', '', 0o40777)
    entry(z, 'shared/x', 'x', 0o100666)
    entry(z, 'locked/', '', 0o40500)
if kind == 'many':
    for i in range(20000): z.writestr('f%d/e%d' % (i % 20, i), 'entry %d' % i)
z.close()
b = bytearray(open(path, 'rb').read())
if kind == 'methods':
    for sig, i in headers(b, 'ppmd.txt'): struct.pack_into('<H', b, i + (8 if sig == b'PK\x03\x04' else 10), 98)
    for sig, i in headers(b, 'secret.txt'):
        at = i + (6 if sig == b'PK\x03\x04' else 8)
        struct.pack_into('<H', b, at, struct.unpack_from('<H', b, at)[0] | 1)
if kind == 'crc':
    i = headers(b, 'bad.txt')[0][1]
    b[i + 30 + 7 + 500] ^= 1
if kind == 'nul':
    b = b.replace(b'a\x01b', b'a\x00b')
if kind == 'shared':
    c = [i for sig, i in headers(b, 'b') if sig == b'PK\x01\x02'][0]
    struct.pack_into('<I', b, c + 42, 0)
if kind == 'overlap':
    c = [i for sig, i in headers(b, 'a') if sig == b'PK\x01\x02'][0]
    struct.pack_into('<I', b, c + 20, 150)
open(path, 'wb').write(b)
)";

class ZipFormats : public ::testing::Test {
 protected:
  std::string Build(const std::string& kind) {
    if (!fs::exists(dir.path() / "build.py")) Write(dir.path() / "build.py", kBuilder);
    const std::string archive = dir / (kind + ".zip");
    EXPECT_EQ(Shell("/usr/bin/python3 '" + dir / "build.py" + "' '" + archive + "' " + kind), 0) << kind;
    return archive;
  }
  static std::string ReadWhole(Reader& reader, const std::string& name) {
    reader.OpenEntry(name);
    std::string text;
    char buffer[333];
    for (int64_t n; (n = reader.ReadEntry(buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    reader.CloseEntry();
    return text;
  }
  mvktest::TempDir dir{"mvkzipfmt"};
};

// zip64 records as Info-ZIP writes them: the real sizes, the exact bytes, and a changed byte
// caught by the CRC.
TEST_F(ZipFormats, Zip64OfInfoZip) {
  std::string text(300000, '\0');
  std::mt19937 random(5);
  for (auto& c : text) c = static_cast<char>('a' + random() % 3);
  Write(dir.path() / "in" / "data.txt", text);
  Write(dir.path() / "in" / "small.txt", "small");
  for (const std::string level : {"-9", "-0"}) {
    const std::string archive = dir / ("z64" + level + ".zip");
    ASSERT_EQ(Shell("cd '" + dir / "in" + "' && zip -q -fz " + level + " '" + archive + "' data.txt small.txt"), 0);
    Reader reader(archive);
    const auto entries = reader.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].size, 300000);
    EXPECT_EQ(entries[1].size, 5);
    EXPECT_TRUE(ReadWhole(reader, "data.txt") == text) << level;
    EXPECT_EQ(ReadWhole(reader, "small.txt"), "small");
  }
  // A stored entry with one byte changed: its last read fails with the CRC text.
  std::string bytes = Read(dir.path() / "z64-0.zip");
  const size_t at = bytes.find(text.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1000] ^= 1;
  Write(dir.path() / "flipped.zip", bytes);
  Reader flipped(dir / "flipped.zip");
  EXPECT_EQ(Failure([&] { ReadWhole(flipped, "data.txt"); }), "Could not read entry. A CRC error occurred.");
  EXPECT_EQ(ReadWhole(flipped, "small.txt"), "small");
}

TEST_F(ZipFormats, MethodsAndEncryption) {
  Reader reader(Build("methods"));
  EXPECT_EQ(ReadWhole(reader, "bz.txt"), [] {
    std::string t;
    for (int i = 0; i < 100; ++i) t += "bzip2 text ";
    return t;
  }());
  // Methods this system's library does not decompress: LZMA (14) and PPMd (98).
  EXPECT_EQ(Failure([&] { reader.OpenEntry("lzma.txt"); }),
            "Could not open entry with name 'lzma.txt'. A library support error occurred. Its compression method 14 "
            "cannot be decompressed.");
  EXPECT_EQ(Failure([&] { reader.OpenEntry("ppmd.txt"); }),
            "Could not open entry with name 'ppmd.txt'. A library support error occurred. Its compression method 98 "
            "cannot be decompressed.");
  EXPECT_EQ(Failure([&] { reader.OpenEntry("secret.txt"); }),
            "Could not open entry with name 'secret.txt'. A cryptography error occurred. The entry is encrypted, and "
            "no password is given.");
  EXPECT_EQ(Failure([&] { reader.ExtractEntry((dir / "x").c_str()); }), "No entry is open to be extracted.");
  EXPECT_NE(Failure([&] { reader.ExtractAll(dir / "all"); }).find("'lzma.txt'"), std::string::npos);
  EXPECT_EQ(Read(dir.path() / "all" / "bz.txt").size(), 1100u);
  EXPECT_FALSE(fs::exists(dir.path() / "all" / "lzma.txt")) << "no raw bytes are written as the entry";
  EXPECT_FALSE(fs::exists(dir.path() / "all" / "secret.txt"));
}

TEST_F(ZipFormats, DamagedAndHostileLayouts) {
  // No entries: it opens and lists nothing.
  EXPECT_TRUE(Reader(Build("empty")).Entries().empty());
  // After a CRC failure the same Reader reads on; extraction leaves no part of the failed file.
  Reader crc(Build("crc"));
  EXPECT_EQ(Failure([&] { ReadWhole(crc, "bad.txt"); }), "Could not read entry. A CRC error occurred.");
  EXPECT_EQ(ReadWhole(crc, "good.txt"), "good text");
  EXPECT_EQ(Failure([&] { crc.ExtractAll(dir / "crc-out"); }), "Could not extract the entry 'bad.txt': A CRC error occurred.");
  EXPECT_FALSE(fs::exists(dir.path() / "crc-out" / "bad.txt"));
  EXPECT_EQ(ReadWhole(crc, "good.txt"), "good text");
  // A name holding a NUL is refused at listing; so are entries that share their data.
  EXPECT_EQ(Failure([&] { Reader reader(Build("nul")); }),
            "Could not enumerate all entries in the archive. A file format error occurred. The name of entry 0 holds a "
            "NUL character.");
  for (const std::string kind : {"shared", "overlap"}) {
    const std::string archive = Build(kind);
    EXPECT_EQ(Failure([&] { Reader reader(archive); }),
              "Could not open archive '" + archive + "'. A file format error occurred. Its entries overlap (possible zip bomb).")
        << kind;
    if (kind == "shared") {
      EXPECT_NE(Shell("unzip -t -q '" + archive + "'"), 0) << "unzip refuses it too";
    }
  }
}

// Archives laid out byte by byte: end records that name other directories than the one a
// reader checks (a bomb of 200 entries over one deflated MiB beside a decoy of 200 empty files),
// and valid layouts that are easy to refuse by mistake.
constexpr const char* kCrafted = R"(import struct, sys, zlib, zipfile
path, kind = sys.argv[1], sys.argv[2]
def local(name, comp, crc, usize, method):
    n = name.encode()
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0, crc, len(comp), usize, len(n), 0) + n + comp
def central(name, crc, csize, usize, offset, method):
    n = name.encode()
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x314, 20, 0, method, 0, 0, crc, csize, usize,
                       len(n), 0, 0, 0, 0, 0o100644 << 16, offset) + n
def eocd(count, size, offset, comment=b''):
    return struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, size, offset, len(comment)) + comment
def eocd64(count, size, offset):
    return struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, size, offset)
def locator(offset):
    return struct.pack('<IIQI', 0x07064b50, 0, offset, 1)
big = bytes(1 << 20)
c = zlib.compressobj(9, zlib.DEFLATED, -15)
packed = c.compress(big) + c.flush()
out = bytearray()
empties = []
for i in range(200):
    empties.append(len(out))
    out += local('f%03d' % i, b'', 0, 0, 0)
at = len(out)
out += local('big', packed, zlib.crc32(big), len(big), 8)
bomb = b''.join(central('f%03d' % i, zlib.crc32(big), len(packed), len(big), at, 8) for i in range(200))
decoy = b''.join(central('f%03d' % i, 0, 0, 0, empties[i], 0) for i in range(200))
def directory(records):
    at = len(out)
    out.extend(records)
    return at
if kind == 'bomb':
    out += eocd(200, len(bomb), directory(bomb))
if kind == 'two_ends':
    b = directory(bomb)
    out += eocd(200, len(bomb), b)
    out += eocd(200, len(decoy), directory(decoy))
if kind == 'two_ends_decoy_first':
    d = directory(decoy)
    out += eocd(200, len(decoy), d)
    out += eocd(200, len(bomb), directory(bomb))
if kind == 'locator':
    b, d = directory(bomb), directory(decoy)
    z = len(out)
    out += eocd64(200, len(bomb), b) + locator(z) + eocd(200, len(decoy), d)
if kind == 'entries65535':
    z = zipfile.ZipFile(path, 'w')
    for i in range(65535): z.writestr('e%d' % i, '')
    z.close()
if kind == 'directory_at_ffffffff':
    f = open(path, 'wb')
    f.write(local('a.txt', b'hello', zlib.crc32(b'hello'), 5, 0))
    f.seek(0xFFFFFFFF)
    record = central('a.txt', zlib.crc32(b'hello'), 5, 5, 0, 0)
    f.write(record + eocd(1, len(record), 0xFFFFFFFF))
    f.close()
if kind == 'stub':
    z = zipfile.ZipFile(path, 'w')
    z.writestr('a.txt', 'after the stub')
    z.close()
    data = open(path, 'rb').read()
    open(path, 'wb').write(b'#!/bin/sh\nexit 0\n' + data)
    assert zipfile.ZipFile(path).read('a.txt') == b'after the stub'
if out and kind not in ('entries65535', 'directory_at_ffffffff', 'stub'):
    open(path, 'wb').write(out)
)";

// Whatever end record a reader picks, the directory checked for overlaps is the one extracted:
// an archive whose end records name different directories is refused.
TEST_F(ZipFormats, EveryDirectoryTheLibraryMightReadIsChecked) {
  Write(dir.path() / "crafted.py", kCrafted);
  const auto build = [&](const std::string& kind) {
    const std::string archive = dir / (kind + ".zip");
    EXPECT_EQ(Shell("/usr/bin/python3 '" + dir / "crafted.py" + "' '" + archive + "' " + kind), 0) << kind;
    return archive;
  };
  const std::pair<const char*, const char*> cases[] = {
      {"bomb", "Its entries overlap (possible zip bomb)."},
      {"two_ends", "It holds more than one central directory."},
      {"two_ends_decoy_first", "It holds more than one central directory."},
      {"locator",
       "Its zip64 end of central directory record and its end of central directory record name different "
       "directories."},
  };
  for (const auto& [kind, problem] : cases) {
    const std::string archive = build(kind);
    EXPECT_EQ(Failure([&] { Reader reader(archive); }),
              "Could not open archive '" + archive + "'. A file format error occurred. " + problem)
        << kind;
    const fs::path out = dir.path() / (std::string("out-") + kind);
    EXPECT_FALSE(mvkfl::util::archive::Extract(archive, out).HasValue()) << kind;
    EXPECT_FALSE(fs::exists(out / "f000")) << kind;
  }
}

TEST_F(ZipFormats, ValidLayoutsThatLookOdd) {
  Write(dir.path() / "crafted.py", kCrafted);
  const auto build = [&](const std::string& kind) {
    const std::string archive = dir / (kind + ".zip");
    EXPECT_EQ(Shell("/usr/bin/python3 '" + dir / "crafted.py" + "' '" + archive + "' " + kind), 0) << kind;
    return archive;
  };
  // 65535 entries fill the count field without a zip64 record.
  Reader many(build("entries65535"));
  ASSERT_EQ(many.Entries().size(), 65535u);
  EXPECT_EQ(many.Entries().back().name, "e65534");
  // A directory at offset 0xFFFFFFFF, the value that means "see zip64" when a zip64 record is there
  // (a sparse file of 4 GiB).
  Reader far(build("directory_at_ffffffff"));
  EXPECT_EQ(ReadWhole(far, "a.txt"), "hello");
  // A stub before the archive with the offsets left as they were: the library does not read it,
  // and the text says why.
  const std::string stub = build("stub");
  EXPECT_EQ(Failure([&] { Reader reader(stub); }),
            "Could not open archive '" + stub +
                "'. A file format error occurred. Its central directory starts 17 bytes after where it says: data "
                "was put before the archive without its offsets being moved (as a self-extracting stub is), and the "
                "zip library does not read such an archive.");
}

// A link's target is resolved on disk, through the links extracted before it.
TEST_F(ZipFormats, LinksResolvedThroughEarlierLinks) {
  for (const std::string kind : {"dotlink", "uplink"}) {
    Reader reader(Build(kind));
    const fs::path out = dir.path() / ("out-" + kind);
    EXPECT_EQ(Failure([&] { reader.ExtractAll(out); }).rfind("Refusing to extract the entry '", 0), 0u) << kind;
    EXPECT_FALSE(fs::is_symlink(out / (kind == "dotlink" ? "l2" : "d/up2"))) << kind;
  }
  Reader good(Build("goodlinks"));
  good.ExtractAll(dir / "good");
  EXPECT_EQ(Read(dir.path() / "good" / "l"), "inside");
  EXPECT_EQ(fs::read_symlink(dir.path() / "good" / "later"), "not/yet/there");
}

// No group or other write, set-id or sticky bit from an archive; owners' and execute bits stay.
TEST_F(ZipFormats, ModesAreMasked) {
  Reader reader(Build("modes"));
  reader.ExtractAll(dir / "m");
  const auto mode = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir.path() / "m" / name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("run.sh"), 0755u);
  EXPECT_EQ(mode("private"), 0700u);
  EXPECT_EQ(mode("shared"), 0755u);
  EXPECT_EQ(mode("shared/x"), 0644u);
  EXPECT_EQ(mode("locked"), 0500u);
  ::chmod((dir.path() / "m" / "locked").c_str(), 0755);
}

// A second user swaps the destination for a link to a root-only folder while many entries are
// extracted: every write goes to the folder that was made.
TEST_F(ZipFormats, SwappedDestinationRedirectsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to race the extraction as a second user";
  const std::string archive = Build("many");
  const fs::path parent = dir.path() / "shared";
  const fs::path guarded = dir.path() / "guarded";
  fs::create_directories(parent);
  fs::create_directories(guarded);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(guarded.c_str(), 0700);
  ASSERT_EQ(::chown(parent.c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
  const fs::path destination = parent / "out";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    ::close(ready[0]);
    if (!mvktest::BecomeOtherUser()) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    // The name always stands for something: the folder or a link to the guarded one, swapped
    // in one step. Bounded: the parent kills it after the extraction.
    ::symlink(guarded.c_str(), (parent / "bait").c_str());
    // From the first folder on: the extraction is under way.
    for (int i = 0; i < 100000 && ::access((destination / "f0").c_str(), F_OK) != 0; ++i) ::usleep(100);
    for (int i = 0; i < 10000000; ++i)
      ::renameat2(AT_FDCWD, destination.c_str(), AT_FDCWD, (parent / "bait").c_str(), RENAME_EXCHANGE);
    ::_exit(0);
  }
  ::close(ready[1]);
  char go;
  ASSERT_EQ(::read(ready[0], &go, 1), 1);
  ::close(ready[0]);
  Reader reader(archive);
  const std::string failure = Failure([&] { reader.ExtractAll(destination.string()); });
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_TRUE(fs::is_empty(guarded)) << "something landed in the guarded folder";
  // The extraction itself never fails, and the folder it made (under whichever name it has now)
  // holds every entry.
  EXPECT_EQ(failure, "<no exception>");
  const fs::path made = fs::is_symlink(destination) ? parent / "bait" : destination;
  EXPECT_EQ(Read(made / "f7" / "e19987"), "entry 19987");
}

// Root compresses a folder that a second user owns while that user swaps a subfolder for a link
// to a root-only folder: the guarded content never gets into an archive.
TEST_F(ZipFormats, CompressWalksTheTreeItListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to race the walk as a second user";
  const fs::path user = dir.path() / "user";
  const fs::path guarded = dir.path() / "guarded";
  Write(user / "sub" / "a.txt", "the user's own");
  Write(guarded / "secret.txt", "SECRET");
  ::chmod(guarded.c_str(), 0700);
  for (const fs::path& p : {user, user / "sub", user / "sub" / "a.txt"})
    ASSERT_EQ(::lchown(p.c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    if (!mvktest::BecomeOtherUser()) ::_exit(3);
    ::symlink(guarded.c_str(), (user / "bait").c_str());
    // Bounded: the parent kills it after the runs.
    for (int i = 0; i < 100000000; ++i)
      ::renameat2(AT_FDCWD, (user / "sub").c_str(), AT_FDCWD, (user / "bait").c_str(), RENAME_EXCHANGE);
    ::_exit(0);
  }
  int leaked = 0, written = 0;
  for (int run = 0; run < 1500; ++run) {
    const std::string archive = dir / "out.zip";
    if (!mvkfl::util::archive::Compress({user.string()}, archive).HasValue()) continue;
    ++written;
    Reader reader(archive);
    for (const auto& entry : reader.Entries()) {
      if (entry.name.back() == '/') continue;
      if (ReadWhole(reader, entry.name).find("SECRET") != std::string::npos) ++leaked;
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(leaked, 0) << "of " << written << " archives";
  EXPECT_GT(written, 0);
}

// A link on the way to a destination or into a tree is followed only where root or the caller
// owns it and no other user may write the folder holding it.
TEST_F(ZipFormats, LinksInTheGivenPathFollowTheRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant links as a second user";
  Write(dir.path() / "in" / "a.txt", "a");
  const std::string archive = dir / "a.zip";
  ASSERT_TRUE(mvkfl::util::archive::Compress({dir / "in"}, archive).HasValue());
  const fs::path user = dir.path() / "user";
  const fs::path guarded = dir.path() / "guarded";
  fs::create_directories(user);
  fs::create_directories(guarded);
  ::chmod(guarded.c_str(), 0700);
  ASSERT_EQ(::chown(user.c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
  // The user's link in the user's folder.
  fs::create_directory_symlink(guarded, user / "cache");
  ASSERT_EQ(::lchown((user / "cache").c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
  // Root's link in a folder that root alone may write.
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  const std::string refused = "the link '" + (user / "cache").string() +
                              "' is not followed: it is not root's or the caller's, or another user may write the "
                              "folder that holds it.";
  EXPECT_EQ(Failure([&] { Reader(archive).ExtractAll((user / "cache" / "out").string()); }),
            "Could not create the destination directory: " + refused);
  EXPECT_TRUE(fs::is_empty(guarded));
  Reader(archive).ExtractAll(dir / "alias/out");
  EXPECT_EQ(Read(dir.path() / "real" / "out" / "in" / "a.txt"), "a");
  // Root's link in the user's folder: the user could swap it.
  fs::remove(user / "cache");
  fs::create_directory_symlink(guarded, user / "cache");
  EXPECT_NE(Failure([&] { Reader(archive).ExtractAll((user / "cache" / "out").string()); }).find(refused),
            std::string::npos);
  // The same rule for the archive the reader opens, and for the paths Compress is given.
  fs::copy_file(archive, guarded / "a.zip");
  EXPECT_EQ(Failure([&] { Reader reader((user / "cache" / "a.zip").string()); }),
            "Could not open archive '" + (user / "cache" / "a.zip").string() + "'. A stream open error occurred. " +
                refused);
  Write(guarded / "secret.txt", "SECRET");
  EXPECT_EQ(mvkfl::util::archive::Compress({(user / "cache" / "secret.txt").string()}, dir / "b.zip").Reason(),
            "Could not add file '" + (user / "cache" / "secret.txt").string() + "' to archive '" + dir / "b.zip" +
                "'.  Error: -111 " + refused);
  // Missing parents of a destination get fixed modes, whatever the umask.
  const mode_t old = ::umask(0);
  Reader(archive).ExtractAll(dir / "made/deeper/out");
  ::umask(old);
  for (const std::string made : {"made", "made/deeper", "made/deeper/out"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }
}

// What stands in the way of an entry is named, with the entry of the table that fits.
TEST_F(ZipFormats, TextsNameWhatStoodInTheWay) {
  const std::string builder = R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
kind = sys.argv[2]
if kind == 'file_then_folder':
    z.writestr('x', 'file')
    z.writestr('x/', '')
if kind == 'folder_then_file':
    z.writestr('x/', '')
    z.writestr('x', 'file')
if kind == 'dot': z.writestr('.', 'file')
if kind == 'long': z.writestr('d/' + 'a' * 300, 'file')
z.close()
)";
  Write(dir.path() / "texts.py", builder);
  const std::pair<std::string, std::string> cases[] = {
      {"file_then_folder", "Could not extract the entry 'x/': A stream write error occurred. 'x' is a file where a "
                           "folder is needed."},
      {"folder_then_file", "Could not extract the entry 'x': A stream write error occurred. 'x' is a folder where a "
                           "file is to be written."},
      {"dot", "Refusing to extract the entry '.': its name names no file below the destination."},
      {"long", "Could not extract the entry 'd/" + std::string(300, 'a') + "': A stream write error occurred. 'd/" +
                   std::string(300, 'a') + "': File name too long."},
  };
  for (const auto& [kind, text] : cases) {
    const std::string archive = dir / (kind + ".zip");
    ASSERT_EQ(Shell("/usr/bin/python3 '" + dir / "texts.py" + "' '" + archive + "' " + kind), 0);
    EXPECT_EQ(Failure([&] { Reader(archive).ExtractAll(dir / ("out-" + kind)); }), text) << kind;
  }
  // A file the caller may not read is named.
  if (::geteuid() != 0) return;
  Write(dir.path() / "tree" / "private.txt", "root's");
  ::chmod((dir.path() / "tree" / "private.txt").c_str(), 0600);
  const fs::path out = dir.path() / "theirs";
  fs::create_directories(out);
  ASSERT_EQ(::chown(out.c_str(), mvktest::kOtherUid, mvktest::kOtherUid), 0);
  const std::string expected = "Could not create archive '" + (out / "t.zip").string() + "'.  Error: -111 '" +
                               (dir.path() / "tree" / "private.txt").string() +
                               "' cannot be opened: Permission denied.";
  const int rc = mvktest::RunInChild([&] {
    if (!mvktest::BecomeOtherUser()) return 3;
    const std::string reason = mvkfl::util::archive::Compress({dir / "tree"}, (out / "t.zip").string()).Reason();
    if (reason == expected) return 0;
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::is_empty(out)) << "the failed archive's temporary stayed";
}

// The archive's mode comes from its content, never from the umask: it grants no reader more than
// the most private file or folder in it does.
TEST_F(ZipFormats, ArchiveModesFollowTheContent) {
  Write(dir.path() / "open" / "a.txt", "a");
  Write(dir.path() / "private" / "p.txt", "p");
  ::chmod((dir.path() / "open").c_str(), 0755);
  ::chmod((dir.path() / "open" / "a.txt").c_str(), 0644);
  ::chmod((dir.path() / "private" / "p.txt").c_str(), 0600);
  fs::create_directories(dir.path() / "closed" / "inner");
  Write(dir.path() / "closed" / "inner" / "c.txt", "c");
  ::chmod((dir.path() / "closed" / "inner").c_str(), 0700);
  const std::tuple<const char*, mode_t, mode_t> cases[] = {
      {"open", 0, 0644}, {"open", 022, 0644}, {"open", 077, 0644}, {"private", 022, 0600}, {"closed", 022, 0600}};
  for (const auto& [folder, mask, expected] : cases) {
    const std::string archive = dir / "out.zip";
    fs::remove(archive);
    const mode_t old = ::umask(mask);
    const bool done = mvkfl::util::archive::Compress({dir / folder}, archive).HasValue();
    ::umask(old);
    ASSERT_TRUE(done) << folder;
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, expected) << folder << " with umask " << mask;
  }
  // Nothing but the archive is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"closed", "open", "out.zip", "private"}));
}

// Nothing waits on a FIFO: one given as the archive, or one swapped in for a listed file while
// Compress runs (small and large files alike).
TEST_F(ZipFormats, NothingBlocksOnAFifo) {
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.zip").c_str(), 0600), 0);
  EXPECT_EQ(Failure([&] { Reader reader(dir / "pipe.zip"); }),
            "Could not open archive '" + dir / "pipe.zip" + "'. A stream open error occurred. '" + dir / "pipe.zip" + "' is a FIFO, not a regular file.");
  EXPECT_FALSE(mvkfl::util::archive::Extract(dir / "pipe.zip", dir / "out").HasValue());
  const fs::path tree = dir.path() / "tree";
  Write(tree / "small.txt", "small");
  Write(tree / "large.bin", std::string((1 << 20) + 100, 'x'));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // In a child with a deadline, so that a hang fails the test instead of stalling it.
  const int rc = mvktest::RunInChild([&] {
    ::alarm(60);
    const pid_t swapper = ::fork();
    if (swapper == 0) {
      for (int i = 0; i < 100000000; ++i) {
        const char* name = i % 2 == 0 ? "small.txt" : "large.bin";
        ::renameat2(AT_FDCWD, (tree / name).c_str(), AT_FDCWD, (dir.path() / "fifo").c_str(), RENAME_EXCHANGE);
      }
      ::_exit(0);
    }
    int bad = 0;
    for (int run = 0; run < 300; ++run) {
      const auto result = mvkfl::util::archive::Compress({tree.string()}, dir / "out.zip");
      if (!result.HasValue() && result.Reason().find("'" + (tree / "").string()) == std::string::npos) {
        std::fprintf(stderr, "%s\n", result.Reason().c_str());
        ++bad;
      }
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    return bad == 0 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << "a failure that does not name the file, or a hang (-1)";
  // No temporary of a failed archive stays.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "pipe.zip" || name == "tree" || name == "fifo" || name == "out.zip") << name;
  }
}

// A log that grows while it is compressed: each archive holds what the file held when it was
// read, with a matching size and CRC.
TEST_F(ZipFormats, GrowingFilesCompress) {
  const fs::path logs = dir.path() / "logs";
  for (int i = 0; i < 300; ++i) Write(logs / ("log" + std::to_string(i) + ".txt"), "line\n");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) {
      std::ofstream(logs / ("log" + std::to_string(n % 300) + ".txt"), std::ios::app) << "another line\n";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int failed = 0;
  for (int run = 0; run < 5; ++run) {
    const std::string archive = dir / "logs.zip";
    const auto result = mvkfl::util::archive::Compress({logs.string()}, archive);
    if (!result.HasValue()) {
      ++failed;
      ADD_FAILURE() << result.Reason();
      continue;
    }
    Reader reader(archive);
    for (const auto& entry : reader.Entries()) {
      if (entry.name.back() != '/') {
        EXPECT_EQ(ReadWhole(reader, entry.name).rfind("line\n", 0), 0u) << entry.name;
      }
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failed, 0);
}

// More folders than Compress keeps open: the files of the others are read through their folders
// opened again, each checked to be the one listed.
TEST_F(ZipFormats, FilesOfManyFoldersAreRead) {
  for (int i = 0; i < 600; ++i) Write(dir.path() / "many" / ("d" + std::to_string(i)) / "f.txt", std::to_string(i));
  ASSERT_TRUE(mvkfl::util::archive::Compress({dir / "many"}, dir / "many.zip").HasValue());
  Reader reader(dir / "many.zip");
  for (int i = 0; i < 600; i += 37) EXPECT_EQ(ReadWhole(reader, "many/d" + std::to_string(i) + "/f.txt"), std::to_string(i));
  EXPECT_EQ(reader.Entries().size(), 1201u);
}

// What Compress writes: the archive skips itself, "." and ".." name their folders.
TEST_F(ZipFormats, CompressSkipsItsOwnArchiveAndNamesDotFolders) {
  Write(dir.path() / "work" / "a.txt", "a");
  Write(dir.path() / "work" / "sub" / "b.txt", "b");
  const std::string inside = dir / "work/self.zip";
  for (int round = 0; round < 2; ++round) {  // the second time the archive is already there
    ASSERT_TRUE(mvkfl::util::archive::Compress({dir / "work"}, inside).HasValue()) << round;
    Reader reader(inside);
    std::vector<std::string> names;
    for (const auto& e : reader.Entries()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"work/", "work/a.txt", "work/sub/", "work/sub/b.txt"})) << round;
  }
  const fs::path here = fs::current_path();
  fs::current_path(dir.path() / "work" / "sub");
  const bool dot = mvkfl::util::archive::Compress({"."}, dir / "dot.zip").HasValue();
  const bool dotdot = mvkfl::util::archive::Compress({".."}, dir / "dotdot.zip").HasValue();
  fs::current_path(here);
  ASSERT_TRUE(dot && dotdot);
  EXPECT_TRUE(Reader(dir / "dot.zip").EntryExists("sub/b.txt"));
  EXPECT_TRUE(Reader(dir / "dotdot.zip").EntryExists("work/sub/b.txt"));
}

// The output of a bound above 32 bits goes to the library in pieces: the same bytes whatever the
// piece size.
TEST(Gzip, OutputInPiecesAndTheBoundIn64Bits) {
  EXPECT_GT(mvkfl::util::gzip::detail::Bound(4294967295u), 4294967295u);
  std::string text(100000, '\0');
  std::mt19937 random(9);
  for (auto& c : text) c = static_cast<char>(random());
  const auto whole = mvkfl::util::gzip::Compress(text.data(), text.size());
  for (const size_t piece : {1u, 7u, 4096u, 65536u})
    EXPECT_TRUE(mvkfl::util::gzip::detail::Compress(text.data(), text.size(), piece) == whole) << piece;
}

// An entry of more than 4 GiB, made by Compress from a sparse file, reads back. Minutes of CPU:
// run with MVK_LARGE_TESTS=1.
TEST(ZipLarge, EntryAboveFourGibibytes) {
  if (std::getenv("MVK_LARGE_TESTS") == nullptr) GTEST_SKIP() << "a large run: set MVK_LARGE_TESTS=1";
  mvktest::TempDir dir("mvkziplarge");
  const uint64_t size = (uint64_t{1} << 32) + 4097;
  {
    std::ofstream(dir / "big.bin", std::ios::binary).write("x", 1);
  }
  ASSERT_EQ(::truncate((dir / "big.bin").c_str(), static_cast<off_t>(size - 1)), 0);
  { std::ofstream(dir / "big.bin", std::ios::binary | std::ios::app).write("z", 1); }
  ASSERT_TRUE(mvkfl::util::archive::Compress({dir / "big.bin"}, dir / "big.zip").HasValue());
  Reader reader(dir / "big.zip");
  ASSERT_EQ(reader.Entries().at(0).size, static_cast<int64_t>(size));
  reader.OpenEntry("big.bin");
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  char first = 0, last = 0;
  for (int64_t n; (n = reader.ReadEntry(buffer.data(), buffer.size())) > 0; total += static_cast<uint64_t>(n)) {
    if (total == 0) first = buffer[0];
    last = buffer[static_cast<size_t>(n) - 1];
  }
  EXPECT_EQ(total, size);
  EXPECT_EQ(first, 'x');
  EXPECT_EQ(last, 'z');
}

}  // namespace
