// Package archives: the DEFLATE decoder on its own, and .snesmod archives
// from python3's zipfile and zlib installed into a mods root: what installs
// byte for byte, what is refused with which message, and that a refusal
// leaves the mods root as it was.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "mod_test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Quillfen::internal;
using modfix::ArchiveEntry;
using modfix::ArchiveSpec;

// Compressible but not trivial bytes.
std::string Payload(size_t size, unsigned seed = 1) {
  // The same size and seed give the same bytes, so tests can compare decoded output with a second
  // copy or with the string they kept.
  std::string out(size, 0);
  uint32_t x = seed;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    // Letters come from a 19-character phrase, picked by the upper half of x. At i = 0, 97, 194
    // and so on, bits 8 to 15 of x are mixed in, which puts bytes outside the phrase's alphabet
    // into the data.
    out[i] = (char)("quillfen tessaline "[(x >> 16) % 19] ^ (i % 97 == 0 ? (x >> 8) : 0));
  }
  return out;
}

// Compresses data in one call. The window bits of -15 make zlib write a raw DEFLATE stream with no
// zlib header or checksum, the form that a ZIP entry holds.
std::vector<uint8_t> RawDeflate(const std::string &data, int level) {
  // The zeroed allocator fields make zlib use its own default allocators.
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so a single Z_FINISH call can reach Z_STREAM_END. The
  // buffer is cut to the bytes really written afterwards.
  std::vector<uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = (Bytef *)data.data();
  z.avail_in = (uInt)data.size();
  z.next_out = out.data();
  z.avail_out = (uInt)out.size();
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Every path under the root, folders marked with a trailing '/', with file contents.
std::set<std::string> Tree(const fs::path &root) {
  // A sorted set makes two snapshots comparable whatever order the directory walk takes. Since
  // contents are part of the entry, a file rewritten in place shows up as a difference too, and so
  // does an empty folder.
  std::set<std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out.insert(e.is_directory() ? rel + "/" : rel + "=" + hostenv::ReadFile(e.path().string()));
  }
  return out;
}

bool HasStaging(const fs::path &root) {
  // Looks at the direct children of the root and does not descend into packages.
  for (const auto &e : fs::directory_iterator(root))
    if (e.path().filename().string().rfind(".staging-", 0) == 0) return true;
  return false;
}

// At 70,000 bytes the data is larger than one stored block can hold (65,535), so level 0 has to
// use several blocks, and it is larger than DEFLATE's 32 KiB window. The expected length must
// match exactly: a stream that yields one byte more or less is a failure.
TEST(Inflate, StreamsOfEveryLevelDecodeAndWrongLengthsFail) {
  const std::string data = Payload(70000);
  for (int level = 0; level <= 9; level++) {
    std::vector<uint8_t> stream = RawDeflate(data, level), out;
    ASSERT_TRUE(inflate_deflate(stream.data(), stream.size(), data.size(), out)) << "level " << level;
    EXPECT_EQ(std::string(out.begin(), out.end()), data) << "level " << level;
    EXPECT_FALSE(inflate_deflate(stream.data(), stream.size(), data.size() - 1, out)) << "one byte too long";
    EXPECT_FALSE(inflate_deflate(stream.data(), stream.size(), data.size() + 1, out)) << "one byte short";
  }
}

TEST(Inflate, TruncatedAndBitFlippedStreamsFailCleanly) {
  // A small payload keeps the bit loop affordable, as it decodes the stream eight times per
  // compressed byte.
  const std::string data = Payload(3000, 7);
  for (int level : {1, 9}) {
    std::vector<uint8_t> stream = RawDeflate(data, level), out;
    // The cuts run from no input at all up to one byte short of the whole stream.
    for (size_t cut = 0; cut < stream.size(); cut++)
      EXPECT_FALSE(inflate_deflate(stream.data(), cut, data.size(), out)) << "cut at " << cut;
    // A flipped bit either fails or decodes to the expected length; the
    // decoder never reads or writes outside its buffers (ASan).
    for (size_t bit = 0; bit < stream.size() * 8; bit++) {
      std::vector<uint8_t> flipped = stream;
      // Bits count from the low end of each byte: bit 10 flips mask 4 in byte 1.
      flipped[bit / 8] ^= (uint8_t)(1u << (bit % 8));
      if (inflate_deflate(flipped.data(), flipped.size(), data.size(), out)) {
        EXPECT_EQ(out.size(), data.size());
      }
    }
  }
}

TEST(Inflate, HandMadeBlocks) {
  struct Case {
    const char *name;
    std::vector<uint8_t> stream;
    size_t expected;
    bool ok;
  };
  // The low bit of the first byte marks the final block and the next two give its type. In the
  // stored rows 0x01 means final and stored, 03 00 is the length 3, and FC FF is its complement.
  // In the fixed rows 0x03 means final and fixed: seven zero bits then end the block, while
  // 0000001 is a match of length 3, followed by five zero bits for distance 1. The last row
  // decodes to "aaaa", hence 4.
  const Case kCases[] = {
      {"stored block", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, 3, true},
      {"stored block with a wrong NLEN", {0x01, 0x03, 0x00, 0xFC, 0xFE, 'a', 'b', 'c'}, 3, false},
      {"stored block past the expected length", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, 2, false},
      {"bytes after the final block are ignored", {0x01, 0x01, 0x00, 0xFE, 0xFF, 'z', 0xAA, 0xBB}, 1, true},
      {"block type 3", {0x07, 0x00}, 0, false},
      {"fixed block: empty", {0x03, 0x00}, 0, true},
      {"not final, then the input ends", {0x00, 0x00, 0x00, 0xFF, 0xFF}, 0, false},
      // Fixed code: a match of length 3 at distance 1 before any output.
      {"match before the first byte", {0x03, 0x02, 0x00, 0x00}, 3, false},
      {"literal 'a', then a match of 3 at distance 1", {0x4B, 0x04, 0x02, 0x00}, 4, true},
  };
  for (const Case &c : kCases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(inflate_deflate(c.stream.data(), c.stream.size(), c.expected, out), c.ok) << c.name;
  }
}

// A code set is judged by the sum of 2^-length over its symbols. Lengths 1, 2, 3, 3 give 1/2 + 1/4
// + 1/8 + 1/8 = 1, complete. Three codes of length 2 give 3/4, which is accepted, while three of
// length 1 give 3/2, more than a prefix code can hold. DEFLATE's longest code is 15 bits, so 16 is
// refused.
TEST(Inflate, HuffmanCodeSets) {
  struct Case {
    const char *name;
    std::vector<uint8_t> lengths;
    bool ok;
  };
  const Case kCases[] = {
      {"complete", {1, 2, 3, 3}, true},
      {"incomplete", {2, 2, 2}, true},
      {"over-subscribed", {1, 1, 1}, false},
      {"all zero", {0, 0, 0, 0}, false},
      {"length 16", {16, 1}, false},
  };
  for (const Case &c : kCases) {
    DeflateHuffman h;
    EXPECT_EQ(build_huffman(c.lengths.data(), c.lengths.size(), h), c.ok) << c.name;
  }
}

TEST(ArchiveNames, SafeAndUnsafe) {
  struct Case {
    std::string name;
    bool safe;
    std::string normal;
  };
  // 512 characters is the longest name accepted; the table adds one more character for the refused
  // neighbour.
  const std::string kLongest(512, 'n');
  // Dot parts are resolved before the verdict: "a/../b" becomes "b" and passes, but "a/.."
  // resolves to nothing and "../x" climbs out, so both are refused. The name with a NUL needs its
  // explicit length of 3, or the string would end after "a".
  const Case kCases[] = {
      {"a/b.bin", true, "a/b.bin"}, {"a/../b", true, "b"},   {"a//b", true, "a/b"},     {"./a", true, "a"},
      {kLongest, true, kLongest},   {"../x", false, ""},     {"/etc/x", false, ""},     {"C:x", false, ""},
      {"", false, ""},              {"a/..", false, ""},     {"./", false, ""},         {".", false, ""},
      {"a/", false, ""},            {"\\x", false, ""},      {kLongest + "n", false, ""},
      {std::string("a\0b", 3), false, ""},
  };
  for (const Case &c : kCases) {
    std::string normal;
    EXPECT_EQ(safe_archive_name(c.name, &normal), c.safe) << "'" << c.name << "'";
    if (c.safe) {
      EXPECT_EQ(normal, c.normal) << c.name;
    }
  }
}

// Fixture for installing archives into a mods root. Tests describe archives as specs, Build writes
// them to work_, and InstallArchive installs one and returns its error text. The archives sit in a
// folder of their own, so writing them does not change a Tree snapshot of the root.
class Archive : public modtest::ModRoot {
 protected:
  void SetUp() override { Start(); }
  std::string ManifestText(const std::string &version = "1.0") {
    return modfix::Manifest("demo", version, testhost::RomSha256());
  }
  // Writes every archive in one go; their paths, in order.
  std::vector<fs::path> Build(const std::vector<ArchiveSpec> &specs) {
    // The files are named a0.snesmod, a1.snesmod and so on, counted from zero in each call, so a
    // second Build in one test would reuse the names of the first.
    std::vector<std::pair<std::string, ArchiveSpec>> archives;
    std::vector<fs::path> paths;
    for (const ArchiveSpec &spec : specs) {
      paths.push_back(fs::path(work_.path()) / ("a" + std::to_string(paths.size()) + ".snesmod"));
      archives.push_back({paths.back().string(), spec});
    }
    // This has to be an EXPECT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. The paths are returned even if writing failed.
    EXPECT_TRUE(modfix::WriteArchives(archives)) << "python3 could not write the archives";
    return paths;
  }
  // Installs an archive; the error text ("" on success).
  std::string InstallArchive(const fs::path &archive, bool replace = false) {
    std::string id, version, error;
    bool ok = install_archive(archive, &id, &version, &error, replace);
    // The return value and the error text must agree, which lets callers judge the outcome by the
    // text alone.
    EXPECT_EQ(ok, error.empty()) << error;
    if (ok) {
      // A success under another id or version fails here, so archives meant to install must carry
      // the default manifest.
      EXPECT_EQ(id + " " + version, "demo 1.0");
    }
    return error;
  }
  fs::path Installed(const std::string &rel = "") const { return fs::path(root_.path()) / "packages/demo/1.0" / rel; }

  hostenv::TempDir work_;
};

TEST_F(Archive, EntriesInstallWithIdenticalBytes) {
  const std::string data = Payload(20000, 3);
  // names and specs grow in step, as the loop below labels archive i with names[i].
  std::vector<std::string> names = {"stored", "backslash name", "directory entry and an empty file"};
  std::vector<ArchiveSpec> specs = {
      {{{"manifest.toml", ManifestText()}, {"sub/data.bin", data}}},
      {{{"manifest.toml", ManifestText()}, {"sub\\data.bin", data}}},
      {{{"manifest.toml", ManifestText()}, {"sub/", ""}, {"sub/data.bin", data}, {"empty.txt", ""}}},
  };
  for (int level = 0; level <= 9; level++) {
    // The 8 is ZIP's method number for DEFLATE. The manifest is compressed as well, so reading it
    // goes through the decoder too.
    ArchiveSpec spec{{{"manifest.toml", ManifestText(), 8, level}, {"sub/data.bin", data, 8, level}}};
    spec.zipfile = true;
    specs.push_back(spec);
    names.push_back("deflated at level " + std::to_string(level));
  }
  ArchiveSpec descriptor{{{"manifest.toml", ManifestText(), 8}, {"sub/data.bin", data, 8}}};
  descriptor.zipfile = descriptor.descriptor = true;
  specs.push_back(descriptor);
  names.push_back("data descriptor");
  std::vector<fs::path> archives = Build(specs);
  for (size_t i = 0; i < archives.size(); i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(InstallArchive(archives[i]), "");
    EXPECT_EQ(hostenv::ReadFile(Installed("sub/data.bin")), data);
    EXPECT_EQ(hostenv::ReadFile(Installed("manifest.toml")), ManifestText());
    EXPECT_FALSE(HasStaging(root_.path()));
    // Every archive carries demo 1.0, and without replace the next install would be refused as
    // already installed.
    fs::remove_all(fs::path(root_.path()) / "packages/demo");
  }
}

TEST_F(Archive, RefusalsLeaveTheRootAsItWas) {
  const std::string data = Payload(5000, 5);
  ArchiveEntry manifest{"manifest.toml", ManifestText()};
  // Pairs a valid manifest with one more entry, so the refusal can be traced to that entry.
  auto with = [&](ArchiveEntry e) { return ArchiveSpec{{manifest, e}}; };
  ArchiveEntry deflated{"data.bin", data, 8};
  ArchiveEntry too_long = deflated, too_short = deflated, bad_crc = deflated, encrypted = deflated,
               method12 = deflated;
  // The data stays the same and the recorded size moves: one less than the real size makes the
  // stream too long for it, one more makes it too short.
  too_long.size_delta = -1;
  too_short.size_delta = 1;
  bad_crc.crc_xor = 1;
  // Bit 0 of a ZIP entry's flags marks it as encrypted.
  encrypted.flags = 1;
  method12.recorded_method = 12;
  ArchiveSpec many{{manifest}};
  // The archive holds one entry and merely declares 4,097, one above the largest count that
  // installs.
  many.declared_count = 4097;
  // The recorded sizes sum to the 256 MiB limit, or one byte more; at the
  // limit the directory passes and the stored entry's sizes then disagree.
  const int kLimit = 268435456;
  ArchiveEntry at_limit{"data.bin", "x"}, over_limit = at_limit;
  // The entry's own data is one byte, hence the -1. With a manifest of 200 bytes the delta is
  // 268435255, the recorded size 268435256, and the sum 268435456, exactly the limit.
  at_limit.size_delta = kLimit - (int)manifest.data.size() - 1;
  over_limit.size_delta = at_limit.size_delta + 1;
  struct Case {
    const char *name;
    ArchiveSpec spec;
    std::string error;
  };
  // Messages are compared whole. They give the entry's name with forward slashes but with its dot
  // parts kept, as in "a/../a", while duplicates are found by the resolved name.
  const std::vector<Case> kCases = {
      {"../x", with({"../x", "x"}), "unsafe ZIP path: ../x"},
      {"/etc/x", with({"/etc/x", "x"}), "unsafe ZIP path: /etc/x"},
      {"C:x", with({"C:x", "x"}), "unsafe ZIP path: C:x"},
      {"empty name", with({"", "x"}), "unsafe ZIP path: "},
      {"name with a NUL", with({std::string("a\0b", 3), "x"}), "unsafe ZIP path: " + std::string("a\0b", 3)},
      {"directory that leaves", with({"../", ""}), "unsafe ZIP path: ../"},
      {"encrypted", with(encrypted), "encrypted ZIP entries are not supported"},
      {"method 12", with(method12), "ZIP compression method is not supported"},
      {"4,097 entries", many, "ZIP central directory is invalid"},
      {"expanded size at the limit", with(at_limit), "stored ZIP entry has inconsistent size"},
      {"expanded size over the limit", with(over_limit), "expanded archive exceeds the size limit"},
      {"stream one byte too long", with(too_long), "cannot inflate ZIP entry: data.bin"},
      {"stream one byte too short", with(too_short), "cannot inflate ZIP entry: data.bin"},
      {"wrong CRC", with(bad_crc), "ZIP entry checksum failed: data.bin"},
      {"no root manifest", ArchiveSpec{{{"sub/manifest.toml", ManifestText()}}}, "archive has no root manifest.toml"},
      // Two entries that land on one file: which one wins is not the
      // archive's to decide.
      {"manifest twice", with({"./manifest.toml", ManifestText()}), "duplicate ZIP entry: ./manifest.toml"},
      {"file twice", ArchiveSpec{{manifest, {"a/b.bin", "x"}, {"a\\b.bin", "y"}}}, "duplicate ZIP entry: a/b.bin"},
      {"file and folder", ArchiveSpec{{manifest, {"a/", ""}, {"a/../a", "y"}}}, "duplicate ZIP entry: a/../a"},
  };
  std::vector<ArchiveSpec> specs;
  for (const Case &c : kCases) specs.push_back(c.spec);
  std::vector<fs::path> archives = Build(specs);
  // One snapshot serves all cases: each refusal must leave the root unchanged, so the next case
  // starts from the same state.
  const std::set<std::string> before = Tree(root_.path());
  for (size_t i = 0; i < kCases.size(); i++) {
    EXPECT_EQ(InstallArchive(archives[i]), kCases[i].error) << kCases[i].name;
    EXPECT_EQ(Tree(root_.path()), before) << kCases[i].name;
  }
}

TEST_F(Archive, FourThousandNinetySixEntriesInstall) {
  ArchiveSpec spec{{{"manifest.toml", ManifestText()}}};
  // The manifest and the files 1 to 4095 make 4,096 entries, the highest count accepted.
  for (int i = 1; i < 4096; i++) spec.entries.push_back({"f/" + std::to_string(i), std::to_string(i)});
  EXPECT_EQ(InstallArchive(Build({spec})[0]), "");
  EXPECT_EQ(hostenv::ReadFile(Installed("f/4095")), "4095");
}

TEST_F(Archive, VersionsThatAreNoFolderNameAreRefusedBeforeAnythingIsPublished) {
  // As folder names these would leave the package's version folder: ".." would lead to packages,
  // "." to demo itself, and "a/b" one level too deep.
  const std::vector<std::string> kVersions = {"..", ".", "a/b", std::string("a\0b", 3)};
  std::vector<ArchiveSpec> specs = {{{{"manifest.toml", ManifestText()}}}};
  for (const std::string &version : kVersions) specs.push_back({{{"manifest.toml", ManifestText(version)}}});
  std::vector<fs::path> archives = Build(specs);
  // A good copy goes in first, so that a refused replacement which damaged it would show in the
  // snapshot.
  ASSERT_EQ(InstallArchive(archives[0]), "");
  const std::set<std::string> before = Tree(root_.path());
  for (size_t i = 0; i < kVersions.size(); i++) {
    // Archive 0 is the good one, hence i + 1. Replace is on so that an existing install cannot be
    // the reason for the refusal.
    std::string error = InstallArchive(archives[i + 1], true);
    EXPECT_NE(error, "") << "version '" << kVersions[i] << "'";
    EXPECT_EQ(Tree(root_.path()), before) << "version '" << kVersions[i] << "': " << error;
  }
}

TEST_F(Archive, ASecondInstallIsRefusedAndReplaceSwapsTheCopy) {
  std::vector<fs::path> archives = Build({{{{"manifest.toml", ManifestText()}, {"a.txt", "first"}}},
                                          {{{"manifest.toml", ManifestText()}, {"b.txt", "second"}}}});
  ASSERT_EQ(InstallArchive(archives[0]), "");
  EXPECT_EQ(InstallArchive(archives[1]), "demo 1.0 is already installed");
  EXPECT_EQ(hostenv::ReadFile(Installed("a.txt")), "first");
  EXPECT_FALSE(fs::exists(Installed("b.txt")));
  EXPECT_EQ(InstallArchive(archives[1], true), "");
  // Replacing swaps the whole folder and does not merge: a file found only in the old copy is
  // gone.
  EXPECT_FALSE(fs::exists(Installed("a.txt")));
  EXPECT_EQ(hostenv::ReadFile(Installed("b.txt")), "second");
  // Wider than HasStaging: no name directly under the root may start with a dot.
  for (const auto &e : fs::directory_iterator(root_.path()))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

TEST_F(Archive, EndRecordPlacementAndExtension) {
  fs::path archive = Build({{{{"manifest.toml", ManifestText()}}}})[0];
  std::string bytes = hostenv::ReadFile(archive.string());
  std::string id, version, error;
  // A 65,535-byte comment: the record is found at the far end of the search.
  std::string commented = bytes;
  // The archive has no comment, so the file ends with the end record, whose last two bytes are the
  // comment length, low byte first. FF FF makes it 65,535. The 22-byte record then starts 65,557
  // bytes before the end of the file.
  commented[commented.size() - 2] = (char)0xFF;
  commented[commented.size() - 1] = (char)0xFF;
  hostenv::WriteFile(archive.string(), commented + std::string(65535, 'c'));
  EXPECT_TRUE(install_archive(archive, &id, &version, &error, false)) << error;
  // One byte further away and it is not found.
  hostenv::WriteFile(archive.string(), commented + std::string(65536, 'c'));
  // demo 1.0 is installed by now, so this call and those after it pass replace, which leaves the
  // archive itself as the reason for the refusal.
  EXPECT_FALSE(install_archive(archive, &id, &version, &error, true));
  EXPECT_EQ(error, "ZIP end record is missing");
  // A bare 22-byte end record, the signature and 18 zero bytes, is an archive with no entries. It
  // gets past the directory and fails for want of a manifest.
  hostenv::WriteFile(archive.string(), std::string("PK\5\6", 4) + std::string(18, '\0'));
  EXPECT_FALSE(install_archive(archive, &id, &version, &error, true));
  EXPECT_EQ(error, "archive has no root manifest.toml");
  fs::path zip = archive;
  zip.replace_extension(".zip");
  fs::copy_file(archive, zip);
  // The bytes are those just refused for their missing manifest, so the different message shows
  // that the extension is checked first.
  EXPECT_FALSE(install_archive(zip, &id, &version, &error, true));
  EXPECT_EQ(error, "SNES mod archives must use the .snesmod extension");
}

}  // namespace
