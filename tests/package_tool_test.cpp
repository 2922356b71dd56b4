// The designer host program on the built package, on files that are not
// packages, and on a fixture package that leaves things behind.
#include <ostream>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"

// POSIX leaves the declaration of environ to the program. RunTool copies the variables from it.
extern char** environ;

namespace {

using vercano::testsupport::TempDir;

// exitCode stays -1 when the program could not be started, which matches none of the codes 0, 1
// and 2 the tests expect.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the program with its output in files of dir; fails the test when it
// has not ended within the deadline.
Outcome RunTool(const TempDir& dir, const std::vector<std::string>& args,
                std::optional<std::string> leak = std::nullopt) {
  // Each run gets its own pair of files, out1 and err1, then out2 and err2, so a test can run the
  // tool several times in one directory without mixing the outputs.
  static int runs = 0;
  const std::string tag = std::to_string(++runs);
  const std::string outPath = dir.File("out" + tag).string();
  const std::string errPath = dir.File("err" + tag).string();

  std::vector<std::string> argStrings = {VERCANO_PKG_TOOL};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // argv holds pointers into argStrings, so that vector must not change from here until the
  // program has been spawned. posix_spawn needs the null pointer at the end.
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    // A value inherited from the caller's environment is dropped, so a run without a leak argument
    // really has none. 21 is the length of "VERCANO_FIXTURE_LEAK=" with its equals sign.
    if (std::strncmp(*e, "VERCANO_FIXTURE_LEAK=", 21) != 0) envStrings.emplace_back(*e);
  }
  if (leak) envStrings.push_back("VERCANO_FIXTURE_LEAK=" + *leak);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Output goes to files and not through pipes, so a process that outlives the tool and still
  // holds its output cannot block this function: it waits for the tool to end, not for an end of
  // file.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not promise to set errno, hence
  // strerror(spawned) below. It uses the path as given, without a search through PATH.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return outcome;
  }

  // The descriptor becomes readable when the process ends, which lets poll wait with a time limit.
  // Where the kernel lacks this call the result is negative, and the waitpid below waits without a
  // limit.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ready{pidfd, POLLIN, 0};
    // poll returns 0 when the time is up. The process is then killed but not yet reaped; the
    // waitpid below does that and the exit code becomes 128 + 9 = 137.
    if (poll(&ready, 1, 30'000) == 0) {
      ADD_FAILURE() << "vercano-pkg did not end within 30 s";
      kill(pid, SIGKILL);
    }
    close(pidfd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Follows the shell's convention for a process ended by a signal: a segmentation fault, signal
  // 11, gives 139, which cannot be taken for one of the tool's own codes 0, 1 and 2.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = dir.Read("out" + tag);
  outcome.err = dir.Read("err" + tag);
  return outcome;
}

// A newline ends a line and does not start another: "a\n" gives one line, "a\n\nb" gives "a", an
// empty line and "b". A last line without newline is kept. Tests that want exactly one line of
// error output count on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The palette lines of an install's output: those after "Palette:" that
// are indented.
std::vector<std::string> PaletteLines(const std::string& out) {
  std::vector<std::string> palette;
  // The first line that is not indented ends the block, so indented lines of later sections are
  // not taken for palette entries. The lines keep their indentation, and the expected values are
  // written with it.
  bool inPalette = false;
  for (const std::string& line : Lines(out)) {
    if (line == "Palette:") {
      inPalette = true;
    } else if (inPalette && line.rfind("  ", 0) == 0) {
      palette.push_back(line);
    } else {
      inPalette = false;
    }
  }
  return palette;
}

TEST(PackageTool, InfoShowsRequiredPackagesVersionAndIconInPlainWords) {
  TempDir dir;
  const Outcome o = RunTool(dir, {"info", VERCANO_PACKAGE_FILE});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  // Each entry is looked for on its own, so the order of the entries is not checked. Entries of
  // several lines also require those lines to follow each other directly, as the units do.
  const struct {
    const char* says;
  } expected[] = {
      {"Package file " VERCANO_PACKAGE_FILE "\n"},
      {"Package record (PACKAGEINFO)\n"},
      {"  flags:               0x00000103: a package library, not a program; built by the package compiler; "
       "never rebuilt implicitly; for the designer and for programs (design and run time)\n"},
      {"  requires:            vcljpg50, NMFast50, vclie50, vcl50 (framework packages, loaded first in this "
       "order)\n"},
      {"  units it contains:\n"
       "    Vercano (main unit, package unit)\n"
       "    HiloBanner (implicit)\n"
       "    SysInit\n"
       "    Hilo\n"
       "    webbanner\n"},
      {"Version record (VERSION)\n"},
      {"  file version:        1.0.0.0\n"},
      {"  product version:     1.0.0.0\n"},
      {"  build flags:         none (a release build)\n"},
      {"  made for:            32-bit Windows (OS field 4)\n"},
      {"  file type:           application (type 1)\n"},
      {"  text language:       Spanish, Spain (language 0x0C0A)\n"},
      {"  text encoding:       Windows-1252, Western European (code page 1252)\n"},
      {"  text table:          0C0A04E4 (its language and code page, in hex)\n  texts:\n"},
      {"    FileVersion = \"1.0.0.0\"\n"},
      {"    ProductVersion = \"1.0.0.0\"\n"},
      {"Icon (MAINICON), 1 image, Spanish, Spain (language 0x0C0A)\n"
       "  image 1: 32x32, 16 colours (below: '.' transparent, 0-F a colour of its palette)\n"},
  };
  for (const auto& line : expected) EXPECT_NE(o.out.find(line.says), std::string::npos) << line.says << "\n" << o.out;
  for (const char* empty : {"CompanyName", "FileDescription", "InternalName", "LegalCopyright",
                            "LegalTrademarks", "OriginalFilename", "ProductName", "Comments"}) {
    EXPECT_NE(o.out.find("    " + std::string(empty) + " = \"\"\n"), std::string::npos) << empty;
  }
  // The icon as text: 32 rows of 32 pixels after the image line.
  const std::vector<std::string> lines = Lines(o.out);
  auto image = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("  image 1: 32x32"); });
  ASSERT_NE(image, lines.end());
  // The image line and its 32 rows make 33, so this also says that the icon is the last thing
  // printed. Without it the loop below could run over other text.
  ASSERT_EQ(lines.end() - image, 33);
  for (auto row = image + 1; row != lines.end(); ++row) EXPECT_EQ(row->size(), 32u) << *row;
}

TEST(PackageTool, InstallPutsExactlyVercanoWebOnPirvoAndLeavesNothing) {
  TempDir dir;
  const Outcome o = RunTool(dir, {"install", VERCANO_PACKAGE_FILE});
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  // Compared as a whole list, so a second component, another page or a missing entry fails the
  // test.
  EXPECT_EQ(PaletteLines(o.out), std::vector<std::string>{"  Pirvo: VercanoWeb"}) << o.out;
  EXPECT_NE(o.out.find("Registered by webbanner_Register\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("no thread, hook, file or socket left behind"), std::string::npos);
  // Nothing pins the library: it is really unloaded.
  EXPECT_EQ(o.out.find("stays mapped"), std::string::npos) << o.out;
}

// One file that is not an installable package. When content is given, path is the name it is
// written under. Otherwise path is either a real path or one of the words truncated,
// corrupt-dynamic, fifo and directory, for which the test body makes the file.
struct ForeignCase {
  const char* name;
  const char* command;
  // Relative names are written into the test's directory first.
  std::string path;
  std::string content;
  const char* message;
  const char* alsoInMessage = "";
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }
};

class PackageToolForeign : public ::testing::TestWithParam<ForeignCase> {};

std::string PackageBytes() {
  std::ifstream in(VERCANO_PACKAGE_FILE, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The real package with its package records intact but the string table
// address of its dynamic section pointing far outside the library.
std::string CorruptDynamicSection() {
  std::string bytes = PackageBytes();
  // The bytes of a string have no alignment that suits these structures, so each one is copied out
  // with memcpy and the changed entry is copied back the same way.
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_DYNAMIC) continue;
    // Uses p_offset and p_filesz, the position in the file, because the bytes are the file and not
    // its loaded image. The condition requires a whole entry to fit, so a segment of odd length is
    // not read past its end.
    for (std::size_t at = segment.p_offset; at + sizeof(Elf64_Dyn) <= segment.p_offset + segment.p_filesz;
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, bytes.data() + at, sizeof entry);
      // Just the address in this one entry is replaced. The file keeps its length and its headers,
      // so a look at the headers alone finds nothing wrong and the damage shows when the loader
      // follows the address.
      if (entry.d_tag != DT_STRTAB) continue;
      entry.d_un.d_ptr = 0x7ff000000000;
      std::memcpy(bytes.data() + at, &entry, sizeof entry);
      return bytes;
    }
  }
  ADD_FAILURE() << "no string table in the package's dynamic section";
  return bytes;
}

// Whether loading the file kills the process that loads it.
bool CrashesTheLoader(const std::string& path) {
  // The load is tried in a child, since a crash inside dlopen would otherwise end the whole test
  // program.
  const pid_t child = fork();
  if (child == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 2);
    // 0 means loaded and 3 means refused; in both cases the loader survived. _exit skips the exit
    // handlers and buffered output that the child inherited from the test program.
    _exit(dlopen(path.c_str(), RTLD_NOW) != nullptr ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A signal counts as a crash, and so does any other exit code, since a sanitizer may turn the
  // fault into an exit of its own.
  return !(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3));
}

TEST_P(PackageToolForeign, FailsWithOneLineAndExitCode2) {
  const ForeignCase& c = GetParam();
  TempDir dir;
  std::string path = c.path;
  if (!c.content.empty()) path = dir.Write(c.path, c.content).string();
  if (c.path == "truncated") {
    // The real package cut in half: its section headers (at the end) are gone.
    const std::string bytes = PackageBytes();
    path = dir.Write("truncated.so", bytes.substr(0, bytes.size() / 2)).string();
  } else if (c.path == "corrupt-dynamic") {
    path = dir.Write("libCorrupt.so", CorruptDynamicSection()).string();
    // Checks the premise of the case: if the loader merely refused this file, the case would not
    // show that the tool copes with a crash of the loader.
    ASSERT_TRUE(CrashesTheLoader(path)) << "the corrupt file does not crash the loader";
  } else if (c.path == "fifo") {
    // Opening a pipe for reading blocks until a writer comes, and here none does. A tool that
    // opened it without looking at its type first would run into the deadline of RunTool.
    path = dir.File("libPipe.so").string();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  } else if (c.path == "directory") {
    // Writing a file inside makes the folder; its parent path is then a directory with the name of
    // a library.
    path = dir.Write("libFolder.so/inside", "x").parent_path().string();
  }
  const Outcome o = RunTool(dir, {c.command, path});
  EXPECT_EQ(o.exitCode, 2) << o.out << o.err;
  const std::vector<std::string> lines = Lines(o.err);
  // Must stop the test when it fails, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u) << o.err;
  EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(c.alsoInMessage), std::string::npos) << lines[0];
  // A refused file must not get as far as the list of installed components, for info and install
  // alike.
  EXPECT_EQ(o.out.find("Palette:"), std::string::npos) << o.out;
}

// Most kinds of file are tried with both commands. The case named InstallEmpty holds a single
// byte, because empty content would mean that no file is to be written. Test names may hold just
// letters, digits and underscores, so each case brings a name of its own.
INSTANTIATE_TEST_SUITE_P(
    Files, PackageToolForeign,
    ::testing::Values(
        ForeignCase{"InstallText", "install", "notes.txt", "not a library\n", "not an ELF file"},
        ForeignCase{"InfoText", "info", "notes.txt", "not a library\n", "not an ELF file"},
        ForeignCase{"InstallMissing", "install", "/nonexistent/libNothing.so", "",
                    "cannot open /nonexistent/libNothing.so"},
        ForeignCase{"InfoMissing", "info", "/nonexistent/libNothing.so", "", "cannot open"},
        ForeignCase{"InstallOtherLibrary", "install", VERCANO_PLATFORM_FILE, "",
                    "is not a package (no PACKAGEINFO)"},
        ForeignCase{"InfoOtherLibrary", "info", VERCANO_PLATFORM_FILE, "",
                    "is not a package (no PACKAGEINFO)"},
        ForeignCase{"InstallTruncated", "install", "truncated", "", "malformed ELF file"},
        ForeignCase{"InfoTruncated", "info", "truncated", "", "malformed ELF file"},
        ForeignCase{"InstallEmpty", "install", "empty.so", std::string(1, '\0'),
                    "not an ELF file"},
        ForeignCase{"InstallCorruptDynamicSection", "install", "corrupt-dynamic", "",
                    "cannot load", "the loader crashed"},
        ForeignCase{"InstallFifo", "install", "fifo", "", "libPipe.so is a FIFO (named pipe), not a library file"},
        ForeignCase{"InfoFifo", "info", "fifo", "", "libPipe.so is a FIFO (named pipe), not a library file"},
        ForeignCase{"InstallDirectory", "install", "directory", "",
                    "libFolder.so is a directory, not a library file"},
        ForeignCase{"InfoDirectory", "info", "directory", "", "libFolder.so is a directory, not a library file"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(PackageTool, WrongCommandLineIsExitCode2) {
  TempDir dir;
  EXPECT_EQ(RunTool(dir, {}).exitCode, 2);
  EXPECT_EQ(RunTool(dir, {"remove", VERCANO_PACKAGE_FILE}).exitCode, 2);
  const struct {
    std::vector<std::string> args;
    // Both spellings of the option are tried, with zero, a fraction, a word and a number that is
    // too large, and once with the value missing at the end of the line.
    const char* says;
  } badTimeouts[] = {
      {{"install", "--timeout", "0", VERCANO_LEAKY_FIXTURE}, "bad timeout 0"},
      {{"install", "--timeout=1.5", VERCANO_LEAKY_FIXTURE}, "bad timeout 1.5"},
      {{"install", "--timeout", "soon", VERCANO_LEAKY_FIXTURE}, "bad timeout soon"},
      {{"install", "--timeout=999999", VERCANO_LEAKY_FIXTURE}, "bad timeout 999999"},
      {{"install", VERCANO_LEAKY_FIXTURE, "--timeout"}, "--timeout needs a value"},
  };
  for (const auto& c : badTimeouts) {
    const Outcome o = RunTool(dir, c.args);
    EXPECT_EQ(o.exitCode, 2) << c.says;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    // Nothing on standard output shows that the command line was refused before the install began
    // to report.
    EXPECT_EQ(o.out, "") << c.says;
  }
}

TEST(PackageTool, FixtureThatLeavesNothingInstalls) {
  TempDir dir;
  // The option is accepted in both spellings, and before the command as well as after it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", VERCANO_LEAKY_FIXTURE},
        std::vector<std::string>{"install", "--timeout=20", VERCANO_LEAKY_FIXTURE},
        std::vector<std::string>{"--timeout", "20", "install", VERCANO_LEAKY_FIXTURE}}) {
    const Outcome o = RunTool(dir, args);
    EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(PaletteLines(o.out), std::vector<std::string>{"  Fixture: TLeakyComponent"});
  }
}

// The fixture writes the id of the process that hangs or holds the output
// to the file VERCANO_FIXTURE_PID_FILE names; set for one test.
class PidFile {
 public:
  // RunTool copies the environment at the moment it is called, so this object must be made before
  // the run it is meant for.
  explicit PidFile(const TempDir& dir) : path_(dir.File("fixture.pid").string()) {
    setenv("VERCANO_FIXTURE_PID_FILE", path_.c_str(), 1);
  }
  // A copy would unset the variable in its destructor while the original is still in use.
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  ~PidFile() { unsetenv("VERCANO_FIXTURE_PID_FILE"); }

  pid_t Pid() const {
    std::ifstream in(path_);
    // Stays -1 when the fixture wrote no file. Callers must check for a positive number before
    // they use it.
    pid_t pid = -1;
    in >> pid;
    return pid;
  }

 private:
  std::string path_;
};

// Whether the process has ended (gone, or a zombie not yet reaped by
// whoever inherited it), waiting up to 10 s for it.
bool Ended(pid_t pid) {
  // 1000 rounds of 10 ms make the 10 s. waitpid would not do here, as it covers just the caller's
  // own children and this process was started further down.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The line reads "pid (name) state ...", and the name may itself hold blanks and parentheses.
    // Searching from the end finds the one that closes it: in "4711 (a) b) Z 1" the state is two
    // characters after the last parenthesis.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    usleep(10'000);
  }
  return false;
}

// A package that hangs: at the timeout the check and its processes are
// killed and one line names the step that hung.
class PackageToolHang : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(PackageToolHang, IsKilledAtTheTimeoutNamingTheStep) {
  TempDir dir;
  const PidFile pidFile(dir);
  const auto& [mode, step] = GetParam();
  // The mode reaches the fixture through VERCANO_FIXTURE_LEAK. The limit of 1 s is far below the
  // 30 s of RunTool, so it is the tool's own timeout that is tested.
  const Outcome o = RunTool(dir, {"install", "--timeout", "1", VERCANO_LEAKY_FIXTURE}, mode);
  EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
  const std::vector<std::string> lines = Lines(o.err);
  ASSERT_EQ(lines.size(), 1u) << o.err;
  EXPECT_EQ(lines[0], "vercano-pkg: " + std::string(VERCANO_LEAKY_FIXTURE) + " did not finish " + step +
                          " within 1 s: killed");
  const pid_t hung = pidFile.Pid();
  // Without this check the test could pass for nothing: for -1 there is no /proc entry, and Ended
  // would report such a process as gone.
  ASSERT_GT(hung, 0) << "the fixture did not hang";
  EXPECT_TRUE(Ended(hung)) << "the hung check " << hung << " still runs";
}

INSTANTIATE_TEST_SUITE_P(Hangs, PackageToolHang,
                         ::testing::Values(std::pair{"hang-load", "loading the library (its constructors)"},
                                           std::pair{"hang-initialize", "Initialize"}),
                         [](const auto& testInfo) {
                           // Named by hand, because the text of the load step has blanks and
                           // parentheses, which a test name cannot hold.
                           return std::string(testInfo.param.first) == "hang-load" ? "Load" : "Initialize";
                         });

// A process the package starts keeps the check's pipes open for 40 s: the
// check ends with its child all the same, and kills that process.
TEST(PackageTool, AProcessThePackageStartsNeitherHoldsUpTheCheckNorOutlivesIt) {
  TempDir dir;
  const PidFile pidFile(dir);
  // Well within the test's own 30 s.
  const Outcome o = RunTool(dir, {"install", "--timeout", "20", VERCANO_LEAKY_FIXTURE}, "fork-holding-output");
  EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
  // The whole output is compared, so the process must be the one thing reported. The install
  // itself worked, as the palette shows, yet leaving something behind makes the exit code 1.
  EXPECT_EQ(o.err, "vercano-pkg: left behind: a process that holds the check's output (killed)\n");
  EXPECT_EQ(PaletteLines(o.out), std::vector<std::string>{"  Fixture: TLeakyComponent"});
  const pid_t started = pidFile.Pid();
  ASSERT_GT(started, 0) << "the fixture started no process";
  EXPECT_TRUE(Ended(started)) << "the package's process " << started << " still runs";
}

struct LeakCase {
  const char* leak;
  // Part of the report line. For threads only the word: a sanitizer may
  // start a helper thread of its own along with the first one.
  const char* report;
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const LeakCase& c, std::ostream* os) { *os << c.leak; }
};

class PackageToolLeak : public ::testing::TestWithParam<LeakCase> {};

TEST_P(PackageToolLeak, SaysWhatWasLeftAndFails) {
  TempDir dir;
  const Outcome o = RunTool(dir, {"install", VERCANO_LEAKY_FIXTURE}, GetParam().leak);
  EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
  // Looks for one matching line among all of them, unlike the hang and crash tests that want
  // exactly one line, since a run may report more than one thing left behind.
  bool reported = false;
  for (const std::string& line : Lines(o.err)) {
    reported = reported || (line.rfind("vercano-pkg: left behind: ", 0) == 0 &&
                            line.find(GetParam().report) != std::string::npos);
  }
  EXPECT_TRUE(reported) << o.err;
  // The closing message of a clean install must not appear next to a report of leftovers.
  EXPECT_EQ(o.out.find("no thread, hook, file or socket left behind"), std::string::npos);
}

// A package that crashes in its own code: the check ends with one line
// naming the step.
class PackageToolCrash : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(PackageToolCrash, SaysWhereAndFails) {
  TempDir dir;
  const auto& [mode, step] = GetParam();
  const Outcome o = RunTool(dir, {"install", VERCANO_LEAKY_FIXTURE}, mode);
  EXPECT_EQ(o.exitCode, 1) << o.out << o.err;
  const std::vector<std::string> lines = Lines(o.err);
  ASSERT_EQ(lines.size(), 1u) << o.err;
  // The match ends at the parenthesis after the step; what the tool writes inside it is left open.
  EXPECT_NE(lines[0].find(std::string(VERCANO_LEAKY_FIXTURE) + " crashed in " + step + " ("), std::string::npos)
      << lines[0];
}

// The steps here are single words, so they serve as test names directly.
INSTANTIATE_TEST_SUITE_P(Crashes, PackageToolCrash,
                         ::testing::Values(std::pair{"crash-initialize", "Initialize"},
                                           std::pair{"crash-finalize", "Finalize"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.second); });

// The first string is both the mode given to the fixture and the test's name. The descriptor
// reports stop after "(fd ", because the number that follows depends on what was open before.
INSTANTIATE_TEST_SUITE_P(
    Leaks, PackageToolLeak,
    ::testing::Values(LeakCase{"thread", " thread"}, LeakCase{"file", "file /dev/null (fd "},
                      LeakCase{"socket", "socket (fd "},
                      LeakCase{"hook", "the application's message hook"},
                      LeakCase{"palette", "class TLeakyComponent on palette page Fixture"}),
    [](const auto& testInfo) { return std::string(testInfo.param.leak); });

}  // namespace
