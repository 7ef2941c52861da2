// The everyday commands that read a game directory and change nothing in
// it (-ls, -x, -cat, -diff) and their JSON output, run through the built
// program.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/pelkApp.h"
#include "compress/pelkCompr.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"
#include "script/PFStypes.h"
#include "tests/test_util.h"
#include "tools/pelkgen_lib.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelkgen::FileSpec;
using testutil::Bytes;
using testutil::ScopedTempDir;

// Bytes of the string's characters with no terminator, so names and contents can be given as plain
// text.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Bytes that pack well.
Bytes Content(uint64_t seed, size_t n) {
  // The same seed gives the same bytes, so a test can build content twice and compare the two, as
  // the extraction checks do with Content(9, 500).
  pelkgen::Rng rng(seed);
  return pelkgen::MakeContent(rng, n);
}

// Rounds up to a multiple of 256: 30 gives 256, 256 stays 256, and 0 stays 0.
int64_t Round256(int64_t n) { return (n + 255) / 256 * 256; }

// An archive image laid out as the tool lays archives out; names are taken
// as they are, also those no file could carry.
Bytes BigImage(const std::vector<FileSpec>& files) {
  // The header takes 16 bytes (magic, total, count, directory end). Each directory entry adds 4
  // for its offset, 4 for its size, the name and a zero byte, so "a.bin" adds 9 + 5 = 14 and as
  // the only file ends the directory at 30.
  int64_t dirEnd = 16;
  for (const auto& f : files) dirEnd += 9 + int64_t(f.Name.size());
  std::vector<int64_t> offsets;
  // Data starts at the first 256 boundary after the directory, and each file starts on a boundary
  // of its own. With the single "a.bin" above it starts at 256, and 5 bytes of data make total
  // 261, because total is the end of the last file's data and is not rounded.
  int64_t pos = Round256(dirEnd);
  int64_t total = pos;
  for (const auto& f : files) {
    offsets.push_back(pos);
    total = pos + int64_t(f.Data.size());
    pos += Round256(int64_t(f.Data.size()));
  }
  // The total size is stored little-endian; the count, directory end, offsets and sizes are
  // big-endian.
  Bytes b = {'B', 'I', 'G', 'F'};
  testutil::PutLE(b, uint32_t(total));
  testutil::PutBE(b, uint32_t(files.size()));
  testutil::PutBE(b, uint32_t(dirEnd));
  for (size_t i = 0; i < files.size(); ++i) {
    testutil::PutBE(b, uint32_t(offsets[i]));
    testutil::PutBE(b, uint32_t(files[i].Data.size()));
    b.insert(b.end(), files[i].Name.begin(), files[i].Name.end());
    b.push_back(0);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    // Pads with zeros up to this file's offset. Offsets only grow and each lies past the previous
    // file's data, so this only lengthens the image. Nothing pads after the last file, so the
    // image ends exactly at total.
    b.resize(size_t(offsets[i]), 0);
    b.insert(b.end(), files[i].Data.begin(), files[i].Data.end());
  }
  // With no files the loops add nothing, so the 16 header bytes are padded here to 256.
  if (files.empty()) b.resize(size_t(Round256(dirEnd)), 0);
  return b;
}

// A game directory holding archive k for every key k, its table formed as
// -fix forms it.
void MakeGame(const std::string& dir, const std::map<int, std::vector<FileSpec>>& archives) {
  // The folder must exist before the archives are written into it, and the table is formed only
  // after every archive is in place.
  platform::CreateDir(dir);
  for (const auto& [k, files] : archives) {
    testutil::WriteBytes(platform::JoinPath(dir, pelkgen::ArchiveName(k)), BigImage(files));
  }
  // The table is formed from the archives as written, so any damage a test makes later leaves the
  // table describing the undamaged archives.
  pelkgen::FormTable(dir);
}

// What extracting bytes gives: packed ones unpacked.
Bytes Unpacked(const Bytes& stored) {
  // Bytes shorter than two, or not opening with the two bytes checked, come back unchanged, since
  // extraction writes unpacked entries as they are stored.
  if (stored.size() < 2 || stored[0] != 0x10 || stored[1] != 0xFB) return stored;
  std::vector<uint8_t> plain;
  int32_t len = 0;
  // The unpacked length comes back in len, and plain is then sized to exactly that length before
  // it is compared.
  DecompressBuffer(stored.data(), int32_t(stored.size()), plain, len);
  plain.resize(size_t(len));
  return plain;
}

// Words cut at whitespace, so row checks do not depend on how widely the columns are padded.
std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A message line opens with its severity word followed by three blanks; every other line is
// output.
bool IsMessage(const std::string& line) {
  return line.rfind("NOTE   ", 0) == 0 || line.rfind("WARNING   ", 0) == 0 ||
         line.rfind("FATAL   ", 0) == 0;
}

// Standard error, split in lines as the platform ends them.
std::vector<std::string> ErrorLines(const testutil::RunResult& r) {
  // Where the path separator is a backslash, lines are cut at CR LF, elsewhere at LF, so no stray
  // CR stays at a line's end.
  return testutil::Lines(r.err, platform::kPathSep == '\\' ? "\r\n" : "\n");
}

// What the run said: the lines of the stream that carries the banner (the
// commands here that write a log write these lines to it as well).
std::vector<std::string> Said(const testutil::RunResult& r) {
  // A run whose banner opens standard error speaks there, as -cat and --json runs do, keeping
  // standard output for data. Otherwise its messages share the console with its output.
  const std::vector<std::string> err = ErrorLines(r);
  if (!err.empty() && err.front() == testutil::Banner().front()) return err;
  return testutil::ConsoleLines(r);
}

// The lines on standard output that are no messages and no banner.
std::vector<std::string> OutputLines(const testutil::RunResult& r) {
  // The banner is dropped only when standard output starts with it; message lines are dropped
  // wherever they stand, so what remains is the listing or the diff lines.
  std::vector<std::string> lines = testutil::ConsoleLines(r);
  if (!lines.empty() && lines.front() == testutil::Banner().front()) {
    lines = testutil::AfterBanner(lines);
  }
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (!IsMessage(line)) out.push_back(line);
  }
  return out;
}

// The texts of the run's WARNING lines, without the word.
std::vector<std::string> Warnings(const testutil::RunResult& r) {
  std::vector<std::string> out;
  for (const auto& line : Said(r)) {
    // Ten characters: the seven of "WARNING" and the three blanks after it.
    if (line.rfind("WARNING   ", 0) == 0) out.push_back(line.substr(10));
  }
  return out;
}

std::vector<std::string> JsonTexts(const json& list) {
  std::vector<std::string> out;
  // at() throws when an element lacks "text", so a malformed entry stops the test instead of
  // passing as an empty text.
  for (const auto& w : list) out.push_back(w.at("text").get<std::string>());
  return out;
}

// Each test owns a fresh temporary directory. The program runs in its "work" folder, so a log a
// run writes lands there and not beside the game directories.
class BrowseTest : public testing::Test {
 protected:
  BrowseTest() { platform::CreateDir(dir_ / "work"); }
  // Game directories are direct children of the temporary directory, named "game" unless a name is
  // given.
  std::string Game(const std::string& name = "game") const { return dir_ / name; }
  testutil::RunResult Run(const std::vector<std::string>& args) const {
    return testutil::RunPelkFS(dir_ / "work", args);
  }
  // A generated directory with its manifest (archive, name, stored,
  // unpacked, packed per entry).
  std::vector<std::vector<std::string>> Generate(const std::vector<std::string>& extra = {}) {
    // A fixed seed and fixed counts make the generated directory and its manifest the same on
    // every run. Extra options from a test, such as --missing, are appended after these.
    std::vector<std::string> args = {Game(),
                                     "--seed",
                                     "7",
                                     "--entries",
                                     "60",
                                     "--archives",
                                     "3",
                                     "--bytes",
                                     "150000",
                                     "--compressed",
                                     "50",
                                     "--manifest",
                                     dir_ / "manifest"};
    args.insert(args.end(), extra.begin(), extra.end());
    testutil::RunPelkGen(dir_.path(), args);
    std::vector<std::vector<std::string>> rows;
    // One manifest line per entry with fields cut at tabs. The first field is the archive number
    // and the fifth is "1" for a packed entry, as the listing checks read them.
    for (const auto& line : platform::ReadLines(dir_ / "manifest")) {
      std::vector<std::string> row;
      std::istringstream in(line);
      for (std::string field; std::getline(in, field, '\t');) row.push_back(field);
      rows.push_back(row);
    }
    return rows;
  }
  ScopedTempDir dir_;
};

TEST_F(BrowseTest, LongListingShowsEveryEntryWithItsSizesInListingOrder) {
  const auto manifest = Generate();
  const auto r = Run({"-ls", Game()});
  EXPECT_EQ(r.code, 0);
  const auto lines = OutputLines(r);
  // One row per entry, plus the closing totals line.
  ASSERT_EQ(lines.size(), manifest.size() + 1);
  int64_t stored = 0, unpacked = 0;
  for (size_t i = 0; i < manifest.size(); ++i) {
    const auto& m = manifest[i];
    SCOPED_TRACE(lines[i]);
    // With three archives the manifest's archive number has one digit, and the listing shows it
    // inside brackets with a leading zero.
    std::vector<std::string> want = {"[0" + m[0] + "]", m[1], m[2], m[3]};
    // Packed entries end with a "c" column; other rows end at the unpacked size.
    if (m[4] == "1") want.push_back("c");
    EXPECT_EQ(Split(lines[i]), want);
    stored += std::stoll(m[2]);
    unpacked += std::stoll(m[3]);
  }
  // The totals line gives the entry count, then the stored and unpacked sizes summed over all
  // rows.
  EXPECT_EQ(Split(lines.back()),
            (std::vector<std::string>{std::to_string(manifest.size()), "entries",
                                      std::to_string(stored), std::to_string(unpacked)}));
  // The columns line up: every size ends where the total's does.
  for (const auto& line : lines)
    EXPECT_EQ(line.size() - (line.back() == 'c' ? 3 : 0), lines.back().size()) << line;
  // The listing is console output, as that of -l.
  for (const auto& line : Said(r)) EXPECT_TRUE(line.empty() || line[0] != '[') << line;
}

TEST_F(BrowseTest, LongListingColumnsAndUnreadableParts) {
  const Bytes packed = pelkgen::Packed(Content(3, 300));
  // The expected rows below are padded for a three-digit packed size, so the width is checked
  // first; any other width would change the exact text.
  ASSERT_EQ(std::to_string(packed.size()).size(), 3u);
  // The table's forced size of a name the game reads with a size of its own
  // is not what the entry holds: the listing shows the entry's own.
  MakeGame(Game(), {{0, {{"a.bin", Text("hello")}, {"dir/long_name.dat", packed}}},
                    {1, {{"setplays.big", Text("12345678")}}},
                    {2, {{"lost.bin", Text("xyz")}}}});
  // Archive 2 is removed after the table was formed, so the table still names lost.bin. Its row
  // shows "?" for the name and stored size but keeps the table's unpacked size of 3.
  platform::DeleteFile(platform::JoinPath(Game(), pelkgen::ArchiveName(2)));
  const std::string n = std::to_string(packed.size());
  const auto r = Run({"-ls", Game()});
  EXPECT_EQ(r.code, 0);
  // The totals sum only what can be known. The unpacked total 5 + 300 + 8 + 3 = 316 includes the
  // table's 3 for the lost entry, while the stored total leaves that entry out.
  EXPECT_EQ(OutputLines(r),
            (std::vector<std::string>{
                "[00] a.bin                5    5",
                "[00] dir/long_name.dat  " + n + "  300  c",
                "[01] setplays.big         8    8",
                "[02] ?                    ?    3",
                "     4 entries          " + std::to_string(5 + 8 + packed.size()) + "  316",
            }));
  EXPECT_EQ(
      Warnings(r),
      (std::vector<std::string>{
          std::string(kPhaseListing) + ": " +
          MsgArchiveMissingForEntries(platform::JoinPath(Game(), pelkgen::ArchiveName(2)), 1)}));
}

TEST_F(BrowseTest, LongListingOfDamagedArchives) {
  MakeGame(Game(), {{0, {{"a.bin", Content(1, 600)}, {"b.bin", pelkgen::Packed(Content(2, 900))}}},
                    {1, {{"c.bin", pelkgen::Packed(Content(3, 400))}}}});
  const std::string a0 = platform::JoinPath(Game(), pelkgen::ArchiveName(0));
  const std::string a1 = platform::JoinPath(Game(), pelkgen::ArchiveName(1));
  // Archive 0 ends inside b.bin; archive 1 is no archive any more.
  Bytes first = testutil::ReadBytes(a0);
  // Cutting ten bytes leaves b.bin, the last entry of archive 0, running past the end, while a.bin
  // stays whole and is listed with its 600 bytes.
  first.resize(first.size() - 10);
  testutil::WriteBytes(a0, first);
  Bytes second = testutil::ReadBytes(a1);
  // Changing the first magic byte makes archive 1 unreadable. Its row keeps the table's unpacked
  // size of 400 and the packed flag, but shows "?" for the name and stored size.
  second[0] = 'X';
  testutil::WriteBytes(a1, second);
  // Taken after the damage, so the last check shows that the listing leaves even an unreadable
  // archive as it found it.
  const auto before = testutil::ReadBytes(a1);

  const auto r = Run({"-ls", Game()});
  EXPECT_EQ(r.code, 0);
  const auto lines = OutputLines(r);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Split(lines[0]), (std::vector<std::string>{"[00]", "a.bin", "600", "600"}));
  // For b.bin the stored size can still be read, but the unpacked size and the packed flag are
  // unknown.
  EXPECT_EQ(Split(lines[1])[3], "?");
  EXPECT_EQ(Split(lines[1]).back(), "?");
  EXPECT_EQ(Split(lines[2]), (std::vector<std::string>{"[01]", "?", "?", "400", "c"}));
  const std::string phase = std::string(kPhaseListing) + ": ";
  // The mounting failure comes first, then the listing's warnings: the unreadable archive before
  // the damaged one.
  EXPECT_EQ(Warnings(r), (std::vector<std::string>{
                             std::string(kPhaseMounting) + ": Error opening " + a1,
                             phase + MsgArchiveUnreadable(a1),
                             phase + MsgArchiveDamaged(a0, MsgEntriesPastEnd(1, "b.bin"))}));
  EXPECT_EQ(testutil::ReadBytes(a1), before);
}

TEST_F(BrowseTest, MasksChooseEntriesWithoutRegardToCase) {
  MakeGame(Game(), {{0, {{"data/a.bin", Text("1")}, {"Data/B.DAT", Text("22")}}},
                    {3, {{"c.dat", Text("333")}, {"data/sub/d.bin", Text("4444")}}}});
  struct Case {
    std::vector<std::string> masks;
    std::vector<std::string> names;
  };
  // Masks match the whole name, folders included, without regard to case. "a.bin" finds nothing
  // because the entry is "data/a.bin". "[bc]*" finds c.dat but not Data/B.DAT. Two masks give the
  // union, in listing order.
  const std::vector<Case> cases = {
      {{"*.dat"}, {"Data/B.DAT", "c.dat"}},
      {{"DATA/*"}, {"data/a.bin", "Data/B.DAT", "data/sub/d.bin"}},
      {{"data/?.bin", "[bc]*"}, {"data/a.bin", "c.dat"}},
      {{"a.bin"}, {}},
      {{"nothing*"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.masks));
    std::vector<std::string> args = {"-ls", Game()};
    args.insert(args.end(), c.masks.begin(), c.masks.end());
    const auto r = Run(args);
    // A mask that matches nothing still exits with 0 under -ls and leaves only the totals line.
    EXPECT_EQ(r.code, 0);
    const auto lines = OutputLines(r);
    ASSERT_EQ(lines.size(), c.names.size() + 1);
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(Split(lines[i])[1], c.names[i]);
    EXPECT_EQ(Split(lines.back())[0], std::to_string(c.names.size()));
  }
}

TEST_F(BrowseTest, JsonListingHoldsTheFactsOfTheText) {
  // One missing archive gives rows with unknown fields and at least one warning, so null values
  // and warnings are compared as well.
  Generate({"--missing", "1"});
  const auto text = Run({"-ls", Game()});
  const auto r = Run({"-ls", "--json", Game()});
  EXPECT_EQ(r.code, 0);
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc.at("command"), "ls");
  EXPECT_EQ(doc.at("exit_code"), 0);
  const auto lines = OutputLines(text);
  const json& entries = doc.at("entries");
  ASSERT_EQ(entries.size() + 1, lines.size());
  // Turns a JSON value into its text column: null is "?", a boolean is "c" or nothing, and a
  // number is its decimal digits.
  auto field = [](const json& v) {
    return v.is_null() ? std::string("?") : v.is_boolean() ? std::string(v ? "c" : "") : v.dump();
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const json& e = entries[i];
    const std::string n = e.at("archive").dump();
    // The JSON archive number is padded to two digits, as the text listing shows it; a null name
    // stands for "?".
    std::vector<std::string> want = {"[" + std::string(n.size() < 2 ? "0" : "") + n + "]",
                                     e.at("name").is_null() ? "?" : e.at("name").get<std::string>(),
                                     field(e.at("stored_size")), field(e.at("unpacked_size"))};
    if (!field(e.at("compressed")).empty()) want.push_back(field(e.at("compressed")));
    EXPECT_EQ(Split(lines[i]), want);
  }
  const json& total = doc.at("total");
  EXPECT_EQ(Split(lines.back()), (std::vector<std::string>{total.at("entries").dump(), "entries",
                                                           total.at("stored_bytes").dump(),
                                                           total.at("unpacked_bytes").dump()}));
  // The JSON warnings carry the same texts, in the same order, as the text run's WARNING lines.
  EXPECT_EQ(JsonTexts(doc.at("warnings")), Warnings(text));
  EXPECT_FALSE(doc.at("warnings").empty());
  // Standard output holds the document alone; the lines went to standard
  // error, as the text's did, and no log was written.
  EXPECT_EQ(testutil::AfterBanner(ErrorLines(r)), testutil::AfterBanner(ErrorLines(text)));
  EXPECT_EQ(r.log, "");
}

TEST_F(BrowseTest, JsonCheckHoldsTheCountsOfItsNote) {
  Generate({"--missing", "2"});
  // Overwriting archive 0's header file with a single byte makes it differ, and the document
  // counts it as one differing header file.
  testutil::WriteText(platform::JoinPath(Game(), pelkgen::HeaderName(0)), "x");
  const auto text = Run({"-check", Game()});
  const auto r = Run({"-check", "--json", Game()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(text.code, 1);
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc.at("command"), "check");
  EXPECT_EQ(doc.at("exit_code"), 1);
  // The text run's closing note is rebuilt from the document's counts, so the two runs must agree
  // on every count.
  const std::string note =
      "NOTE   " + std::string(kPhaseChecking) + ": " +
      MsgCheckSummary(doc.at("entries"), doc.at("archives"), doc.at("missing_archives"),
                      doc.at("damaged_archives"), doc.at("differing_table_entries"),
                      doc.at("differing_header_files"));
  EXPECT_EQ(Said(text).back(), note);
  EXPECT_EQ(doc.at("missing_archives"), 1);
  EXPECT_EQ(doc.at("differing_header_files"), 1);
  // faults is the sum of the four kinds of fault that are counted.
  EXPECT_EQ(doc.at("faults"), doc.at("missing_archives").get<int>() +
                                  doc.at("damaged_archives").get<int>() +
                                  doc.at("differing_table_entries").get<int>() +
                                  doc.at("differing_header_files").get<int>());
  EXPECT_EQ(JsonTexts(doc.at("warnings")), Warnings(text));
}

TEST_F(BrowseTest, JsonOfAMissingDirectoryIsStillOneDocument) {
  const std::string missing = dir_ / "missing";
  // Each command puts the missing path in its JSON errors and also says it after the banner. For
  // -diff the missing path stands on both sides.
  for (const char* word : {"-ls", "-check", "-diff"}) {
    SCOPED_TRACE(word);
    std::vector<std::string> args = {word, "--json", missing};
    if (std::string(word) == "-diff") args.push_back(missing);
    const auto r = Run(args);
    EXPECT_EQ(r.code, 1);
    const json doc = json::parse(r.out);
    EXPECT_EQ(JsonTexts(doc.at("errors")), std::vector<std::string>{"Can't find " + missing});
    EXPECT_EQ(doc.at("exit_code"), 1);
    EXPECT_EQ(testutil::AfterBanner(Said(r)), std::vector<std::string>{"Can't find " + missing});
  }
}

TEST_F(BrowseTest, ExtractByMaskWritesWhatUnpackingTheFullExportGives) {
  const auto manifest = Generate();
  platform::CreateDir(dir_ / "all");
  platform::CreateDir(dir_ / "some");
  platform::CreateDir(dir_ / "export");
  // -o writes the full export with entries as stored. It is the reference the extraction is
  // compared against, after unpacking.
  ASSERT_EQ(Run({"-o", Game(), dir_ / "export"}).code, 0);

  const auto all = Run({"-x", Game(), dir_ / "all", "*"});
  EXPECT_EQ(all.code, 0);
  // Extracting every entry gives no warnings, and the file names match the export's.
  EXPECT_EQ(Warnings(all), std::vector<std::string>{});
  const auto names = testutil::Names(dir_ / "export");
  EXPECT_EQ(testutil::Names(dir_ / "all"), names);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testutil::ReadBytes(dir_ / "all" / name),
              Unpacked(testutil::ReadBytes(dir_ / "export" / name)));
  }
  EXPECT_EQ(Said(all).back(), "NOTE   " + std::string(kPhaseExtractingFiles) + ": " +
                                  MsgExtractSummary(long(names.size()), dir_ / "all"));

  // Masks with and without matches: what matches is written, and each mask
  // that matches nothing is named.
  const auto some = Run({"-x", Game(), dir_ / "some", "ART/*", "none*", "f00000?.dat", "x?"});
  // A mask that matches nothing makes the run exit with 1, even though the other masks wrote their
  // files.
  EXPECT_EQ(some.code, 1);
  std::vector<std::string> want;
  for (const auto& name : names) {
    if (name.rfind("art!", 0) == 0 || platform::MatchesMask("f00000?.dat", name)) {
      want.push_back(name);
    }
  }
  // Guards against a generated set in which no name matches, which would let the comparison pass
  // with nothing written.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(testutil::Names(dir_ / "some"), want);
  const std::string phase = std::string(kPhaseExtractingFiles) + ": ";
  EXPECT_EQ(Warnings(some),
            (std::vector<std::string>{phase + MsgNoSuchFileInBigs(taExtract, "none*"),
                                      phase + MsgNoSuchFileInBigs(taExtract, "x?")}));
}

TEST_F(BrowseTest, ExtractRefusesWhatTheFullExportRefusesAndKeepsTheLaterEntry) {
  MakeGame(Game(), {{0, {{"..", Text("up")}, {"a.bin", Text("first")}, {"~LIST", Text("l")}}},
                    {1, {{"a.bin", pelkgen::Packed(Content(9, 500))}}}});
  platform::CreateDir(dir_ / "x");
  platform::CreateDir(dir_ / "o");
  const auto o = Run({"-o", Game(), dir_ / "o"});
  // Both commands meet ".." and "~LIST" in archive 0, and a.bin in both archives.
  const auto x = Run({"-x", Game(), dir_ / "x", "*"});
  EXPECT_EQ(x.code, 1);
  // Cuts the phase prefix up to the first ": ", because -o and -x report under different phases
  // but must refuse with the same words.
  auto refusals = [](const testutil::RunResult& r) {
    std::vector<std::string> out;
    for (const auto& w : Warnings(r)) out.push_back(w.substr(w.find(": ") + 2));
    return out;
  };
  EXPECT_EQ(refusals(x), refusals(o));
  EXPECT_EQ(refusals(x).size(), 2u);
  // Only a.bin is written, with archive 1's unpacked content: the later archive's entry wins over
  // archive 0's.
  EXPECT_EQ(testutil::Names(dir_ / "x"), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(testutil::ReadBytes(dir_ / "x" / "a.bin"), Content(9, 500));
  // Nothing was written beside the output folders, so the ".." entry stayed inside x. There is no
  // "manifest" because nothing was generated here.
  EXPECT_EQ(testutil::Names(dir_.path()), (std::vector<std::string>{"game", "o", "work", "x"}));
}

TEST_F(BrowseTest, ArgumentsAreCheckedBeforeAnythingIsWritten) {
  MakeGame(Game(), {{0, {{"a.bin", Text("a")}}}});
  const std::string missing = dir_ / "missing";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"-ls", missing}, "Can't find " + missing},
      {{"-x", Game(), missing, "*"}, "Can't find " + missing},
      {{"-x", missing, Game(), "*"}, "Can't find " + missing},
      {{"-x", Game(), Game(), ""}, kMissingMask},
      {{"-x", Game(), Game()},
       "pelkFS.exe -x <pelk FS dir> <path> <mask>... extract matching files unpacked into path"},
      {{"-cat", missing, "a.bin"}, "Can't find " + missing},
      {{"-cat", Game(), ""}, kMissingFile},
      {{"-cat", Game()},
       "pelkFS.exe -cat <pelk FS dir> <file>    write one file unpacked to standard output"},
      {{"-diff", Game(), missing}, "Can't find " + missing},
      {{"-diff", missing, Game()}, "Can't find " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    // After the banner the run says exactly one line: the missing path, the missing mask or file,
    // or the command's usage line.
    EXPECT_EQ(testutil::AfterBanner(Said(r)), std::vector<std::string>{c.line});
    // Each refused case leaves the game directory with only the three files MakeGame made.
    EXPECT_EQ(testutil::Names(Game()),
              (std::vector<std::string>{"pelk.fat", "zdata_00.bh", "zdata_00.big"}));
  }
}

TEST_F(BrowseTest, CatWritesTheBytesTheExtractionWritesAndNothingElse) {
  // 3 << 20 is 3145728 bytes.
  const Bytes big = Content(5, 3 << 20);  // more than one block
  MakeGame(Game(), {{0,
                     {{"data/p.bin", pelkgen::Packed(Content(4, 70000))},
                      {"plain.bin", big},
                      {"empty", {}},
                      {"lf.txt", Text("a\nb\r\nc\n")}}}});
  platform::CreateDir(dir_ / "x");
  // The extracted files are the reference for -cat. The extraction's log is read right after it,
  // so every later -cat run can be checked against it.
  ASSERT_EQ(Run({"-x", Game(), dir_ / "x", "*"}).code, 0);
  // -cat keeps the log of the last run that wrote one.
  const std::string xLog = testutil::ReadText(dir_ / "work" / "pelkFS.log");
  for (const std::string name : {"data/p.bin", "plain.bin", "empty", "lf.txt"}) {
    SCOPED_TRACE(name);
    const auto r = Run({"-cat", Game(), name});
    EXPECT_EQ(r.code, 0);
    std::string flat = name;
    // Extraction writes '/' in a name as '!', so this finds the extracted file for the entry.
    std::replace(flat.begin(), flat.end(), '/', '!');
    // Standard output holds the entry's unpacked bytes and nothing else: the empty entry gives
    // empty output, and lf.txt keeps its line ends as stored.
    EXPECT_EQ(Text(r.out), testutil::ReadBytes(dir_ / "x" / flat));
    EXPECT_EQ(r.log, xLog);
    // The banner goes to standard error, so it never mixes with the bytes.
    EXPECT_EQ(ErrorLines(r).front(), testutil::Banner().front());
  }
  // Names are exact, as everywhere in the tool.
  for (const std::string name : {"DATA/P.BIN", "data!p.bin", "nothing"}) {
    SCOPED_TRACE(name);
    // Upper case, the flattened form and an unknown name are each refused with one warning and
    // nothing on standard output.
    const auto r = Run({"-cat", Game(), name});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Warnings(r), std::vector<std::string>{std::string(kPhaseReadingFile) + ": " +
                                                    MsgNoSuchFileInBigs(taExtract, name)});
  }
}

TEST_F(BrowseTest, CatOfAnEntryPastTheArchiveEndWritesNothing) {
  MakeGame(Game(), {{0, {{"a.bin", Content(1, 5000)}}}});
  const std::string a0 = platform::JoinPath(Game(), pelkgen::ArchiveName(0));
  Bytes b = testutil::ReadBytes(a0);
  // Being one byte short is enough to leave a.bin running past the archive's end.
  b.resize(b.size() - 1);
  testutil::WriteBytes(a0, b);
  const auto r = Run({"-cat", Game(), "a.bin"});
  EXPECT_EQ(r.code, 1);
  // Not even the readable part of the entry reaches standard output.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Warnings(r),
            std::vector<std::string>{std::string(kPhaseReadingFile) + ": " +
                                     MsgCantReadEntry("a.bin", a0, "Stream read error")});
}

// Two directories that differ in one of each kind of difference.
class DiffTest : public BrowseTest {
 protected:
  // In b, same-size.bin and form.bin move to archive 1, so entries are matched by name across
  // archives. form.bin is packed in a and plain in b, yet counts as unchanged because the unpacked
  // bytes are equal.
  void MakePair() {
    const Bytes plain = Content(8, 4000);
    // A packed stream that does not decode cleanly: equal stored bytes are
    // equal without being unpacked, so its length warning never shows.
    Bytes broken = pelkgen::Packed(Content(6, 3000));
    broken.resize(broken.size() / 2);
    MakeGame(Game("a"), {{0,
                          {{"keep.bin", Content(1, 100)},
                           {"gone.bin", Text("old")},
                           {"same-size.bin", Text("AAAA")},
                           {"form.bin", pelkgen::Packed(plain)},
                           {"broken.bin", broken}}}});
    MakeGame(Game("b"),
             {{0, {{"new.bin", Text("new")}, {"keep.bin", Content(1, 100)}}},
              {1, {{"same-size.bin", Text("AAAB")}, {"form.bin", plain}, {"broken.bin", broken}}}});
  }
};

TEST_F(DiffTest, IdenticalDirectoriesDifferInNothing) {
  Generate();
  // The copy holds the same bytes, so all 60 generated entries count as unchanged and no
  // difference line is output.
  fs::copy(Game(), Game("copy"), fs::copy_options::recursive);
  const auto r = Run({"-diff", Game(), Game("copy")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(OutputLines(r), std::vector<std::string>{});
  EXPECT_EQ(Said(r).back(), "NOTE   " + std::string(kPhaseComparing) + ": " +
                                MsgDiffSummary(Game(), Game("copy"), 0, 0, 0, 60));
}

TEST_F(DiffTest, EachKindOfDifferenceInOrder) {
  MakePair();
  const auto r = Run({"-diff", Game("a"), Game("b")});
  EXPECT_EQ(r.code, 1);
  // Added names come first, then changed, then removed. keep.bin, form.bin and broken.bin are the
  // three unchanged entries.
  EXPECT_EQ(OutputLines(r),
            (std::vector<std::string>{"+ new.bin", "~ same-size.bin", "- gone.bin"}));
  EXPECT_EQ(Warnings(r), std::vector<std::string>{});
  EXPECT_EQ(Said(r).back(), "NOTE   " + std::string(kPhaseComparing) + ": " +
                                MsgDiffSummary(Game("a"), Game("b"), 1, 1, 1, 3));
  // broken.bin has the same stored bytes on both sides, so it is never unpacked and its decoding
  // trouble never shows.
  EXPECT_EQ(r.out.find("bad length"), std::string::npos);

  // Swapping the sides swaps added and removed, but keeps the changed line.
  const auto back = Run({"-diff", Game("b"), Game("a")});
  EXPECT_EQ(OutputLines(back),
            (std::vector<std::string>{"+ gone.bin", "~ same-size.bin", "- new.bin"}));
}

TEST_F(DiffTest, JsonHoldsTheLinesOfTheText) {
  MakePair();
  const auto text = Run({"-diff", Game("a"), Game("b")});
  const auto r = Run({"-diff", "--json", Game("a"), Game("b")});
  EXPECT_EQ(r.code, 1);
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc.at("command"), "diff");
  std::vector<std::string> lines;
  for (const auto& d : doc.at("differences")) {
    const std::string change = d.at("change");
    // Rebuilds each text line from a difference: "added" becomes "+ ", "removed" becomes "- ", and
    // anything else "~ ".
    lines.push_back((change == "added"     ? "+ "
                     : change == "removed" ? "- "
                                           : "~ ") +
                    d.at("name").get<std::string>());
  }
  EXPECT_EQ(lines, OutputLines(text));
  EXPECT_EQ(doc.at("summary"),
            json({{"added", 1}, {"removed", 1}, {"changed", 1}, {"unchanged", 3}}));
  EXPECT_EQ(doc.at("exit_code"), 1);
}

TEST_F(DiffTest, UnreadableArchivesAndEntriesMakeTheAnswerUnsure) {
  MakePair();
  const std::string b1 = platform::JoinPath(Game("b"), pelkgen::ArchiveName(1));
  Bytes bytes = testutil::ReadBytes(b1);
  bytes.resize(bytes.size() - 1);  // its last entry now reaches past the end
  testutil::WriteBytes(b1, bytes);
  const std::string phase = std::string(kPhaseComparing) + ": ";
  // broken.bin in b can no longer be read, so it cannot be compared. The run gives one warning,
  // exits with 1, and does not list broken.bin as changed.
  const auto entry = Run({"-diff", Game("a"), Game("b")});
  EXPECT_EQ(entry.code, 1);
  EXPECT_EQ(Warnings(entry),
            std::vector<std::string>{phase + MsgCantCompare("broken.bin", "Stream read error")});
  EXPECT_EQ(OutputLines(entry),
            (std::vector<std::string>{"+ new.bin", "~ same-size.bin", "- gone.bin"}));

  const std::string a0 = platform::JoinPath(Game("a"), pelkgen::ArchiveName(0));
  // Overwriting a's only archive leaves a with no readable entries.
  testutil::WriteBytes(a0, Text("not an archive"));
  const auto archive = Run({"-diff", Game("a"), Game("b")});
  EXPECT_EQ(archive.code, 1);
  EXPECT_EQ(Warnings(archive),
            (std::vector<std::string>{std::string(kPhaseMounting) + ": Error opening " + a0,
                                      phase + MsgArchiveUnreadable(a0)}));
  // Nothing of a is known by name, so everything of b is new.
  EXPECT_EQ(OutputLines(archive).size(), 5u);
}

}  // namespace
