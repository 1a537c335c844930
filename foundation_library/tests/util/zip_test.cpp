// Zip reading, archives and gzip, checked against the zip, unzip and gzip programs and against
// hostile archives that the test builds with python's zipfile module.
#include <gtest/gtest.h>
#include <mvktest/error_of.h>
#include <mvktest/temp_dir.h>

#include <mvkfl/util/archive.h>
#include <mvkfl/util/gzip.h>
#include <mvkfl/util/zip.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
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
  // Running from src makes the stored names begin with tree/. The -y switch stores the link as a
  // link; without it zip would store the content of its target.
  ASSERT_EQ(Shell("cd '" + (dir.path() / "src").string() + "' && zip -r -9 -y '" + archive + "' tree"), 0);
  Reader reader(archive);
  EXPECT_TRUE(reader.EntryExists("tree/big.bin"));
  EXPECT_FALSE(reader.EntryExists("tree/BIG.bin"));
  reader.OpenEntry("tree/folder/inner.txt");
  // A null buffer with size 0 returns the entry's length, 11 for "inner text" and its newline, and
  // consumes nothing: two reads of 4 follow and leave 3.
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
  // The link's target does not exist, so fs::exists would call planted absent; the expected
  // message requires that the link itself is noticed.
  EXPECT_EQ(Failure([&] { reader.ExtractAll(dir / "planted"); }),
            "The destination directory '" + dir / "planted" + "' already exists.");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  reader.ExtractAll(dir / "deep/er/");  // missing parents are made, a trailing '/' is fine
  EXPECT_EQ(Tree(dir.path() / "deep/er"), Tree(dir.path() / "by-unzip"));
  EXPECT_EQ(Failure([&] { reader.OpenEntry("none"); }),
            "Could not locate entry with name 'none'. A does not exist error occurred.");
  // rfind with position 0 can match only at the start, so this is a prefix test: 0 on a match,
  // npos otherwise.
  EXPECT_EQ(Failure([&] { Reader(dir / "absent.zip"); }).rfind("Could not open archive '", 0), 0u);
  Write(dir.path() / "not.zip", "plain text, no archive");
  EXPECT_EQ(Failure([&] { Reader(dir / "not.zip"); }),
            "Could not open archive '" + dir / "not.zip" + "'. A file format error occurred.");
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
  // Compress failed, yet the archive opens: the entries added before the missing path are kept. A
  // file given by path is stored under its last component, hence empty and not tree/empty.
  Reader partial(dir / "partial.zip");
  EXPECT_TRUE(partial.EntryExists("empty"));
  EXPECT_FALSE(partial.EntryExists("big.bin")) << "the paths after a missing one are not added";
  EXPECT_EQ(mvkfl::util::archive::Compress({src.string()}, dir / "no/such/folder.zip").Reason(),
            "Could not create archive '" + dir / "no/such/folder.zip" + "'.  Error: -111");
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

}  // namespace
