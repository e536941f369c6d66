// The zindrel-headless runner as a user meets it: its help and version, and
// hostile files, options, recordings and signals, each with the exit status
// and the message it must give, and the files it must leave as they were.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/replay/format.h"
#include "process_support.h"
#include "test_support.h"

namespace {

using platform::replay::Ending;
using platform::replay::Recording;
using test_support::make_temp_dir;
using test_support::read_bytes;
using test_support::read_text;

// What one run leaves behind. Both texts come from files read after the child has ended, so with
// FULL or CLOSED_PIPE, where runner.out is never opened, only status and err tell how the run
// went.
struct Outcome {
  int status = -1; // -1: it did not end in time (and was killed)
  std::string out;
  std::string err;
};

// Where the child's descriptor 1 leads. /dev/full opens without trouble and refuses the data only
// when it is written, so a program that ignores the result of its writes or its last flush would
// not notice. A write to CLOSED_PIPE raises SIGPIPE, or fails with EPIPE where that signal is
// ignored.
enum class Stdout {
  FILE,        // runner.out in the folder
  FULL,        // /dev/full
  CLOSED_PIPE, // a pipe whose reader has gone
};

// One way to start the program. The case tables fill this aggregate by position, for example
// {args, Stdout::FILE, 1000} for a file limit of 1000 bytes, or {args, Stdout::FILE,
// RLIM_INFINITY, 300} for a SIGTERM after 300 ms. Moving a field would silently change those
// cases, so a new one goes at the end.
struct Spawn {
  std::vector<std::string> args;
  Stdout out = Stdout::FILE;
  rlim_t file_limit = RLIM_INFINITY;   // the largest file it may write
  int term_after_ms = 0;               // SIGTERM this long after the start (0: none)
  rlim_t memory_limit = RLIM_INFINITY; // its address space
  mode_t mask = 022;                   // its umask
};

// Runs zindrel-headless with exactly these arguments in dir, killed after
// limit.
Outcome run_spawn(const std::string& dir, const Spawn& spawn,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // These two lie in the same folder the program works in, so a check that lists dir must look for
  // prefixes other than "runner.".
  const std::string out = dir + "/runner.out";
  const std::string err = dir + "/runner.err";
  int pipe_ends[2] = {-1, -1};
  if (spawn.out == Stdout::CLOSED_PIPE && ::pipe(pipe_ends) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard error moves first, then standard output. Only the child does this, so the test's
    // own streams stay where they are; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    const char* out_path = spawn.out == Stdout::FULL ? "/dev/full" : out.c_str();
    if (!std::freopen(err.c_str(), "w", stderr) ||
        (spawn.out != Stdout::CLOSED_PIPE && !std::freopen(out_path, "w", stdout))) {
      ::_exit(127);
    }
    // The copy on descriptor 1 must be the child's only hold on the pipe. If it kept the read end
    // open, the pipe would still have a reader and writing to it would succeed.
    if (spawn.out == Stdout::CLOSED_PIPE) {
      ::dup2(pipe_ends[1], 1);
      ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
    }
    // Limits and ignored signals survive an exec, so setting them here reaches the program. With
    // SIGXFSZ ignored, a write past the limit returns EFBIG, the "File too large" the cases look
    // for. The limit counts for each file by itself, runner.out and runner.err included, so
    // messages have to fit in it too.
    if (spawn.file_limit != RLIM_INFINITY) {
      const struct rlimit limit_to = {spawn.file_limit, spawn.file_limit};
      ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead
      ::setrlimit(RLIMIT_FSIZE, &limit_to);
    }
    // This comes after the streams have been redirected, and in the child alone: the test process
    // keeps its own address space limit.
    if (spawn.memory_limit != RLIM_INFINITY) {
      const struct rlimit limit_to = {spawn.memory_limit, spawn.memory_limit};
      ::setrlimit(RLIMIT_AS, &limit_to);
    }
    ::umask(spawn.mask);
    // Relative names in the arguments, such as "r.zrp" or "zindrel.cfg", resolve in dir from here
    // on. The status 125 tells a failed chdir from a failed redirection, which gives 127.
    if (::chdir(dir.c_str()) != 0) {
      ::_exit(125);
    }
    test_support::exec_headless(spawn.args);
  }
  // The parent has to let go of both ends too. While it held the read end, the child's output
  // would simply collect in the pipe's buffer and no write would fail.
  if (spawn.out == Stdout::CLOSED_PIPE) {
    ::close(pipe_ends[0]); // the reader goes away at once
    ::close(pipe_ends[1]);
  }
  // The delay counts from the fork and not from a sign that the program is ready. It is also spent
  // before the wait below starts, so limit does not include it.
  if (spawn.term_after_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(spawn.term_after_ms));
    ::kill(pid, SIGTERM);
  }
  Outcome outcome;
  // The wait must come before the two reads, since the files are complete only once the child has
  // ended.
  outcome.status = test_support::wait_for_exit(pid, limit);
  outcome.out = read_text(out);
  outcome.err = read_text(err);
  return outcome;
}

// Runs with the defaults of Spawn: output to runner.out, no limits, no signal, umask 022, and the
// 20 seconds of run_spawn.
Outcome run_in(const std::string& dir, const std::vector<std::string>& args) {
  return run_spawn(dir, Spawn{args});
}

TEST(Runner, HelpAndVersionInTheUsualForm) {
  const std::string dir = make_temp_dir();
  const Outcome help = run_in(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // rfind with position 0 can match only at the very start, so this tests for a prefix without
  // searching the whole text.
  EXPECT_EQ(help.out.rfind("Usage: zindrel-headless [OPTION]...\n", 0), 0u) << help.out;
  for (const char* option : {"--seed N", "--script FILE", "--record FILE", "--replay FILE", "--max-ms N",
                             "--frames-to MS", "--help", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const Outcome version = run_in(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  // The first line: "zindrel-headless (Zindrel) " and a dotted version of digits.
  const std::string prefix = "zindrel-headless (Zindrel) ";
  ASSERT_EQ(version.out.rfind(prefix, 0), 0u) << version.out;
  // The text between the prefix and the first newline: "zindrel-headless (Zindrel) 1.2\n" gives
  // "1.2". Without a newline, find returns npos and substr takes all that is left; the last
  // condition below then fails the test.
  const std::string number = version.out.substr(prefix.size(), version.out.find('\n') - prefix.size());
  EXPECT_TRUE(!number.empty() && std::isdigit(static_cast<unsigned char>(number[0])) &&
              number.find('.') != std::string::npos && number.find_first_not_of("0123456789.") == std::string::npos &&
              version.out.find('\n') != std::string::npos)
      << version.out;
  // The whole of standard error is compared here, so the misspelt option is named once and its
  // value "1" brings no second complaint.
  const Outcome bad = run_in(dir, {"--sed", "1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "zindrel-headless: unknown option --sed\nTry 'zindrel-headless --help' for more information.\n");
  EXPECT_EQ(bad.out, "");
}

// Every option takes its value as "--name value" and as "--name=value"; the
// network's optional port also as the next word.
TEST(Runner, OptionsTakeTheirValueEitherWay) {
  const std::string dir = test_support::make_temp_dir();
  // The two key events with which a run ends by itself with status 0, so the accepted cases need
  // no time limit to finish.
  const std::string quit = "500 press Esc\n600 release Esc\n";
  test_support::write_bytes(dir + "/quit.txt", std::vector<uint8_t>(quit.begin(), quit.end()));
  // The test puts "zindrel-headless: " in front of err before it searches, so err has to be the
  // beginning of a message and not some words from its middle.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err; // a part of standard error; "" for none
  };
  // All cases run in one folder and in this order: the first leaves a.zrp and the second b.log,
  // which are read after the loop. Where a port or password is the next word, the expected message
  // is about the roles, which shows that the word was taken as a value and not as a stray
  // argument. The message for the empty port ends in "\n" to pin that nothing follows "not ". The
  // password of 257 bytes is one over the limit.
  const Case CASES[] = {
      {"values after =", {"--seed=3", "--max-ms=5000", "--script=quit.txt", "--record=a.zrp"}, 0, ""},
      {"values as the next word", {"--seed", "3", "--script", "quit.txt", "--state-log", "b.log"}, 0, ""},
      {"bad value after =", {"--seed=x"}, 2, "--seed takes a number 0-4294967295"},
      {"empty value after =", {"--record=", "--script=quit.txt"}, 2, "--record takes a file name"},
      {"value for a flag", {"--help=1"}, 2, "--help takes no value"},
      {"missing value", {"--script"}, 2, "missing value after --script"},
      {"host's port after =", {"--host=4000", "--replay=a.zrp"}, 2, "--replay cannot be used with --host or --join"},
      {"host's port as the next word", {"--host", "4000", "--seed", "3", "--join", "x"}, 2,
       "--host and --join cannot be used together"},
      {"host's bad port after =", {"--host=70000"}, 2, "--host takes a port number 1-65535, not 70000"},
      {"join after =", {"--join=127.0.0.1:4000", "--seed=1"}, 2, "--join takes the seed"},
      {"password after = without a role", {"--password=word"}, 2, "--password goes with --host or --join"},
      {"password as the next word without a role", {"--password", "word"}, 2,
       "--password goes with --host or --join"},
      {"password missing", {"--host", "--password"}, 2, "missing password after --password"},
      {"password empty after =", {"--host", "--password="}, 2, "missing password after --password"},
      {"password too long after =", {"--host", "--password=" + std::string(257, 'x')}, 2,
       "the password is longer than 256 bytes"},
      {"host's empty port after =", {"--host="}, 2, "--host takes a port number 1-65535, not \n"},
      {"host twice, both forms", {"--host=4000", "--host"}, 2, "--host is given twice"},
      {"join missing", {"--join"}, 2, "missing HOST[:PORT] after --join"},
      {"join empty after =", {"--join="}, 2, "missing HOST[:PORT] after --join"},
      {"join's bad name after =", {"--join=a;b"}, 2, "--join takes a host name or IPv4 address, not a;b"},
      {"join twice, both forms", {"--join=a", "--join", "b"}, 2, "--join is given twice"},
      {"join a room's link after =", {"--join=http://127.0.0.1:1/?room=abcdefghjk", "--seed=1"}, 2,
       "--join takes the seed"},
      {"watch with a value", {"--join=a", "--watch=yes"}, 2, "--watch takes no value"},
      {"watch as the host", {"--host", "--watch"}, 2, "--watch goes with --join"},
      {"new room missing", {"--new-room"}, 2, "missing URL after --new-room"},
      {"new room, not a URL", {"--new-room", "127.0.0.1"}, 2,
       "an invite link starts with http:// or https://, not 127.0.0.1"},
      {"new room after =, then join", {"--new-room=http://127.0.0.1:1/", "--join", "h"}, 2,
       "--join cannot be used with --new-room"},
      {"room missing", {"--room"}, 2, "missing CODE after --room"},
      {"room's bad code after =", {"--room=!!"}, 2, "--room takes a room code, not !!"},
      {"room and host", {"--room", "abcdefghjk", "--host=4000"}, 2, "--host cannot be used with --room"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_in(dir, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // An empty err asks for silence, which is stricter than not searching at all: an accepted
    // command line may not print even a warning.
    if (*c.err) {
      EXPECT_NE(run.err.find(std::string("zindrel-headless: ") + c.err), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
  // Status 0 alone would not show that the values were used. These files exist with contents only
  // if --record=a.zrp and --state-log b.log took effect.
  EXPECT_FALSE(test_support::read_bytes(dir + "/a.zrp").empty());
  EXPECT_FALSE(test_support::read_bytes(dir + "/b.log").empty());
}

// ---------------------------------------------------------------------------
// Hostile files, options, recordings and signals
// ---------------------------------------------------------------------------

inline constexpr uint64_t FAR = UINT64_C(1) << 53; // the largest wait count a recording may hold

// The script for runs that should end normally. make_fixtures also appends it to the dump script,
// so that run would quit after its dump.
const std::string QUIT = "500 press Esc\n600 release Esc\n";
// The contents of the old.* files. Each case compares them in full, so a truncated, appended or
// rewritten file shows up.
const std::string KEEP = "an earlier run's output\n";

// Copies by length and not up to a terminator, so a text with a NUL byte inside arrives whole.
void write_text(const std::string& path, const std::string& text) {
  test_support::write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Records script into dir/name, then lets change turn it into a recording
// the program never reaches the end of.
void record_endless(const std::string& dir, const std::string& name, const std::string& script,
                    const std::vector<std::string>& extra, void (*change)(Recording&)) {
  // The script must leave the program running with no key left that quits it. Script and recording
  // share the name, so "dialog" makes dialog.txt and dialog.zrp.
  write_text(dir + "/" + name + ".txt", script);
  std::vector<std::string> args = {"--seed", "5", "--script", name + ".txt", "--record", name + ".zrp"};
  args.insert(args.end(), extra.begin(), extra.end());
  const Outcome recorded = run_in(dir, args);
  // Status 3 is how a run ends that got stuck or ran into --max-ms. A 0 would mean that the script
  // had quit the program, and the recording would be no use as an endless one. A failed ASSERT
  // leaves only this function; make_fixtures goes on.
  ASSERT_EQ(recorded.status, 3) << recorded.err;
  Recording r;
  std::string error;
  ASSERT_TRUE(platform::replay::load(dir + "/" + name + ".zrp", r, error)) << error;
  // The ending is moved to wait 2^53, far beyond what a playback gets to, while the recorded input
  // stays as it was. The playback therefore uses up its input and finds no end.
  r.ending.how = Ending::EXIT;
  r.ending.wait = FAR;
  r.ending.ms = FAR;
  // change comes after the general rewrite so that it can take part of it back: endless_early sets
  // ending.ms to 20000 again and leaves ending.wait at FAR.
  change(r);
  ASSERT_TRUE(platform::replay::save(dir + "/" + name + ".zrp", r, error)) << error;
}

// The inputs every case may use, in one folder; a case names them "@NAME".
std::string make_fixtures() {
  const std::string dir = make_temp_dir();
  write_text(dir + "/quit.txt", QUIT);
  write_text(dir + "/match.txt", "100 press 1\n150 release 1\n5000 press Esc\n5200 release Esc\n7000 press Esc\n");
  write_text(dir + "/dump.txt", "100 dump screen\n" + QUIT);
  write_text(dir + "/hup.txt", "300 signal HUP\n");
  write_text(dir + "/pipe.txt", "300 signal PIPE\n");
  // The hex escape stops at '[', which is no hex digit, so the file starts with a real ESC byte.
  // The program has to show it as the four characters \x1b.
  write_text(dir + "/escape.txt", "\x1b[2J press A\n");
  // The length 12 is needed: built from the bare literal, the string would stop at the NUL after
  // "1 press A". It counts that NUL, the B and the newline.
  write_text(dir + "/nul.txt", std::string("1 press A\0B\n", 12));
  // The line is 8 + 4000 characters long, just under the limit of 4096, so the word itself is
  // refused and not the length of its line.
  write_text(dir + "/long_word.txt", "1 press " + std::string(4000, 'x') + "\n");
  // 10 << 20 is 10485760 bytes, below the script limit of 16777216, so the limit on a line is the
  // one that must catch it.
  write_text(dir + "/long_line.txt", std::string(10 << 20, 'x'));
  ::mkdir((dir + "/folder").c_str(), 0755);
  ::mkfifo((dir + "/fifo").c_str(), 0644);
  ::symlink((dir + "/quit.txt").c_str(), (dir + "/link").c_str());
  // A sound recording. It is played, named as an output by mistake, and compared byte for byte
  // after each case.
  EXPECT_EQ(run_in(dir, {"--seed", "1", "--script", "quit.txt", "--record", "run.zrp"}).status, 0);
  // C, then 2: the key dialog for player 2 waits for its first key.
  const std::string dialog = "100 press C\n150 release C\n300 press 2\n350 release 2\n";
  record_endless(dir, "dialog", dialog, {}, [](Recording&) {});
  // The same input marked with the real clock. Its playback is expected to go on waiting in the
  // dialog until --max-ms, where the one above ends as soon as its input is used up.
  record_endless(dir, "dialog_window", dialog, {}, [](Recording& r) { r.clock = platform::replay::Clock::REAL; });
  // One human player, nobody steering: the match goes on by itself.
  record_endless(dir, "endless_match", "100 press 1\n150 release 1\n", {"--max-ms", "20000"}, [](Recording&) {});
  // The same, but the end's recorded time is where the run stopped.
  record_endless(dir, "endless_early", "100 press 1\n150 release 1\n", {"--max-ms", "20000"},
                 [](Recording& r) { r.ending.ms = 20000; });
  // Outputs of an earlier run, which a refused run must leave as they are.
  for (const char* name : {"old.log", "old.gif", "old.pal"}) {
    write_text(dir + "/" + name, KEEP);
  }
  return dir;
}

// How often part occurs in text.
size_t count_of(const std::string& text, const std::string& part) {
  // Occurrences do not overlap, as the search goes on behind the last one: "aa" is found once in
  // "aaa". part must not be empty, because find would then return the same position for ever; the
  // caller handles an empty message separately.
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Names in dir that start with prefix.
std::vector<std::string> starting_with(const std::string& dir, const std::string& prefix) {
  // The names keep the order in which folder_entries gives them. The callers only compare with an
  // empty list, so they do not depend on it.
  std::vector<std::string> found;
  for (const std::string& name : test_support::folder_entries(dir)) {
    if (name.rfind(prefix, 0) == 0) {
      found.push_back(name);
    }
  }
  return found;
}

// lstat does not follow links, so a link put in the pipe's place does not pass for it, and neither
// does a regular file renamed over it.
bool is_fifo(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// A recording in dir that ends as a stop signal ends a run.
void expect_stopped_recording(const std::string& dir) {
  // The name r.zrp is fixed, so a case that uses this as its check has to record to that file in
  // its own folder.
  Recording r;
  std::string error;
  ASSERT_TRUE(platform::replay::load(dir + "/r.zrp", r, error)) << error;
  EXPECT_EQ(r.ending.how, Ending::STOP);
  EXPECT_EQ(r.ending.status, 0);
}

// Each case gets a fresh folder to run in, while the fixtures are shared by all. An argument that
// starts with "@" names a fixture; any other relative name belongs to the case's own folder.
TEST(Runner, HostileInputsGetAStatusAndAMessageAndLoseNothing) {
  const std::string fixtures = make_fixtures();
  // Taken before the first case, as the reference for the comparison at the end of each one.
  const std::vector<uint8_t> run_zrp = read_bytes(fixtures + "/run.zrp");
  const std::vector<uint8_t> quit_txt = read_bytes(fixtures + "/quit.txt");
  ASSERT_FALSE(run_zrp.empty());
  // check runs after the common tests and gets the case's own folder, not the fixtures. It is a
  // plain function pointer, so its lambdas can capture nothing.
  struct Case {
    const char* name;
    Spawn spawn;
    int status;
    std::string message; // a part of standard error ("": nothing there)
    void (*check)(const std::string& dir);
  };
  // Some values are chosen to reach one particular limit. /dev/zero never gives a newline, so its
  // first line grows too long. The frame time 9999999999999999999 fits in 64 bits unsigned but not
  // signed; the run must succeed and write no frame. A name of 240 characters is within the usual
  // 255 for a file name, but the longer one of the temporary is not. The limit of 1000 bytes
  // stands in for a full disk where a real file must be started and then removed.
  const Case CASES[] = {
      // Scripts
      {"script /dev/zero", {{"--script", "/dev/zero"}}, 2, "/dev/zero:1: line longer than 4096 bytes", nullptr},
      {"script /dev/urandom", {{"--script", "/dev/urandom"}}, 2, "the script is longer than 16777216 bytes", nullptr},
      {"script is a folder", {{"--script", "@folder"}}, 2, "it is a folder", nullptr},
      {"escape sequence quoted", {{"--script", "@escape.txt"}}, 2, "found \"\\x1b[2J\"", nullptr},
      {"NUL byte quoted", {{"--script", "@nul.txt"}}, 2, "unknown key \"A\\x00B\"", nullptr},
      {"long word cut short", {{"--script", "@long_word.txt"}}, 2,
       "unknown key \"" + std::string(40, 'x') + "\" (cut short)", nullptr},
      {"10 MB line", {{"--script", "@long_line.txt"}}, 2, "long_line.txt:1: line longer than 4096 bytes", nullptr},
      // Options
      {"empty dump folder", {{"--script", "@quit.txt", "--dump-dir", ""}}, 2, "--dump-dir takes a folder name",
       nullptr},
      {"dump folder missing", {{"--script", "@quit.txt", "--dump-dir", "none"}}, 2, "none is not a folder", nullptr},
      {"empty --record", {{"--script", "@quit.txt", "--record", ""}}, 2, "--record takes a file name", nullptr},
      {"empty --replay", {{"--replay", ""}}, 2, "--replay takes a file name", nullptr},
      {"frame time past the clock's range",
       {{"--script", "@quit.txt", "--png-every", "9999999999999999999", "--frames-from", "9999999999999999999"}}, 0,
       "", [](const std::string& dir) { EXPECT_FALSE(test_support::read_bytes(dir + "/frame-000000.png").size()); }},
      {"record into a folder", {{"--script", "@quit.txt", "--record", "@folder"}}, 2, "not a regular file",
       nullptr},
      {"record over a pipe", {{"--script", "@quit.txt", "--record", "@fifo"}}, 2, "not a regular file", nullptr},
      {"a name too long for the recording's temporary", {{"--script", "@quit.txt", "--record", std::string(240, 'r')}},
       2, "cannot write the recording " + std::string(240, 'r') + ": File name too long",
       [](const std::string& dir) { EXPECT_EQ(read_text(dir + "/runner.out"), "") << "refused before the run"; }},
      // Refused runs leave the outputs of an earlier one as they were
      {"a playback of what is no recording",
       {{"--replay", "@quit.txt", "--gif", "@old.gif", "--state-log", "@old.log", "--palette-log", "@old.pal"}}, 2,
       "not a Zindrel recording", nullptr},
      {"a recording into a folder",
       {{"--script", "@quit.txt", "--record", "@folder", "--gif", "@old.gif", "--state-log", "@old.log"}}, 2,
       "not a regular file", nullptr},
      // Outputs that name inputs or each other
      {"state log over the recording played", {{"--replay", "@run.zrp", "--state-log", "@run.zrp"}}, 2,
       "the state log " , nullptr},
      {"GIF over the recording played", {{"--replay", "@run.zrp", "--gif", "@run.zrp"}}, 2,
       "is the same file as the recording", nullptr},
      {"palette log over the recording played", {{"--replay", "@run.zrp", "--palette-log", "@run.zrp"}}, 2,
       "is the same file as the recording", nullptr},
      {"state log over the script, through a link", {{"--script", "@quit.txt", "--state-log", "@link"}}, 2,
       "is the same file as the script", nullptr},
      {"recording over the script", {{"--script", "@quit.txt", "--record", "@quit.txt"}}, 2,
       "the recording @quit.txt is the same file as the script", nullptr},
      {"state log over the key file", {{"--script", "@quit.txt", "--state-log", "zindrel.cfg"}}, 2,
       "the state log zindrel.cfg is the same file as the key file", nullptr},
      {"GIF over the key file", {{"--script", "@quit.txt", "--gif", "./zindrel.cfg"}}, 2,
       "the GIF ./zindrel.cfg is the same file as the key file", nullptr},
      {"recording over the key file", {{"--script", "@quit.txt", "--record", "zindrel.cfg"}}, 2,
       "the recording zindrel.cfg is the same file as the key file", nullptr},
      {"recording and state log on one file",
       {{"--script", "@quit.txt", "--record", "out.zrp", "--state-log", "out.zrp"}}, 2,
       "the state log out.zrp is the same file as the recording out.zrp", nullptr},
      // Outputs that cannot be written
      {"state log on a full disk", {{"--script", "@quit.txt", "--state-log", "/dev/full"}}, 2,
       "cannot write the state log /dev/full: No space left on device", nullptr},
      {"palette log on a full disk", {{"--script", "@match.txt", "--palette-log", "/dev/full"}}, 2,
       "cannot write the palette log /dev/full: No space left on device", nullptr},
      {"a dump on a full disk", {{"--script", "@dump.txt"}, Stdout::FILE, 1000}, 2,
       "cannot write the dump ./screen.vram: File too large",
       [](const std::string& dir) { EXPECT_EQ(starting_with(dir, "screen."), std::vector<std::string>{}); }},
      {"a frame on a full disk",
       {{"--script", "@quit.txt", "--png-every", "300", "--frames-from", "300", "--frames-to", "300"},
        Stdout::FILE, 1000},
       2, "cannot write the frame ./frame-000001.png: File too large",
       [](const std::string& dir) { EXPECT_EQ(starting_with(dir, "frame-"), std::vector<std::string>{}); }},
      {"a GIF on a full disk", {{"--script", "@match.txt", "--gif", "out.gif"}, Stdout::FILE, 1000}, 2,
       "cannot write the GIF out.gif: File too large", nullptr},
      {"standard output on a full disk", {{"--script", "@quit.txt"}, Stdout::FULL}, 2,
       "cannot write standard output", nullptr},
      // Signals and a reader that goes away
      {"standard output's reader gone", {{"--seed", "1", "--script", "@quit.txt", "--record", "r.zrp"},
                                         Stdout::CLOSED_PIPE}, 0, "",
       [](const std::string& dir) { EXPECT_FALSE(read_bytes(dir + "/r.zrp").empty()); }},
      {"SIGHUP", {{"--seed", "1", "--script", "@hup.txt", "--record", "r.zrp"}}, 0, "", expect_stopped_recording},
      {"SIGPIPE", {{"--seed", "1", "--script", "@pipe.txt", "--record", "r.zrp"}}, 0, "",
       expect_stopped_recording},
      {"a stop signal during a playback", {{"--replay", "@endless_match.zrp", "--max-ms", "100000000000"},
                                           Stdout::FILE, RLIM_INFINITY, 300}, 0, "", nullptr},
      // Recordings the program never reaches the end of
      {"recording used up in the key dialog", {{"--replay", "@dialog.zrp"}}, 3,
       "the program waits for a key and the recording has no more input", nullptr},
      {"the same with a time limit", {{"--replay", "@dialog.zrp", "--max-ms", "100000"}}, 3,
       "the recording has no more input", nullptr},
      {"a window's recording used up in the key dialog", {{"--replay", "@dialog_window.zrp", "--max-ms", "100000"}},
       3, "the virtual clock passed 100000 ms", nullptr},
      {"recording used up in a match", {{"--replay", "@endless_match.zrp", "--max-ms", "100000"}}, 3,
       "the virtual clock passed 100000 ms", nullptr},
      {"a recording whose end lies at wait 2^53", {{"--replay", "@endless_early.zrp"}}, 4,
       "the clock passed the recorded run's end at 20000 ms", nullptr},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir();
    // The table is const, so the names are filled in on a copy.
    Spawn spawn = c.spawn;
    for (std::string& arg : spawn.args) {
      if (arg.rfind("@", 0) == 0) {
        arg = fixtures + "/" + arg.substr(1);
      }
    }
    std::string message = c.message;
    // Only the first "@" is replaced, wherever it stands. "the recording @quit.txt is the same
    // file" then holds the full path that was passed as the argument, which is the form the
    // message must repeat.
    const size_t at = message.find("@");
    if (at != std::string::npos) {
      message.replace(at, 1, fixtures + "/");
    }
    const Outcome outcome = run_spawn(dir, spawn);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (message.empty()) {
      EXPECT_EQ(outcome.err, "");
    } else {
      // Exactly once: a failure reported both where it happens and again on the way out would
      // count 2.
      EXPECT_EQ(count_of(outcome.err, message), 1u) << "said once: " << outcome.err;
    }
    EXPECT_EQ(outcome.err.find("libpng"), std::string::npos) << "only the program's own words";
    // The path of the fixtures counts towards this, and so does the name of 240 characters in one
    // case. It would catch the word of 4000 characters printed in full.
    EXPECT_LT(outcome.err.size(), 400u) << "a short message";
    EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << "no escape sequence reaches the terminal";
    // A write may fail after the run has already printed something, so those cases are left out.
    // Other refusals with status 2 must come before any output. The case with the long name says
    // "cannot write" as well, so it looks at runner.out in its own check.
    if (c.status == 2 && c.message.find("cannot write") == std::string::npos) {
      EXPECT_EQ(outcome.out, "") << "refused before the run";
    }
    if (c.check) {
      c.check(dir);
    }
    // These checks follow every case and not just those that aim at the files, so damage is
    // reported under the name of the case that did it.
    EXPECT_EQ(read_bytes(fixtures + "/run.zrp"), run_zrp) << "the recording played is whole";
    EXPECT_EQ(read_bytes(fixtures + "/quit.txt"), quit_txt) << "the script is whole";
    EXPECT_TRUE(is_fifo(fixtures + "/fifo"));
    for (const char* name : {"old.log", "old.gif", "old.pal"}) {
      EXPECT_EQ(read_text(fixtures + "/" + name), KEEP) << name << " was touched";
      // Puts the text back, so that one case's damage is not reported again by all the cases after
      // it.
      write_text(fixtures + "/" + name, KEEP);
    }
  }
}

// A stop signal that comes before the run has begun (here while the script
// is still being read from a pipe) waits until the run can stop as
// quitting does: the recording is written.
TEST(Runner, AStopSignalBeforeTheRunBeginsStillEndsItWithARecording) {
  // A named pipe makes the timing certain: the program cannot finish reading its script until this
  // test writes it and closes its end.
  const std::string dir = make_temp_dir();
  const std::string fifo = dir + "/script";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = test_support::start_headless({"--seed", "1", "--script", fifo, "--record", "r.zrp"}, dir,
                                                 dir + "/out.txt", dir + "/err.txt");
  ASSERT_GT(pid, 0);
  // The open returns once the program has opened the script: it is in main.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::kill(pid, SIGTERM);
  // Gives the signal time to arrive while the program still waits for the script; the open write
  // end keeps that read from ending.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The only key comes at 100000, so a recording that ends at wait 0 or 1 was ended by the signal
  // and not by the script.
  const std::string script = "100000 press Esc\n";
  const auto old_handler = ::signal(SIGPIPE, SIG_IGN); // a reader killed by the signal is a failure, not the test's end
  // A write this short goes into a pipe in one piece, so anything but the full size means that the
  // reader has gone.
  EXPECT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::signal(SIGPIPE, old_handler);
  ::close(fd);
  // The close above has to come first: the program sees the end of its script only when no writer
  // is left.
  EXPECT_EQ(test_support::wait_for_exit(pid, std::chrono::seconds(20)), 0) << read_text(dir + "/err.txt");
  // The stop came before the first wait: the recorded run ends there, and
  // its playback ends as it did.
  Recording r;
  std::string error;
  ASSERT_TRUE(platform::replay::load(dir + "/r.zrp", r, error)) << error;
  EXPECT_LE(r.ending.wait, 1u);
  EXPECT_EQ(r.ending.status, 0);
  // There is no --max-ms here, so the playback has to find the recorded end by itself.
  const Outcome played = run_in(dir, {"--replay", "r.zrp"});
  EXPECT_EQ(played.status, 0);
  EXPECT_EQ(played.err, "");
}

// The length of n as an unsigned LEB128 varint.
size_t varint_size(uint64_t n) {
  // Each byte carries seven bits, and zero still takes one byte: 127 gives 1, 128 gives 2 and
  // 16384 gives 3.
  size_t size = 1;
  for (; n >= 0x80; n >>= 7) {
    ++size;
  }
  return size;
}

// A recording of quit.txt's run with count more file reads of a file "x"
// (not there) before its first wait: 7 bytes each.
[[maybe_unused]] std::vector<uint8_t> padded_recording(const std::string& fixtures, size_t count) {
  // The file is needed twice: as raw bytes to copy from, and loaded, to learn the values whose
  // encoded lengths tell where its header ends.
  std::vector<uint8_t> bytes = read_bytes(fixtures + "/run.zrp");
  Recording r;
  std::string error;
  EXPECT_TRUE(platform::replay::load(fixtures + "/run.zrp", r, error)) << error;
  // The header is four bytes, three varints and one more byte. This must follow the layout that
  // save writes; if it were off by one, the filler would split a field and the playback would
  // refuse the file.
  const size_t header = 4 + varint_size(platform::replay::FORMAT_VERSION) + varint_size(r.seed) +
                        varint_size(r.alloc_limit) + 1;
  static const uint8_t FILLER[7] = {platform::replay::Record::FILE_READ, 0, 0, 1, 'x', 0, 0};
  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<long>(header));
  // For 6000000 reads this sets aside 42000000 bytes and the original's size at once, so the
  // vector does not have to grow while it is filled.
  out.reserve(bytes.size() + count * sizeof FILLER);
  for (size_t i = 0; i < count; ++i) {
    out.insert(out.end(), FILLER, FILLER + sizeof FILLER);
  }
  // The original's records follow unchanged, without its last four bytes: that checksum no longer
  // fits the longer contents.
  out.insert(out.end(), bytes.begin() + static_cast<long>(header), bytes.end() - 4);
  // Computed over all that is in out so far, so it has to happen before the first of its own bytes
  // is added.
  const uint32_t crc = platform::replay::crc32(out.data(), out.size());
  // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  }
  return out;
}

// A playback holds the recording's file and little more, however many file
// reads it holds; where memory runs out, the run ends with status 2 and
// says so.
TEST(Runner, ARecordingOfMillionsOfFileReadsPlaysInLittleMoreThanItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  // On this branch padded_recording has no caller, which is why it is marked maybe_unused.
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
  const std::string fixtures = make_temp_dir();
  write_text(fixtures + "/quit.txt", QUIT);
  ASSERT_EQ(run_in(fixtures, {"--seed", "1", "--script", "quit.txt", "--record", "run.zrp"}).status, 0);
  test_support::write_bytes(fixtures + "/big.zrp", padded_recording(fixtures, 6000000)); // 42 MB
  const std::string dir = make_temp_dir();
  Spawn spawn{{"--replay", fixtures + "/big.zrp"}};
  // 320 MiB are 335544320 bytes, about 56 for each of the 6000000 reads, of which the file itself
  // takes 7. A playback that kept an object of its own for every read would soon run out.
  spawn.memory_limit = rlim_t{320} << 20;
  const Outcome played = run_spawn(dir, spawn);
  EXPECT_EQ(played.status, 0) << played.err;
  EXPECT_EQ(played.err, "");
  // 40 MiB are 41943040 bytes, less than the 42000000 of the filler alone.
  spawn.memory_limit = rlim_t{40} << 20; // not even the file fits
  const Outcome starved = run_spawn(dir, spawn);
  EXPECT_EQ(starved.status, 2) << starved.err;
  // The message has to come out although an allocation has just failed, and the run must end with
  // its own status and not by a signal.
  EXPECT_NE(starved.err.find("zindrel-headless: out of memory"), std::string::npos) << starved.err;
#endif
}

// A recording is a file like any other the user makes: a new one gets the
// umask's permissions, and one written over keeps its mode, its owner and
// its other names.
TEST(Runner, ARecordingKeepsWhatTheFileItReplacesHad) {
  // Only root may give a file away, so the last case depends on this.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    void (*prepare)(const std::string& path); // nullptr: a new file
    mode_t mask;
    bool give_to_nobody; // as root: the file belongs to another user
  };
  // The modes differ from what a new file would get. Under umask 022 that is 0644, so a file that
  // still has 0640 or 0664 afterwards shows that its mode was kept and not made anew.
  const Case CASES[] = {
      {"a new file under umask 077", nullptr, 077, false},
      {"a new file under umask 027", nullptr, 027, false},
      {"a file of mode 0640", [](const std::string& p) { write_text(p, "old"); ::chmod(p.c_str(), 0640); }, 022,
       false},
      {"a file with another hard link",
       [](const std::string& p) {
         write_text(p, "old");
         ::link(p.c_str(), (p + ".other").c_str());
       },
       022, false},
      {"another user's file", [](const std::string& p) { write_text(p, "old"); ::chmod(p.c_str(), 0664); }, 022,
       true},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    // Without root the case is passed over and the test goes on with the rest; it does not count
    // as a failure.
    if (c.give_to_nobody && !root) {
      continue;
    }
    const std::string dir = make_temp_dir();
    write_text(dir + "/quit.txt", QUIT);
    const std::string path = dir + "/run.zrp";
    struct stat before {};
    if (c.prepare) {
      c.prepare(path);
      if (c.give_to_nobody) {
        ASSERT_EQ(::chown(path.c_str(), test_support::NOBODY, test_support::NOBODY), 0);
      }
      // Read after the chown, so that before holds the other user's ids.
      ASSERT_EQ(::stat(path.c_str(), &before), 0);
    }
    Spawn spawn{{"--seed", "1", "--script", "quit.txt", "--record", "run.zrp"}};
    spawn.mask = c.mask;
    const Outcome outcome = run_spawn(dir, spawn);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    Recording r;
    std::string error;
    // Loading it shows that the old text was really replaced; an untouched file would also keep
    // its mode and owner.
    EXPECT_TRUE(platform::replay::load(path, r, error)) << error;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    if (!c.prepare) {
      // 07777 cuts off the file type. Umask 077 gives 0600 and umask 027 gives 0640.
      EXPECT_EQ(after.st_mode & 07777, 0666 & ~c.mask);
      continue;
    }
    // Compared without a mask, so the file type must stay the same too.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    // With a second name the file has to be written in place: renaming a new file over it would
    // leave the old text under the other name. With one name the inode is not compared, so the
    // program may replace the file as long as mode and owner stay.
    if (before.st_nlink > 1) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(read_bytes(path + ".other"), read_bytes(path));
    }
  }
}

} // namespace
