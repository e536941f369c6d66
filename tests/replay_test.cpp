// Recordings and their playback: the file format and its checks, record and
// play back round trips through zindrel-headless compared at every wait, the
// golden recordings of tests/replays/, the pictures of a playback, and the
// playback's own rules (pacing by the recorded times, live keys kept out, a
// stop between two waits) on the in-process machine.

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app/entry.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "platform/replay/replay.h"
#include "test_support.h"

namespace {

using platform::replay::Ending;
using platform::replay::Record;
using platform::replay::Recording;
using test_support::read_bytes;
using test_support::read_text;
using test_support::run_headless;

const std::string REPLAYS = std::string(ZINDREL_TEST_DATA) + "/../replays";
// A key file with bindings other than the defaults. The round trip copies it into the recording
// run's folder as zindrel.cfg.
const std::string CUSTOM_KEY_FILE = std::string(ZINDREL_TEST_DATA) + "/bindings_custom.cfg";

// The dump lines of a script: what a playback can take at the same times.
std::string dump_lines(const std::string& script) {
  // Playback scripts may hold only dump lines, so the input lines have to go before a script is
  // used again. The search needs a blank on both sides of the word, which fits the "time dump
  // name" form. From four_player_match this keeps three lines, those at 2345, 7777 and 15001, with
  // their times unchanged.
  std::istringstream in(script);
  std::string line;
  std::string dumps;
  while (std::getline(in, line)) {
    if (line.find(" dump ") != std::string::npos) {
      dumps += line + "\n";
    }
  }
  return dumps;
}

// A recording with every kind of record and values at the edges.
Recording sample_recording() {
  Recording r;
  // The largest seed the format takes. One more, 4294967296, is refused in the table of damaged
  // files below.
  r.seed = 0xFFFFFFFFu;
  r.alloc_limit = 60000;
  r.clock = platform::replay::Clock::REAL;
  Record file;
  file.kind = Record::FILE_READ;
  file.name = "zindrel.cfg";
  file.present = true;
  file.data = {200, 205, 208, 203, 0, 255};
  r.records.push_back(file);
  // A file the program looked for and did not find: present and data keep their defaults. A
  // missing file that carries data is refused by decode.
  Record missing;
  missing.kind = Record::FILE_READ;
  missing.name = "other.cfg";
  r.records.push_back(missing);
  const struct {
    Record::Kind kind;
    uint64_t wait;
    uint64_t ms;
    int key;
  } INPUT[] = {
      {Record::KEY_DOWN, 1, 0, 2},                                   // first wait, time 0
      {Record::KEY_UP, 1, 40, 2},                                    // same wait
      {Record::KEY_DOWN, 9000, 123456, platform::KEY_PAUSE},         // Pause
      {Record::RAW_BYTE, 9000, 123456, 0xE0},                        // raw bytes
      {Record::RAW_BYTE, 9001, 123470, 0x00},
      {Record::KEY_UP, UINT64_C(1) << 40, UINT64_C(1) << 45, 254},   // far out
  };
  // The rows stand in playing order, with wait and ms never falling from one row to the next. The
  // format stores each as a step from the record before it, and a step cannot be negative. The
  // jump to wait 2^40 and time 2^45 therefore tests large steps, while the rows at the same wait
  // test steps of zero.
  for (const auto& in : INPUT) {
    Record e;
    e.kind = in.kind;
    e.wait = in.wait;
    e.ms = in.ms;
    e.key = in.key;
    r.records.push_back(e);
  }
  r.ending.how = Ending::STOP;
  // The ending is stored as steps too, so it has to lie at or after the last record: 3 waits and 7
  // ms beyond the far key release.
  r.ending.wait = (UINT64_C(1) << 40) + 3;
  r.ending.ms = (UINT64_C(1) << 45) + 7;
  r.ending.status = 3;
  r.ending.with_notice = false;
  r.ending.state = 0x0123456789ABCDEFull;
  return r;
}

// Compares the input fields and the file fields whatever the kind. For a key record the name and
// data must come back empty, and for a file record the key must come back at its default, so a
// value that leaks from one record into the next is noticed.
bool same_records(const Record& a, const Record& b) {
  return a.kind == b.kind && a.wait == b.wait && a.ms == b.ms && a.key == b.key && a.name == b.name &&
         a.present == b.present && a.data == b.data;
}

// ---------------------------------------------------------------------------
// The file format
// ---------------------------------------------------------------------------

TEST(ReplayFormat, DecodeGivesBackWhatWasEncoded) {
  const Recording original = sample_recording();
  const std::vector<uint8_t> bytes = platform::replay::encode(original);
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ZRPL");
  EXPECT_EQ(bytes[4], platform::replay::FORMAT_VERSION);
  Recording back;
  std::string error;
  ASSERT_TRUE(platform::replay::decode(bytes.data(), bytes.size(), back, error)) << error;
  EXPECT_EQ(back.seed, original.seed);
  EXPECT_EQ(back.alloc_limit, original.alloc_limit);
  EXPECT_EQ(back.clock, original.clock);
  // An assertion, not an expectation, because the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(back.records.size(), original.records.size());
  for (size_t i = 0; i < back.records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_TRUE(same_records(back.records[i], original.records[i]));
  }
  EXPECT_EQ(back.ending.how, original.ending.how);
  EXPECT_EQ(back.ending.wait, original.ending.wait);
  EXPECT_EQ(back.ending.ms, original.ending.ms);
  EXPECT_EQ(back.ending.status, original.ending.status);
  EXPECT_EQ(back.ending.with_notice, original.ending.with_notice);
  EXPECT_EQ(back.ending.state, original.ending.state);
}

// The parts joined, with a right CRC-32 after them: the faults made with it
// are faults of structure, which the checksum alone would not name.
std::vector<uint8_t> with_checksum(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  // The usual reflected CRC-32: start from all ones, take the bits lowest first, complement at the
  // end. It is worked out here and not taken from the replay code, so the test does not check the
  // format against itself.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : out) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) {
      // The low bit becomes a mask: 0 - 1 is all ones and lets the polynomial through, 0 - 0 is
      // zero and leaves a plain shift.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  crc = ~crc;
  // The checksum is stored with its lowest byte first.
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  }
  return out;
}

// "ZRPL" v1, seed 5, no limit, virtual clock; a key down (Esc) at wait 1;
// the end: exit after wait 2 at 100 ms, status 0, no notice, state 0.
const std::vector<uint8_t> SMALL_HEADER = {'Z', 'R', 'P', 'L', 1, 5, 0, 0};
// Type 1 (key down), wait step 1, time step 0, key code 1. In the small file these are bytes 8 to
// 11, after the eight header bytes.
const std::vector<uint8_t> SMALL_KEY = {1, 1, 0, 1};
// Type 0, wait step 1, time step 100, three bytes that are zero here, then eight bytes of state.
// The steps count from the key record, so the run ends after wait 1 + 1 = 2. These are bytes 12 to
// 25, and the checksum fills 26 to 29; the cuts below depend on these places.
const std::vector<uint8_t> SMALL_END = {0, 1, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Each damaged file must be refused for its own reason, not merely refused. The cut files have no
// valid checksum but still expect a message about the place of the cut, so decode has to report
// faults of structure before it compares the checksum.
TEST(ReplayFormat, DamagedFilesAreRefusedWithAReason) {
  const std::vector<uint8_t> good = with_checksum({SMALL_HEADER, SMALL_KEY, SMALL_END});
  {
    // The undamaged file must decode first. Otherwise a mistake in the hand-made bytes could make
    // the cases below fail for a reason that has nothing to do with the damage.
    Recording r;
    std::string error;
    ASSERT_TRUE(platform::replay::decode(good.data(), good.size(), r, error)) << error;
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].key, 1);
    EXPECT_EQ(r.ending.wait, 2u);
  }
  // Keeps the first n of the 30 bytes; n must not be larger than that. For example cut(11) ends
  // just before the key code, cut(12) ends where the end record should start, and cut(20) leaves
  // two of the eight state bytes.
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)); };
  auto fixed = with_checksum;
  // Byte 8 is the type, 9 the wait step and 10 the time step. The step turns from 0 into 1, which
  // is a valid value, so the checksum alone can reveal the change.
  std::vector<uint8_t> flipped = good;
  flipped[10] ^= 0x01; // the key's time step: still well-formed
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  } CASES[] = {
      {"zero length", {}, "empty file"},
      {"bad magic", fixed({{'Z', 'R', 'P', 'X', 1, 5, 0, 0}, SMALL_KEY, SMALL_END}), "not a Zindrel recording"},
      {"text file", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a Zindrel recording"},
      {"wrong version", fixed({{'Z', 'R', 'P', 'L', 2, 5, 0, 0}, SMALL_KEY, SMALL_END}), "format version 2"},
      {"truncated in the magic", cut(3), "not a Zindrel recording"},
      {"truncated in the header", cut(6), "truncated inside the allocation limit"},
      {"truncated in a record", cut(11), "truncated inside the key"},
      {"truncated before the end", cut(12), "truncated: no end record"},
      {"truncated in the end", cut(20), "truncated inside the end state"},
      {"truncated in the checksum", cut(good.size() - 1), "truncated inside the checksum"},
      {"event beyond the end", fixed({SMALL_HEADER, SMALL_KEY, SMALL_END, SMALL_KEY}), "data after the end record"},
      {"garbage varint", fixed({SMALL_HEADER, {1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       "wait step is too large"},
      {"varint longer than needed", fixed({SMALL_HEADER, {1, 0x81, 0x00, 0, 1}, SMALL_END}),
       "not a well-formed number"},
      {"key that does not exist", fixed({SMALL_HEADER, {1, 1, 0, 0xAC, 0x02}, SMALL_END}), "key code 300"},
      {"raw byte over 255", fixed({SMALL_HEADER, {3, 1, 0, 0x80, 0x02}, SMALL_END}), "raw byte 256"},
      {"unknown record type", fixed({SMALL_HEADER, {7, 1, 0, 1}, SMALL_END}), "unknown record type 7"},
      {"input before the first wait", fixed({SMALL_HEADER, {1, 0, 0, 1}, SMALL_END}), "before the first wait"},
      {"seed over 32 bits", fixed({{'Z', 'R', 'P', 'L', 1, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0}, SMALL_END}),
       "seed 4294967296"},
      {"time beyond range", fixed({SMALL_HEADER, {1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1}, SMALL_END}),
       "time step"},
      {"file name with a zero", fixed({SMALL_HEADER, {4, 0, 0, 2, 'a', 0, 0, 0}, SMALL_END}), "bad file name"},
      {"missing file with data", fixed({SMALL_HEADER, {4, 0, 0, 1, 'a', 0, 1, 9}, SMALL_END}), "file length"},
      {"bad checksum", flipped, "checksum mismatch"},
  };
  // Numbers in the cases hold seven bits a byte, lowest group first, with the top bit set while
  // more follow. AC 02 is 44 + 2 * 128 = 300, 80 02 is 256, and 80 80 80 80 10 is 16 * 2^28 =
  // 4294967296. The pair 81 00 is just 1 with a needless second byte, which is refused so that a
  // number has one spelling.
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    // A new Recording and error text for each case, so that a message left from the case before
    // cannot satisfy the search below.
    Recording r;
    std::string error;
    EXPECT_FALSE(platform::replay::decode(c.bytes.data(), c.bytes.size(), r, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// Tries each possible cut and each single-bit change, the checksum's own bytes included. A CRC-32
// detects every single-bit error, so a flip that leaves the structure well formed must still be
// refused. The reason is not checked, since it depends on which field the bit falls in.
TEST(ReplayFormat, NoPrefixAndNoFlippedBitIsAccepted) {
  const std::vector<uint8_t> bytes = platform::replay::encode(sample_recording());
  // Stops one short of the full size, because the whole file is valid.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Recording r;
    std::string error;
    EXPECT_FALSE(platform::replay::decode(bytes.data(), n, r, error)) << "prefix of " << n << " bytes";
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> damaged = bytes;
      damaged[i] ^= static_cast<uint8_t>(1 << bit);
      Recording r;
      std::string error;
      EXPECT_FALSE(platform::replay::decode(damaged.data(), damaged.size(), r, error))
          << "byte " << i << " bit " << bit;
    }
  }
}

// ---------------------------------------------------------------------------
// The program's options and bad files
// ---------------------------------------------------------------------------

TEST(ReplayProgram, BadFilesAndOptionsEndWithStatusTwo) {
  const std::string dir = test_support::make_temp_dir();
  const std::vector<uint8_t> good = read_bytes(REPLAYS + "/redefine_keys.zrp");
  // Guards the copy of the first 40 bytes below, which would read past the end of a missing or
  // empty file.
  ASSERT_FALSE(good.empty());
  test_support::write_bytes(dir + "/empty.zrp", {});
  test_support::write_bytes(dir + "/cut.zrp", std::vector<uint8_t>(good.begin(), good.begin() + 40));
  // A golden file is text, so it stands for a file of another kind that exists and can be read.
  test_support::write_bytes(dir + "/foreign.zrp", read_bytes(REPLAYS + "/redefine_keys.golden"));
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    const char* reason;
  } CASES[] = {
      {"missing file", "", {"--replay", dir + "/none.zrp"}, "cannot open"},
      {"a folder", "", {"--replay", dir}, "not a regular file"},
      {"zero length", "", {"--replay", dir + "/empty.zrp"}, "empty file"},
      {"truncated", "", {"--replay", dir + "/cut.zrp"}, "truncated"},
      {"foreign", "", {"--replay", dir + "/foreign.zrp"}, "not a Zindrel recording"},
      {"record and replay", "", {"--replay", REPLAYS + "/redefine_keys.zrp", "--record", dir + "/x.zrp"},
       "cannot be used together"},
      {"seed with replay", "", {"--replay", REPLAYS + "/redefine_keys.zrp", "--seed", "3"}, "from the recording"},
      {"input in a replay script", "100 dump a\n200 press Esc\n", {"--replay", REPLAYS + "/redefine_keys.zrp"},
       "only dump lines"},
      {"unwritable recording", "0 press Esc\n", {"--record", dir + "/no/such/folder/x.zrp"},
       "cannot write the recording"},
      {"GIF every 15 ms", "", {"--gif", dir + "/x.gif", "--gif-every", "15"}, "multiple of 10"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    const auto run = run_headless(c.script, c.args);
    // Status 2 means that the options or files were refused before the start. The round trip test
    // relies on this to tell a run that did not begin from one that ended in some other way.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "the program must not have run";
  }
}

// The raw bytes 01 and 81 are Esc going down and up as scan codes; they leave the match, and the
// second Esc ends the program. The three files expected in the folder belong to the test's own
// run, so neither a recording nor a key file may appear beside them.
TEST(ReplayProgram, NothingIsWrittenWithoutRecord) {
  const auto run =
      run_headless("0 press 1\n10 release 1\n3500 bytes 01\n3600 bytes 81\n9100 press Esc\n", {"--seed", "3"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test_support::folder_entries(run.dir), (std::vector<std::string>{"script.txt", "stderr.txt", "stdout.txt"}));
}

// ---------------------------------------------------------------------------
// Record, then play back: the same screen at every wait
// ---------------------------------------------------------------------------

struct RoundTrip {
  const char* name;
  uint32_t seed;
  std::string script; // its dump lines are taken again in the playback
  // Given to the recording run alone. The playback has to learn a time limit or an allocation
  // limit from the recording, or it would end differently.
  std::vector<std::string> args;
  bool key_file;      // the recorded run starts from a custom key file
  Ending::How end;    // how the recording says the run ended
};

std::string four_player_match() {
  // A match for four with many forms of input: named keys, the same kind of key as raw bytes,
  // Pause without a release, a shift held around a keypad key, and two keys that overlap by a few
  // milliseconds. The first Esc leaves the match, "dump back" then takes the setup screen, and the
  // last Esc ends the program. Three seeds run it, so the same input meets different matches.
  return "100 press F3\n140 release F3\n300 press 4\n340 release 4\n"
         "2345 dump flash\n"
         "4000 press Left\n4060 release Left\n4500 press W\n4600 release W\n"
         "5000 bytes E0 48\n5040 bytes E0 C8\n"              // grey up as raw bytes
         "5500 press Pause\n6000 press LShif\n6100 press N6\n6150 release N6\n6200 release LShif\n"
         "7777 dump match\n"
         "9000 press Right\n9005 press D\n9010 release Right\n9020 release D\n"
         "12000 press Esc\n12400 release Esc\n"
         "15001 dump back\n"
         "16000 press R\n16050 release R\n16500 press Esc\n";
}

// Runs each script twice, once recording and once from the recording, and compares exit status,
// output, state log and dumps. The cases cover the ways a run can end: by itself, at the time
// limit, on a signal, on a failed memory check, and when the script has no more events.
TEST(ReplayProgram, PlaybackShowsTheSameScreenAtEveryWait) {
  const RoundTrip CASES[] = {
      {"setup screen only", 1,
       "200 press R\n250 release R\n400 press b\n450 release b\n600 press F2\n650 release F2\n"
       "700 dump options\n900 press C\n950 release C\n1300 press Esc\n1350 release Esc\n1500 press Esc\n",
       {}, false, Ending::EXIT},
      {"four players, seed 7", 7, four_player_match(), {}, false, Ending::EXIT},
      {"four players, seed 8", 8, four_player_match(), {}, false, Ending::EXIT},
      {"four players, seed 4242", 4242, four_player_match(), {}, false, Ending::EXIT},
      {"redefinition from a key file", 9,
       "100 press C\n150 release C\n300 press 2\n350 release 2\n"
       "1000 press Q\n1050 release Q\n1400 press Q\n1450 release Q\n1800 press RCtrl\n1850 release RCtrl\n"
       "2200 press Space\n2250 release Space\n2600 press Up\n2650 release Up\n2901 dump keys\n"
       "3300 press Esc\n3350 release Esc\n3600 press 2\n3650 release 2\n"
       "8000 press Q\n8030 release Q\n9999 dump match\n11000 press Esc\n11400 release Esc\n13000 press Esc\n",
       {}, true, Ending::EXIT},
      {"time limit inside a delay", 10, "0 press 1\n50 release 1\n6000 press Up\n6100 release Up\n6543 dump late\n",
       {"--max-ms", "20003"}, false, Ending::STOP},
      {"stop signal on the setup screen", 11, "100 press B\n150 release B\n500 signal TERM\n", {}, false,
       Ending::STOP},
      {"stop signal in a match", 12, "0 press 2\n50 release 2\n5000 press A\n5050 release A\n9000 signal INT\n",
       {}, false, Ending::STOP},
      {"failed memory check", 13, "0 press Esc\n", {"--alloc-limit", "1000"}, false, Ending::EXIT},
      {"script runs out on the setup screen", 14, "100 press F4\n150 release F4\n", {}, false,
       Ending::STOP},
  };
  for (const RoundTrip& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::string record_dir = test_support::make_temp_dir();
    // Has to be written before the run, which uses record_dir as its folder and reads the key file
    // from there.
    if (c.key_file) {
      test_support::write_bytes(record_dir + "/zindrel.cfg", read_bytes(CUSTOM_KEY_FILE));
    }
    std::vector<std::string> args = {"--seed", std::to_string(c.seed), "--record", record_dir + "/run.zrp",
                                     "--state-log", record_dir + "/state.log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto recorded = run_headless(c.script, args, record_dir);
    // Status 2 would mean that the program did not start, so there would be no recording to load.
    // Other statuses are allowed because several cases stop early on purpose.
    ASSERT_NE(recorded.status, 2) << recorded.err;
    Recording r;
    std::string error;
    ASSERT_TRUE(platform::replay::load(record_dir + "/run.zrp", r, error)) << error;
    EXPECT_EQ(r.ending.how, c.end);
    EXPECT_EQ(r.seed, c.seed);

    // Plays in a folder of its own, without the key file and without the seed or c.args. The
    // relative state.log therefore lands in played.dir and does not overwrite the first log.
    const auto played = run_headless(dump_lines(c.script),
                                     {"--replay", record_dir + "/run.zrp", "--state-log", "state.log"});
    EXPECT_EQ(played.status, recorded.status) << played.err;
    EXPECT_EQ(played.out, recorded.out);
    const std::string recorded_log = read_text(record_dir + "/state.log");
    // Two empty logs would compare equal, so the recorded one must hold something.
    EXPECT_GT(recorded_log.size(), 0u);
    // Compared inside EXPECT_TRUE so that a difference does not print two whole logs.
    EXPECT_TRUE(recorded_log == read_text(played.dir + "/state.log")) << "the screens differ at some wait";
    for (const std::string& name : test_support::files_left(record_dir)) {
      const std::string ext = name.substr(name.find('.') + 1);
      // Selects by the text after the first dot. The recording, the state log and the key file
      // also lie in record_dir but are no dumps, and the playback's folder need not hold the same.
      if (ext == "vram" || ext == "dac" || ext == "txt" || ext == "attr" || ext == "png") {
        EXPECT_TRUE(read_bytes(record_dir + "/" + name) == read_bytes(played.dir + "/" + name)) << name;
      }
    }
    // The playback reads the key file from the recording and writes none.
    for (const std::string& name : test_support::folder_entries(played.dir)) {
      EXPECT_NE(name, "zindrel.cfg");
    }
  }
}

// Guards the size of recordings. Four players with a tap about every 500 ms make roughly 58,000
// presses and releases in an hour, so the limit of 500,000 bytes leaves less than 9 bytes for
// each.
TEST(ReplayProgram, AnHourOfFourPlayersIsWellUnderAMegabyte) {
  // Four human players each tap a direction two times a second for an hour.
  std::mt19937 rng(99);
  const char* KEYS[4][4] = {{"Up", "Right", "Down", "Left"}, {"W", "D", "S", "A"}, {"I", "L", "K", "J"},
                            {"N8", "N6", "N5", "N4"}};
  std::vector<std::pair<uint64_t, std::string>> events;
  for (int p = 0; p < 4; ++p) {
    // The players start 37 ms apart, at 4000, 4037, 4074 and 4111, and the next tap comes 250 to
    // 749 ms after the last. A key is held for 30 to 119 ms, so a player's release comes before
    // that player's next press. The generator has a fixed seed and its draws depend on their order
    // here; moving one changes the whole script.
    for (uint64_t t = 4000 + static_cast<uint64_t>(p) * 37; t < 3600000 + 4000;
         t += 250 + rng() % 500) {
      const std::string key = KEYS[p][rng() % 4];
      events.push_back({t, "press " + key});
      events.push_back({t + 30 + rng() % 90, "release " + key});
    }
  }
  // The events were made player by player and the script needs them by time. A stable sort keeps
  // events of the same millisecond in the order they were made, so the script does not depend on
  // the library's sort.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string script = "0 press 4\n40 release 4\n";
  for (const auto& e : events) {
    script += std::to_string(e.first) + " " + e.second + "\n";
  }
  const std::string dir = test_support::make_temp_dir();
  const auto recorded =
      run_headless(script, {"--seed", "5", "--record", dir + "/hour.zrp", "--max-ms", "3604000"}, dir);
  // Status 3 is the stop at --max-ms. The script has no key that quits, and its taps run up to the
  // same 3604000 ms.
  EXPECT_EQ(recorded.status, 3);
  const size_t size = read_bytes(dir + "/hour.zrp").size();
  std::printf("an hour of four players, %zu input events: %zu bytes\n", events.size(), size);
  std::fflush(stdout); // before the next run forks
  EXPECT_LT(size, 1000000u / 2);
  // Its playback ends as the run did (finish checks the end screen).
  const auto played = run_headless("", {"--replay", dir + "/hour.zrp"});
  EXPECT_EQ(played.status, 3) << played.err;
}

// ---------------------------------------------------------------------------
// The golden recordings
// ---------------------------------------------------------------------------

// What tools/rerecord-replays.sh keeps of a state log.
std::string golden_lines(const std::string& log) {
  // Drops blank lines and # lines and keeps each 500th wait and the end line: "1500 ..." stays,
  // "1501 ..." goes. Filtering a kept file again changes nothing, so the test can put both the
  // golden file and a full log through here.
  std::istringstream in(log);
  std::string line;
  std::string kept;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::string first = line.substr(0, line.find(' '));
    // The comparison with "end" has to come first, since stoull throws on a word that is not a
    // number.
    if (first == "end" || std::stoull(first) % 500 == 0) {
      kept += line + "\n";
    }
  }
  return kept;
}

TEST(ReplayProgram, GoldenRecordingsPlayAsTheyDid) {
  // When a rule change is meant to change these, run
  // tools/rerecord-replays.sh and commit the new files.
  const char* NAMES[] = {"one_player", "two_players", "three_players", "four_players", "redefine_keys"};
  for (const char* name : NAMES) {
    SCOPED_TRACE(name);
    const std::string golden = golden_lines(read_text(REPLAYS + "/" + name + ".golden"));
    ASSERT_FALSE(golden.empty());
    // The golden file supplies the exit status as well: the number after "end " in its last such
    // line. From "end 0 ..." stoi reads 0 and stops at the blank.
    const std::string end = golden.substr(golden.rfind("end ", std::string::npos));
    const int status = std::stoi(end.substr(4));
    const auto played = run_headless("", {"--replay", REPLAYS + "/" + name + ".zrp", "--state-log", "state.log"});
    EXPECT_EQ(played.status, status) << played.err;
    const std::string lines = golden_lines(read_text(played.dir + "/state.log"));
    EXPECT_EQ(lines, golden);
  }
}

// ---------------------------------------------------------------------------
// Pictures
// ---------------------------------------------------------------------------

std::vector<uint32_t> read_png_rgb(const std::string& path, int& width, int& height) {
  // Gives the pixels as 0xRRGGBB, the form of the GIF canvas, so the two can be compared directly.
  // On failure the result is empty and width and height are left as they were; the caller sets
  // them to 0 first and so notices.
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint32_t> pixels;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    return pixels;
  }
  // Must be set between the two read calls. PNG_IMAGE_SIZE depends on it, and with RGB the buffer
  // holds three bytes a pixel with no padding between rows.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    return pixels;
  }
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    pixels.push_back(uint32_t{rgb[i]} << 16 | uint32_t{rgb[i + 1]} << 8 | rgb[i + 2]);
  }
  return pixels;
}

TEST(ReplayPictures, GifFramesShowWhatThePngFramesShow) {
  // A stretch of the four-player match: PNG and GIF frames every 100 ms.
  const auto run = run_headless("", {"--replay", REPLAYS + "/four_players.zrp", "--png-every", "100", "--gif",
                                     "run.gif", "--gif-every", "100", "--frames-from", "70000", "--frames-to",
                                     "73000"});
  ASSERT_EQ(run.status, 0) << run.err;
  int error = 0;
  GifFileType* gif = DGifOpenFileName((run.dir + "/run.gif").c_str(), &error);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  ASSERT_EQ(gif->SWidth, 320);
  ASSERT_EQ(gif->SHeight, 200);
  // Play the GIF: each PNG frame k (time 70000 + 100 k) must be what the
  // GIF shows at that time.
  std::vector<uint32_t> canvas(320 * 200, 0);
  uint64_t shown_until = 0; // centiseconds from the start
  int next_png = 0;
  int checked = 0;
  for (int f = 0; f < gif->ImageCount; ++f) {
    const SavedImage& image = gif->SavedImages[f];
    GraphicsControlBlock control;
    ASSERT_EQ(DGifSavedExtensionToGCB(gif, f, &control), GIF_OK);
    // A frame's own colour table takes precedence over the one for the whole file.
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    ASSERT_NE(map, nullptr);
    const GifImageDesc& d = image.ImageDesc;
    for (int y = 0; y < d.Height; ++y) {
      for (int x = 0; x < d.Width; ++x) {
        const int index = image.RasterBits[y * d.Width + x];
        // Without a transparent colour giflib reports -1, which no index equals, so each pixel is
        // then drawn.
        if (index != control.TransparentColor) {
          const GifColorType c = map->Colors[index];
          canvas[static_cast<size_t>((d.Top + y) * 320 + d.Left + x)] =
              uint32_t{c.Red} << 16 | uint32_t{c.Green} << 8 | c.Blue;
        }
      }
    }
    const uint64_t from = shown_until;
    shown_until += static_cast<uint64_t>(control.DelayTime);
    // PNG frame k belongs to 10 * k centiseconds, and a GIF frame is on show from "from" up to but
    // not including shown_until. With a delay of 30 from the start, the first frame answers for
    // PNGs 0, 1 and 2, and PNG 3 waits for the next. A still picture can thus be one long GIF
    // frame against several PNGs.
    for (; static_cast<uint64_t>(next_png) * 10 < shown_until; ++next_png) {
      ASSERT_GE(static_cast<uint64_t>(next_png) * 10, from);
      char name[64];
      // Files are numbered by time over the interval: 70000 / 100 = 700 for the first, 730 for the
      // last.
      std::snprintf(name, sizeof(name), "/frame-%06d.png", 700 + next_png);
      int w = 0;
      int h = 0;
      const std::vector<uint32_t> png = read_png_rgb(run.dir + name, w, h);
      ASSERT_EQ(w, 320) << name;
      EXPECT_TRUE(png == canvas) << name;
      ++checked;
    }
  }
  DGifCloseFile(gif, &error);
  // Both ends count: 3000 / 100 + 1. The last GIF frame must have a delay that reaches past 300
  // centiseconds, or PNG 730 would go unchecked.
  EXPECT_EQ(checked, 31); // 70000 to 73000
  struct stat info;
  ASSERT_EQ(::stat((run.dir + "/frame-000731.png").c_str(), &info), -1) << "no frame after --frames-to";
}

// ---------------------------------------------------------------------------
// Playback rules on the in-process machine
// ---------------------------------------------------------------------------

struct InProcessRun {
  int status = -1;
  std::string log;  // the state log
  uint64_t end_ms = 0;
};

// The whole program on a fresh in-process machine with script events and
// the replay arguments; before can change the backend first.
InProcessRun run_in_process(const std::vector<platform::headless::ScriptEvent>& events,
                            platform::replay::Args args, const std::function<void()>& before = {}) {
  // The order matters. The backend is installed before the hook that changes it, the replay is
  // prepared and begun on that backend, and the log is attached before the program's first wait.
  // Replay and machine are process-wide state, so the run starts with a fresh machine and ends
  // with a reset.
  InProcessRun result;
  const std::string log = test_support::make_temp_dir() + "/state.log";
  test_support::fresh_machine();
  platform::headless::Options options;
  options.state_log = log;
  platform::headless::install(events, options);
  if (before) {
    before();
  }
  // Replaces whatever clock the caller passed, so that recorded times are those of the headless
  // machine and not of the real clock.
  args.clock_ms = platform::headless::now_ms;
  std::string error;
  EXPECT_TRUE(platform::replay::prepare(args, error)) << error;
  platform::replay::begin();
  platform::headless::attach_state_log();
  const int status = app::zindrel_main();
  // The result can differ from the program's own status: finish gives 4 when the playback did not
  // end as recorded.
  result.status = platform::replay::finish(status, "replay_test");
  result.end_ms = platform::headless::now_ms();
  EXPECT_TRUE(platform::headless::finish_run(status, error)) << error;
  // Read after finish_run, so that the log is complete, its end line included.
  result.log = read_text(log);
  platform::replay::reset_replay();
  return result;
}

// Codes are scan codes: 1 is Esc, 2 is the digit 1 and 5 is the digit 4.
platform::headless::ScriptEvent key(uint64_t ms, int code, bool down) {
  platform::headless::ScriptEvent e;
  e.ms = ms;
  e.kind = down ? platform::headless::ScriptEvent::PRESS : platform::headless::ScriptEvent::RELEASE;
  e.key = code;
  return e;
}

class ReplayInProcess : public ::testing::Test {
protected:
  // run_in_process resets the replay itself, but the test that calls begin_live directly does not,
  // and a test can also end early. Without this its replay would reach into the next test.
  void TearDown() override { platform::replay::reset_replay(); }
  std::string dir = test_support::make_temp_dir();
};

TEST_F(ReplayInProcess, AStopBetweenTwoWaitsComesAtTheSameMoment) {
  // The stop request is made inside the switch to the game screen, between
  // the wait that read '1' and the start flash's first wait.
  platform::replay::Args record;
  record.record_path = dir + "/run.zrp";
  record.seeded = true;
  record.seed = 77;
  const InProcessRun recorded = run_in_process({key(100, 2, true), key(150, 2, false)}, record, []() {
    // The backend is changed as a copy that is then set again, which keeps its other functions.
    // The playback below runs without this hook, so its stop can come from nowhere but the
    // recording.
    platform::Backend b = platform::current_backend();
    b.on_mode_change = [](int mode) {
      if (mode == platform::MODE_GRAPHICS) {
        platform::request_shutdown();
      }
    };
    platform::set_backend(b);
  });
  EXPECT_EQ(recorded.status, 0);
  Recording r;
  std::string error;
  ASSERT_TRUE(platform::replay::load(record.record_path, r, error)) << error;
  EXPECT_EQ(r.ending.how, Ending::EXIT);

  platform::replay::Args play;
  play.replay_path = record.record_path;
  const InProcessRun played = run_in_process({}, play);
  EXPECT_EQ(played.status, 0) << "finish found the playback out of step";
  EXPECT_EQ(played.log, recorded.log);
}

TEST_F(ReplayInProcess, EventsComeAtTheirRecordedTimesAndIdleLooksTakeAMillisecond) {
  // As a window records: four looks for a key that found none, then '1' at
  // wait 5 (7 s), a match, Esc held at wait 300, Esc again on the setup
  // screen to quit.
  Recording r;
  r.seed = 3;
  r.clock = platform::replay::Clock::REAL;
  const struct {
    uint64_t wait;
    uint64_t ms;
    int key;
    bool down;
  } INPUT[] = {{5, 7000, 2, true}, {5, 7040, 2, false}, {300, 20000, 1, true}, {310, 21000, 1, false}};
  // Both events of the digit 1 belong to wait 5, so the playback has handed over the release at
  // 7040 before wait 6 begins. That is why the sixth wait is expected at 7040 and not at 7000.
  for (const auto& in : INPUT) {
    Record e;
    e.kind = in.down ? Record::KEY_DOWN : Record::KEY_UP;
    e.wait = in.wait;
    e.ms = in.ms;
    e.key = in.key;
    r.records.push_back(e);
  }
  // The ending's state is left at its default, which does not match the real screen. The playback
  // therefore reaches its recorded stop at 60000 ms but is reported with status 4.
  r.ending.how = Ending::STOP; // stopped while it waited on the setup screen
  r.ending.wait = 2000;
  r.ending.ms = 60000;
  r.ending.with_notice = true;
  std::string error;
  ASSERT_TRUE(platform::replay::save(dir + "/run.zrp", r, error)) << error;
  platform::replay::Args play;
  play.replay_path = dir + "/run.zrp";
  const InProcessRun first = run_in_process({}, play);
  EXPECT_EQ(first.status, 4) << "the end screen was not recorded";
  EXPECT_EQ(first.end_ms, 60000u);
  // Waits 1-5 find the clock at 0-4 (a look that finds no key lets a
  // millisecond pass, as the window's poll does), wait 6 (the first of the
  // start flash) at 7040; the flash's waits are delays of their own length.
  std::istringstream lines(first.log);
  std::string line;
  std::vector<std::pair<uint64_t, uint64_t>> waits; // wait, ms
  while (std::getline(lines, line)) {
    unsigned long long w = 0;
    unsigned long long ms = 0;
    // Takes the lines that begin with two numbers, the wait and its time. Others, such as the end
    // line, do not match and are passed over.
    if (std::sscanf(line.c_str(), "%llu %llu", &w, &ms) == 2) {
      waits.push_back({w, ms});
    }
  }
  // Wait 300 is where Esc goes down, so a log this long shows that the playback got past the flash
  // and into the match. It also guards the indexing below, where entry i is wait i + 1.
  ASSERT_GE(waits.size(), 300u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(waits[static_cast<size_t>(i)].second, static_cast<uint64_t>(i)) << "wait " << i + 1;
  }
  EXPECT_EQ(waits[5].second, 7040u);
  EXPECT_EQ(waits[6].second - waits[5].second, 15u) << "a start flash step";
}

// The first run gives the undisturbed log. The second must show the same up to the moment when the
// live Esc stops it, within 100 ms of the press.
TEST_F(ReplayInProcess, LiveKeysAreKeptOutAndEscStops) {
  platform::replay::Args play;
  play.replay_path = REPLAYS + "/redefine_keys.zrp";
  const InProcessRun quiet = run_in_process({}, play);
  ASSERT_EQ(quiet.status, 0);
  // The same playback with live keys from the backend: '4' at 50 ms would
  // start a four-player match on the setup screen; Esc at 10 s stops.
  const InProcessRun disturbed = run_in_process({key(50, 5, true), key(90, 5, false), key(10000, 1, true)}, play);
  EXPECT_EQ(disturbed.status, 0);
  EXPECT_GE(disturbed.end_ms, 10000u);
  EXPECT_LT(disturbed.end_ms, 10100u);
  // The end line is cut off, because the stopped run ends earlier and differs there. What remains
  // has to be a beginning of the quiet log.
  const std::string seen = disturbed.log.substr(0, disturbed.log.rfind("end "));
  // An almost empty log would match trivially, so a fair stretch of playback is required first.
  ASSERT_GT(seen.size(), 1000u);
  EXPECT_EQ(quiet.log.compare(0, seen.size(), seen), 0) << "the live keys changed what the playback showed";
}

// A live playback (a network guest) that records nothing keeps only what it
// has not yet played: a host that streams without end cannot fill the
// guest's memory.
TEST_F(ReplayInProcess, ALivePlaybackForgetsWhatItHasPlayed) {
  struct Stream {
    uint64_t known = 0;   // the stream is complete through this wait
    size_t most_kept = 0; // the most records the playback held at once
  };
  static Stream stream;
  // The object is static so that the functions below reach it without a capture; it is cleared
  // here in case the test runs more than once in a process.
  stream = Stream{};
  static constexpr uint64_t WAITS = 2000;
  static constexpr int PER_WAIT = 100; // raw bytes, ignored with no key handler installed
  test_support::fresh_machine();
  platform::headless::install({}, platform::headless::Options{});
  std::string error;
  // With no record path in the arguments nothing has to be saved at the end, which is what allows
  // played records to be dropped.
  ASSERT_TRUE(platform::replay::prepare(platform::replay::Args{}, error)) << error;
  Recording start;
  start.seed = 3;
  platform::replay::Live live;
  // Plays the host: when the program comes to a wait, it supplies the records up to that wait and
  // no further. The playback is thus kept just behind the stream, and records that pile up are
  // ones already played.
  live.await = [](uint64_t wait, bool) {
    while (stream.known < wait && stream.known < WAITS) {
      ++stream.known;
      for (int i = 0; i < PER_WAIT; ++i) {
        Record r;
        r.kind = Record::RAW_BYTE;
        r.wait = stream.known;
        r.ms = stream.known;
        r.key = 0x2A;
        platform::replay::live_add(r);
      }
      // Measured straight after a wait's records were added, when the list is at its longest.
      stream.most_kept = std::max(stream.most_kept, platform::replay::run().records.size());
    }
    if (wait >= WAITS) {
      throw platform::Shutdown{0, true}; // the guest leaves, as on a stop signal
    }
  };
  live.key = [](int, int, bool) {};
  platform::replay::begin_live(start, live);
  const int status = app::zindrel_main();
  EXPECT_EQ(platform::replay::finish(status, "replay_test"), 0);
  EXPECT_EQ(stream.known, WAITS) << "the stream was played to its end";
  // The stream brings 2000 * 100 = 200,000 records in all, and at most 1,000 may be held at once,
  // ten waits' worth. The margin lets the playback drop records in batches and not at each wait.
  EXPECT_LE(stream.most_kept, size_t{10 * PER_WAIT}) << "records played were kept";
}

} // namespace
