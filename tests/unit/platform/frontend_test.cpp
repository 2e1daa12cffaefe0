// The front end: taking its options out of the command line, errors, and the end of a run.
#include "frontend/frontend.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/port_bus.h"
#include "platform/screen.h"
#include "platform/terminal.h"

namespace {

struct QuietBackend : PortBackend {
  uint8_t in8(uint16_t) override { return 0; }
  uint16_t in16(uint16_t) override { return 0; }
  void out8(uint16_t, uint8_t) override {}
  void out16(uint16_t, uint16_t) override {}
};

// Runs frontend_start over a copy of the arguments; keeps what is left.
struct CommandLine {
  std::vector<std::string> storage;
  // Points into the strings of storage, so storage must not change once these are taken, and a
  // copy of this struct would still point into the original's strings.
  std::vector<char*> pointers;
  int argc = 0;
  char** argv = nullptr;
  std::string err;

  // Builds an argv like the one main gets: {"fwdl", "2"} gives three pointers, the last null, and
  // an argc of 2, as the null is not counted.
  explicit CommandLine(std::vector<std::string> args) : storage(std::move(args)) {
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(storage.size());
    argv = pointers.data();
  }
  // Passes argc and argv by address, so frontend_start can shorten the list that left() then
  // reads. The capture has to end before the return, because googletest allows one stderr capture
  // at a time.
  int start() {
    testing::internal::CaptureStderr();
    int code = frontend_start(&argc, &argv);
    err = testing::internal::GetCapturedStderr();
    renderer_enable(false);  // never draw on a terminal the tests happen to run in
    return code;
  }
  std::vector<std::string> left() const { return {argv, argv + argc}; }
};

class Frontend : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_reset();
    clock_reset();
    keys_reset();
    port_bus_attach(nullptr);
  }
  // The bus is emptied first: it holds a plain pointer to the backend member, which is destroyed
  // with the fixture right after this.
  void TearDown() override {
    port_bus_attach(nullptr);
    keys_reset();
    clock_reset();
    screen_reset();
  }
  QuietBackend backend;
};

TEST_F(Frontend, TakesItsOptionsOutUpToALoneDoubleDash) {
  port_bus_attach(&backend);
  // The lone "--" is itself taken out and ends the search, so "--x" behind it stays although it
  // looks like a front-end option.
  CommandLine cl({"fwdl", "--keys=Y", "2", "--clock=10:59:58", "a.bin", "-S", "--", "--x", "-D"});
  EXPECT_EQ(cl.start(), FRONTEND_CONTINUE) << cl.err;
  EXPECT_EQ(cl.left(), (std::vector<std::string>{"fwdl", "2", "a.bin", "-S", "--x", "-D"}));
  // The shortened list must end in a null pointer again, here at index 6.
  EXPECT_EQ(cl.argv[cl.argc], nullptr);
  uint8_t h, m, s, d;
  bios_read_rtc(&h, &m, &s, &d);
  // The clock gives BCD, so hour 10 reads as 0x10 and not 0x0A.
  EXPECT_EQ(h, 0x10);
  EXPECT_EQ(m, 0x59);
  EXPECT_EQ(read_key(), 'Y');
  // The script held one key; once it is used up, a blocking read gives ESC (27).
  EXPECT_EQ(read_key(), 27);
}

TEST_F(Frontend, BadOptionsEndWithExitCodeOne) {
  port_bus_attach(&backend);
  struct {
    std::vector<std::string> args;
    // Text that must occur somewhere in stderr; nullptr marks arguments that must be accepted.
    const char* message;
  } cases[] = {
      {{"fwdl", "--sim-lst", "2", "a.bin"}, "unknown option \"--sim-lst\""},
      {{"fwdl", "--", "2", "--bogus"}, nullptr},  // after "--" it is the tool's: no error
      {{"fwdl", "--keys"}, "needs a value"},
      {{"fwdl", "--keys="}, "needs a value"},
      {{"fwdl", "--help=yes"}, "takes no value"},
      {{"fwdl", "--keys=YES"}, "bad key"},
      {{"fwdl", "--clock=24:00:00"}, "time of day"},
      {{"fwdl", "--clock=1:2"}, "HH:MM:SS"},
      {{"fwdl", "--time-limit=soon"}, "seconds"},
      {{"fwdl", "2", "a.bin", "--HELP"}, "unknown option"},
      {{"fwdl", "--report=/no/such/dir/r.jsonl", "2", "a.bin"}, "--report"},
      {{"fwdl", "--trace=/no/such/dir/t.log", "2", "a.bin"}, "--trace"},
  };
  for (auto& c : cases) {
    CommandLine cl(c.args);
    int code = cl.start();
    // Tested before the search below, since std::string::find must not be given a null pointer.
    if (c.message == nullptr) {
      EXPECT_EQ(code, FRONTEND_CONTINUE) << cl.err;
      continue;
    }
    EXPECT_EQ(code, 1) << c.args[1];
    EXPECT_NE(cl.err.find(c.message), std::string::npos) << cl.err;
  }
}

TEST_F(Frontend, FrontEndNamesWithOneDashAreRefusedOptionLettersPass) {
  port_bus_attach(&backend);
  for (const char* word :
       {"-B",  "-C", "-C5", "-c",  "/C",  "-D",  "-E",  "-Ipath", "-L",   "-N", "-P+",
        "-Pm", "-S", "-T",  "-T3", "-W1", "-Sx", "-Tr", "-Sim2",  "/sim", "-"}) {
    // The word goes last, so left().back() shows whether it came through unchanged.
    CommandLine cl({"fwdl", "2", "a.bin", word});
    EXPECT_EQ(cl.start(), FRONTEND_CONTINUE) << word << ": " << cl.err;
    EXPECT_EQ(cl.left().back(), word);
  }
  // Every front-end option of the help text, with and without a value, in any case.
  testing::internal::CaptureStdout();
  // The names are taken from the printed help, so an option added there in the same layout is
  // tested without a change here.
  frontend_print_options();
  std::istringstream help(testing::internal::GetCapturedStdout());
  std::vector<std::string> names;
  // Cuts the name out of a help line: in "  --keys=KEYS" the name starts at 4 and the "=" is at 8,
  // which leaves "keys".
  for (std::string line; std::getline(help, line);)
    if (line.rfind("  --", 0) == 0)
      names.push_back(line.substr(4, line.find_first_of("= ", 4) - 4));
  // Without this a changed help layout could leave the list empty, and the loop below would pass
  // without testing anything.
  ASSERT_GE(names.size(), 13u);
  for (const std::string& name : names) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // For "keys" the words are "-keys", "-keys=LM-310" and "-KEYS=x".
    for (const std::string& word : {"-" + name, "-" + name + "=LM-310", "-" + upper + "=x"}) {
      // Empties the bus of the backend attached at the top, or the last check of this loop would
      // find that one.
      port_bus_attach(nullptr);
      CommandLine cl({"fwdl", "--sim=QV-6210", "2", "a.bin", "-S", word});
      EXPECT_EQ(cl.start(), 1) << word;
      // Puts the name in lower case and keeps what follows it: "-KEYS=x" must be answered with
      // "--keys=x".
      const std::string written = "--" + name + word.substr(1 + name.size());
      EXPECT_EQ(cl.err, "atapi-fwdl: \"" + word +
                            "\" is not an option letter; the front-end option is written " +
                            written + "\n");
      EXPECT_EQ(port_bus_backend(), nullptr) << word << ": refused before the drive is reached";
    }
  }
}

TEST_F(Frontend, HelpAndVersion) {
  CommandLine help({"fwdl", "2", "--help", "a.bin"});
  // Help is reported by the return code, and the other arguments are still left in order.
  EXPECT_EQ(help.start(), FRONTEND_HELP);
  EXPECT_EQ(help.left(), (std::vector<std::string>{"fwdl", "2", "a.bin"}));
  testing::internal::CaptureStdout();
  frontend_print_options();
  std::string options = testing::internal::GetCapturedStdout();
  for (const char* name : {"--keys=KEYS", "--time-limit=SECONDS", "--clock=HH:MM:SS",
                           "--screen-dump=FILE", "--sim=", "--sim-list", "--version"})
    EXPECT_NE(options.find(name), std::string::npos) << name;

  CommandLine version({"fwdl", "--version"});
  testing::internal::CaptureStdout();
  EXPECT_EQ(version.start(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // rfind from position 0 can match at the very start alone, so this is a prefix test.
  EXPECT_EQ(out.rfind("atapi-fwdl ", 0), 0u) << out;
}

TEST_F(Frontend, RawPortsWaitUntilTheFileIsChecked) {
  CommandLine run({"fwdl", "2", "a.bin"});
  // With no backend attached and no --sim given, the start must succeed and still leave the bus
  // empty.
  EXPECT_EQ(run.start(), FRONTEND_CONTINUE) << run.err;
  EXPECT_EQ(port_bus_backend(), nullptr) << "no port may be claimed before the file's messages";
  port_bus_defer_start(nullptr);  // a unit test never reaches real ports
  CommandLine usage({"fwdl", "2"});
  EXPECT_EQ(usage.start(), FRONTEND_CONTINUE) << "too few arguments: the tool shows its usage";
}

// Global because the deferred start is a function without arguments and has no other way to reach
// its backend.
QuietBackend g_deferred_backend;
void attach_deferred_backend() { port_bus_attach(&g_deferred_backend); }

TEST_F(Frontend, DeferredBackendStartsAtTheFirstAccessOrModeSet) {
  port_bus_attach(nullptr);
  port_bus_defer_start(attach_deferred_backend);
  bus_in8(0x177);
  EXPECT_EQ(port_bus_backend(), &g_deferred_backend);

  // Empties the bus and sets the start again, so that the mode set below is what triggers it this
  // time.
  port_bus_attach(nullptr);
  port_bus_defer_start(attach_deferred_backend);
  bios_set_mode(3);
  EXPECT_EQ(port_bus_backend(), &g_deferred_backend) << "the screen is never drawn before it";
  port_bus_attach(nullptr);
}

TEST_F(Frontend, BadSimulatedDriveIsReported) {
  CommandLine cl({"fwdl", "--sim=NO-SUCH-DRIVE", "2", "a.bin"});
  EXPECT_EQ(cl.start(), 1);
  EXPECT_NE(cl.err.find("--sim"), std::string::npos) << cl.err;
}

TEST_F(Frontend, FinishWritesTheDumpTheFinalScreenAndTheNotes) {
  port_bus_attach(&backend);
  std::string path = testing::TempDir() + "/h1_screen_dump.txt";
  // Removes a dump left by an earlier run, which could otherwise pass for one written now.
  std::remove(path.c_str());
  CommandLine cl({"fwdl", "--screen-dump=" + path, "2", "a.bin"});
  ASSERT_EQ(cl.start(), FRONTEND_CONTINUE) << cl.err;
  bios_set_mode(3);
  // Column 3, row 2: hence the two empty lines and three spaces in the expected output.
  bios_set_cursor_position(3, 2);
  console_write(CONSOLE_STDOUT, "Hello   ", 8);
  platform_note_at_exit("note one");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(frontend_finish(7), 7);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // The blanks after "Hello" are trimmed, and 2 + 1 + 22 line ends make up the 25 rows of the
  // screen.
  std::string expected_out = "\n\n   Hello\n" + std::string(22, '\n');
  EXPECT_EQ(out, expected_out);
  EXPECT_EQ(err, "note one\n");
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  // The screen is read after the finish, so frontend_finish must leave its contents in place.
  EXPECT_EQ(content.str(), screen_dump());
  std::remove(path.c_str());
}

TEST_F(Frontend, ARunEndingBeforeTheScreenPrintsNoScreen) {
  port_bus_attach(&backend);
  CommandLine cl({"fwdl", "2", "a.bin"});
  ASSERT_EQ(cl.start(), FRONTEND_CONTINUE);
  testing::internal::CaptureStdout();
  // No mode was set, so stdout stays empty, while the exit code is passed through.
  EXPECT_EQ(frontend_finish(1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Frontend, FirstInterruptIsEscTheOthersEndTheRunThroughFinish) {
  port_bus_attach(&backend);
  CommandLine cl({"fwdl", "--keys=Y", "2", "a.bin"});
  ASSERT_EQ(cl.start(), FRONTEND_CONTINUE);
  platform_note_at_exit("flash write interrupted");
  // Raised after start(), which must have put a handler in place: the default action of SIGINT
  // would end the test process.
  std::raise(SIGINT);
  EXPECT_EQ(key_available(), 1);
  EXPECT_EQ(read_key(), 27);
  // Neither a second Ctrl-C nor SIGTERM ends the process from the handler.
  std::raise(SIGINT);
  std::raise(SIGTERM);
  // Still ESC: after an interrupt the scripted Y is not handed out.
  EXPECT_EQ(read_key(), 27);
  testing::internal::CaptureStderr();
  // A run that was interrupted may not report success, so 0 becomes 1.
  EXPECT_EQ(frontend_finish(0), 1);
  // The first signal names the cause, although SIGTERM came later, and its line stands before the
  // notes.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "atapi-fwdl: interrupted\nflash write interrupted\n");

  // A second run in the same process: neither the earlier interrupt nor its note may show up in
  // the output expected below.
  CommandLine term({"fwdl", "--keys=Y", "2", "a.bin"});
  ASSERT_EQ(term.start(), FRONTEND_CONTINUE);
  std::raise(SIGTERM);
  EXPECT_EQ(read_key(), 27);
  testing::internal::CaptureStderr();
  EXPECT_EQ(frontend_finish(0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "atapi-fwdl: terminated by SIGTERM\n");
}

}  // namespace
