// The Debian package as a user gets it: built by CPack from this build, checked by the
// distribution's own tools, then unpacked into a temporary folder and run from there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/OVPlistValue.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/ChildProgram.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVUnprivilegedUser.h"

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgramFolder = "usr/lib/tidewell";

struct Outcome {
  int status;
  std::string output;
};

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<OVTestHome>();
    const fs::path out = folder_->path() / "package";
    Outcome made = run({OV_CPACK_COMMAND, "--config", OV_CPACK_CONFIG, "-B", out.string()}, 600s);
    ASSERT_EQ(made.status, 0) << made.output;
    for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
      if (entry.path().extension() == ".deb") package_ = entry.path();
    }
    ASSERT_FALSE(package_.empty()) << made.output;
    Outcome unpacked = run({"/usr/bin/dpkg-deb", "-x", package_.string(), root().string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  }
  static void TearDownTestSuite() { folder_.reset(); }

  void SetUp() override { ASSERT_FALSE(package_.empty()) << "the package was not made"; }

  // The unpacked package, as it would lie below /.
  static fs::path root() { return folder_->path() / "root"; }

  static std::vector<std::string> environment(const fs::path& home = "/nonexistent") {
    std::vector<std::string> environment{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                         "LANG=C.UTF-8"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        environment.push_back(std::string(name) + "=" + value);
      }
    }
    return environment;
  }

  static Outcome run(const std::vector<std::string>& arguments,
                     std::chrono::milliseconds limit = 300s,
                     const std::vector<std::string>& extraEnvironment = {}) {
    const fs::path output = folder_->path() / ("output-" + std::to_string(runs_++) + ".txt");
    std::vector<std::string> variables = environment(folder_->path());
    variables.insert(variables.end(), extraEnvironment.begin(), extraEnvironment.end());
    ChildProgram::Result result = ChildProgram::run(arguments, variables, output, limit);
    return {result.timedOut ? -1 : result.exitStatus, ovTestReadFile(output)};
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) found.push_back(line);
    return found;
  }

  static std::unique_ptr<OVTestHome> folder_;
  static fs::path package_;
  static int runs_;
};

std::unique_ptr<OVTestHome> PackageTest::folder_;
fs::path PackageTest::package_;
int PackageTest::runs_ = 0;

// Waits, through inotify, until `name` appears in `folder`, at most `limit`.
bool waitForName(const fs::path& folder, const std::string& name, std::chrono::milliseconds limit) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = fs::exists(folder / name);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    pollfd event{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ::poll(&event, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    found = fs::exists(folder / name);
  }
  ::close(fd);
  return found;
}

TEST_F(PackageTest, HoldsBothProgramsTheirFolderTheDesktopEntryAndTheIcon) {
  const fs::path programs = root() / kProgramFolder;
  for (const char* file :
       {"Tidewell", "Beaconer", "tidewell-web.so", "Info.plist", "deskhand.plist"}) {
    EXPECT_TRUE(fs::is_regular_file(programs / file)) << file;
  }
  // The licence is the copyright file's to tell.
  EXPECT_FALSE(fs::exists(programs / "LICENSE"));
  EXPECT_EQ(fs::read_symlink(root() / "usr/bin/tidewell"), "../lib/tidewell/Tidewell");
  for (const char* file :
       {"usr/share/applications/com.orvane.tidewell.desktop",
        "usr/share/icons/hicolor/scalable/apps/com.orvane.tidewell.svg",
        "usr/share/icons/hicolor/32x32/apps/com.orvane.tidewell.png",
        "usr/share/doc/tidewell/copyright", "usr/share/doc/tidewell/changelog.gz",
        "usr/share/man/man1/tidewell.1.gz", "usr/share/man/man1/Beaconer.1.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(root() / file)) << file;
  }
  EXPECT_EQ(
      ovTestReadFile(root() / "usr/share/doc/tidewell/copyright")
          .rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", 0),
      0u);

  // Stripped: neither symbols nor debugging information travel with the programs, nor the
  // notes on the tools that built them.
  for (const char* program : {"Tidewell", "Beaconer", "tidewell-web.so"}) {
    Outcome sections = run({"/usr/bin/readelf", "-S", "-W", (programs / program).string()});
    ASSERT_EQ(sections.status, 0) << sections.output;
    EXPECT_THAT(sections.output, AllOf(Not(HasSubstr(".symtab")), Not(HasSubstr(".debug_")),
                                       Not(HasSubstr(" .comment ")), Not(HasSubstr(" .note "))))
        << program;
  }

  // The copyright file names what is compiled in beside our own code, with its licence.
  const std::string copyright = ovTestReadFile(root() / "usr/share/doc/tidewell/copyright");
  EXPECT_THAT(copyright, AllOf(HasSubstr("Niels Lohmann"), HasSubstr("\nLicense: Expat\n"),
                               HasSubstr("\nLicense: Apache-2.0\n"),
                               HasSubstr("\nLicense: GPL-3+ with GCC-exception-3.1\n")));

  // The dependencies come from the libraries the programs link, beside the service manager;
  // the maintainer scripts call systemctl themselves, and need nothing of systemd's helpers.
  Outcome depends = run({"/usr/bin/dpkg-deb", "-f", package_.string(), "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.output;
  for (const char* dependency : {"libc6", "libssl3", "libcurl4", "libsystemd0", "libqt6widgets6",
                                 "libqt6webenginecore6", "systemd"}) {
    EXPECT_THAT(depends.output, HasSubstr(dependency));
  }
  EXPECT_THAT(depends.output, Not(HasSubstr("init-system-helpers")));
}

// Debian's hardening, as the distribution's own check sees it in what is shipped: stack
// protector, fortified functions, full RELRO and immediate binding, PIE for the programs. The
// code is compiled for control-flow protection too, but a program is marked as protected only
// when every object it links is, and the C library's start-up objects of Debian 12 are not
// (no program of the system's own is marked there either), so that check is left out.
TEST_F(PackageTest, EveryBinaryIsHardened) {
  for (const char* program : {"Tidewell", "Beaconer", "tidewell-web.so"}) {
    Outcome checked = run({"/usr/bin/hardening-check", "--nocfprotection",
                           (root() / kProgramFolder / program).string()});
    EXPECT_EQ(checked.status, 0) << checked.output;
    for (const std::string& line : lines(checked.output)) {
      if (line.find("(ignored)") == std::string::npos) {
        EXPECT_THAT(line, Not(HasSubstr(": no"))) << program;
      }
    }
    for (const char* protection :
         {"Stack protected: yes", "Read-only relocations: yes", "Immediate binding: yes"}) {
      EXPECT_THAT(checked.output, HasSubstr(protection)) << checked.output;
    }
  }
  for (const char* program : {"Tidewell", "Beaconer"}) {
    Outcome checked = run({"/usr/bin/hardening-check", "--nocfprotection",
                           (root() / kProgramFolder / program).string()});
    EXPECT_THAT(checked.output, AllOf(HasSubstr("Position Independent Executable: yes"),
                                      HasSubstr("Fortify Source functions: yes")))
        << checked.output;
  }
}

// The maintainer scripts as the package ships them, run in a world of doubles for the tools
// through which they reach the system: systemctl answers as the system's manager and each
// user's would (and complains as they do about a unit a user does not have), from a table of
// the users whose managers run and the units each has, adds a user's extra reply lines when a
// case sets them, and hangs where a case says it does not answer; getent knows those users;
// setpriv records how it was asked to change user and runs the command as the caller. The
// package's root (DPKG_ROOT) holds, where the package puts Tidewell, a stand-in that records
// how it was started and the descriptors it had open, the users' runtime folders when a case
// makes them, and the local policy when a case sets one.
class MaintainerScriptTest : public PackageTest {
 protected:
  static constexpr const char* kManagers =
      "user@0.service loaded active running User Manager for UID 0\n"
      "user@1001.service loaded active running User Manager for UID 1001\n"
      "user@1002.service loaded active running User Manager for UID 1002\n"
      "user@1003.service loaded active running User Manager for UID 1003\n";

  void SetUp() override {
    PackageTest::SetUp();
    const fs::path control = folder_->path() / "control";
    if (!fs::exists(control / "prerm")) {
      Outcome extracted = run({"/usr/bin/dpkg-deb", "-e", package_.string(), control.string()});
      ASSERT_EQ(extracted.status, 0) << extracted.output;
    }
    const fs::path tools = world() / "tools";
    writeProgram(tools / "systemctl", R"sh(#!/bin/sh
echo "$*" >> "@WORLD@/systemctl-calls"
user= machine= verb= quiet= state= names=
while [ $# -gt 0 ]; do
  case "$1" in
    --user) user=1 ;;
    --machine=*) machine=${1#--machine=} ;;
    --machine | -M) shift; machine=$1 ;;
    --state=*) state=${1#--state=} ;;
    --quiet | -q) quiet=1 ;;
    --version) echo "systemd 252 (252)"; exit 0 ;;
    -*) ;;
    *) if [ -z "$verb" ]; then verb=$1; else names="$names $1"; fi ;;
  esac
  shift
done
if [ -z "$user" ]; then
  [ ! -e "@WORLD@/hang-system" ] || exec sleep 600
  [ -f "@WORLD@/managers" ] || { echo "System has not been booted with systemd" >&2; exit 1; }
  [ "$verb" != list-units ] || cat "@WORLD@/managers"
  exit 0
fi
table="@WORLD@/units-${machine%@}"
[ -f "$table" ] || { echo "Failed to connect to bus: No such file or directory" >&2; exit 1; }
[ ! -e "@WORLD@/hang-${machine%@}" ] || exec sleep 600
case "$verb" in
  list-units | list-unit-files) [ ! -f "@WORLD@/reply-${machine%@}" ] || cat "@WORLD@/reply-${machine%@}" ;;
esac
status=0
for name in $names; do
  line=$(grep -F "$name " "$table" | grep "^$name ")
  enabled=$(echo "$line" | cut -d ' ' -f 2)
  active=$(echo "$line" | cut -d ' ' -f 3)
  case "$verb" in
    list-units) [ "$active" != active ] || echo "$name loaded active waiting Agent trigger" ;;
    list-unit-files)
      if [ -n "$line" ] && { [ -z "$state" ] || [ "$state" = "$enabled" ]; }; then
        echo "$name $enabled enabled"
      fi ;;
    is-enabled)
      if [ -n "$line" ]; then echo "$enabled"; [ "$enabled" = enabled ] || status=1
      else echo "Failed to get unit file state for $name: No such file or directory" >&2; status=1
      fi ;;
    is-active) [ "$active" = active ] || status=3; [ -n "$quiet" ] || echo "${active:-inactive}" ;;
    stop) [ -n "$line" ] || { echo "Failed to stop $name: Unit $name not loaded." >&2; status=5; } ;;
    start) [ -n "$line" ] || { echo "Failed to start $name: Unit $name not found." >&2; status=5; } ;;
  esac
done
exit $status
)sh");
    writeProgram(tools / "getent", R"sh(#!/bin/sh
[ "$1" = passwd ] && grep "^[^:]*:[^:]*:$2:" "@WORLD@/passwd" || exit 2
)sh");
    writeProgram(tools / "setpriv", R"sh(#!/bin/sh
echo "$*" >> "@WORLD@/setpriv-calls"
while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
shift
exec "$@"
)sh");
    writeProgram(packageRoot() / kProgramFolder / "Tidewell", R"sh(#!/bin/sh
echo "$*" $(env | grep -v "^PWD=" | sort) >> "@WORLD@/quits"
echo "$(readlink /proc/$$/fd/0) $(cut -d ' ' -f 6 /proc/$$/stat)" >> "@WORLD@/quit-contexts"
(find /proc/$$/fd -mindepth 1 -printf '%f %l\n' >> "@WORLD@/quit-descriptors")
if [ -e "@WORLD@/no-answer" ] && [ "$XDG_RUNTIME_DIR" = /run/user/1001 ]; then
  exec sleep 600
fi
)sh");
    ovTestWriteFile(world() / "passwd",
                    "root:x:0:0:root:/root:/bin/sh\nada:x:1001:1001::/home/ada:/bin/sh\n"
                    "ben:x:1002:100::/home/ben:/bin/sh\ncy:x:1003:1003::/home/cy:/bin/sh\n");
    ovTestWriteFile(world() / "managers", kManagers);
  }

  const fs::path& world() const { return world_.path(); }
  fs::path packageRoot() const { return world() / "root"; }

  // Writes an executable script, with "@WORLD@" standing for the world's folder.
  void writeProgram(const fs::path& file, std::string text) const {
    for (size_t at = text.find("@WORLD@"); at != std::string::npos; at = text.find("@WORLD@")) {
      text.replace(at, 7, world().string());
    }
    fs::create_directories(file.parent_path());
    ovTestWriteFile(file, text);
    fs::permissions(file, fs::perms::owner_all);
  }

  // The units user `uid` has ("<unit> enabled|disabled active|inactive" a line): a user in the
  // table without a file has a manager that cannot be reached.
  void setUnits(int uid, const std::string& table) {
    ovTestWriteFile(world() / ("units-" + std::to_string(uid)), table);
  }

  // Runs `script` with `action`, with the descriptors `redirections` (bash's, as for `exec`)
  // open when there are some, as from the terminal of the person who runs the package manager.
  Outcome runScript(const std::string& script, const std::string& action,
                    const std::string& redirections = {}) {
    for (const char* record :
         {"systemctl-calls", "setpriv-calls", "quits", "quit-contexts", "quit-descriptors"}) {
      fs::remove(world() / record);
    }
    const fs::path file = folder_->path() / "control" / script;
    EXPECT_TRUE(fs::exists(file)) << script;
    std::vector<std::string> command = {"/bin/sh", "-e", file.string(), action};
    if (!redirections.empty()) {
      command = {"/bin/bash", "-c", "exec " + redirections + " && exec /bin/sh -e \"$0\" \"$1\"",
                 file.string(), action};
    }
    return run(command, 120s,
               {"PATH=" + (world() / "tools").string() + ":/usr/bin:/bin",
                "DPKG_ROOT=" + packageRoot().string()});
  }

  std::vector<std::string> recorded(const char* record) const {
    const fs::path file = world() / record;
    return fs::exists(file) ? lines(ovTestReadFile(file)) : std::vector<std::string>{};
  }

  // What the script asked the managers to do, leaving out its questions.
  std::vector<std::string> actions() const {
    std::vector<std::string> found;
    for (const std::string& call : recorded("systemctl-calls")) {
      if (call.find(" stop ") != std::string::npos || call.find(" start ") != std::string::npos) {
        found.push_back(call);
      }
    }
    return found;
  }

  std::string quitRequest(int uid, int gid, const std::string& home) const {
    return "--reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
           " --init-groups -- env -i HOME=" + home + " XDG_RUNTIME_DIR=/run/user/" +
           std::to_string(uid) + " " + (packageRoot() / kProgramFolder / "Tidewell").string() +
           " --quit";
  }

  OVTestHome world_;
};

// Each user's manager is told about the triggers that user has, and no other: Ada enrolled
// without the runner (her triggers run before a removal or an upgrade, and are enabled but
// stopped when the new version is configured), Ben never enrolled, root has a manager and no
// units, and Cy's manager cannot be reached. A clean install, upgrade or removal prints nothing.
TEST_F(MaintainerScriptTest, EachUserManagerStopsAndStartsOnlyTheTriggersItsUserHas) {
  const std::string timer = std::string(kOVBeaconerJobLabel) + ".timer";
  const std::string path = std::string(kOVBeaconerJobLabel) + ".path";
  ASSERT_EQ(ovu_runnerJobLabel("user") + ".path", "com.orvane.mac.ovsr.user.path");
  const std::string running = timer + " enabled active\n" + path + " enabled active\n" +
                              kOVBeaconerJobLabel + ".service enabled inactive\n";
  const std::string stopped = timer + " enabled inactive\n" + path + " enabled inactive\n" +
                              kOVBeaconerJobLabel + ".service enabled inactive\n";
  const std::vector<std::string> quits = {quitRequest(1001, 1001, "/home/ada"),
                                          quitRequest(1002, 100, "/home/ben"),
                                          quitRequest(1003, 1003, "/home/cy")};
  struct Case {
    const char* script;
    const char* action;
    bool triggersRunning;
    std::vector<std::string> actions;
    bool quitsTidewell;
  };
  const std::string stop = "--user --machine=1001@ --quiet stop -- " + timer + " " + path;
  const std::string start = "--user --machine=1001@ --quiet start -- " + timer + " " + path;
  const Case cases[] = {
      {"prerm", "remove", true, {stop}, true},
      {"prerm", "upgrade", true, {stop}, true},
      {"prerm", "deconfigure", true, {stop}, false},
      {"postinst", "configure", false, {start}, false},
      {"postinst", "abort-upgrade", false, {start}, false},
      {"postinst", "abort-remove", false, {start}, false},
      {"postrm", "remove", false, {}, false},
      {"postrm", "purge", false, {}, false},
      {"prerm", "failed-upgrade", true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.action);
    EXPECT_EQ((fs::status(folder_->path() / "control" / c.script).permissions() & fs::perms::all),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    setUnits(0, "");
    setUnits(1001, c.triggersRunning ? running : stopped);
    setUnits(1002, "");
    Outcome ran = runScript(c.script, c.action);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_THAT(ran.output, IsEmpty());
    EXPECT_EQ(actions(), c.actions);
    EXPECT_EQ(recorded("setpriv-calls"), c.quitsTidewell ? quits : std::vector<std::string>{});
  }

  // The program asked to quit is Tidewell where the package puts it, started with the user's
  // home and runtime folder and nothing else of the scripts' environment.
  runScript("prerm", "remove");
  EXPECT_TRUE(fs::is_regular_file(root() / kProgramFolder / "Tidewell"));
  EXPECT_EQ(recorded("quits"),
            (std::vector<std::string>{"--quit HOME=/home/ada XDG_RUNTIME_DIR=/run/user/1001",
                                      "--quit HOME=/home/ben XDG_RUNTIME_DIR=/run/user/1002",
                                      "--quit HOME=/home/cy XDG_RUNTIME_DIR=/run/user/1003"}));
}

// The scripts run as root, often from a person's terminal, and Tidewell is started as the user,
// who can take hold of a process of theirs (and open what it has open through /proc): it must
// get nothing of root's, neither that terminal as its input (to read what the person types next)
// or as the controlling terminal of its session (to push keys into root's shell with TIOCSTI),
// nor any other descriptor the scripts inherit (the package manager's terminal read and written
// beside the standard three, a private file root has open for writing), whatever its number.
TEST_F(MaintainerScriptTest, TidewellAskedToQuitGetsNothingOfTheScriptsTerminalOrDescriptors) {
  const fs::path terminal = world() / "terminal";
  ovTestWriteFile(terminal, "");
  const fs::path secret = world() / "secret";
  ovTestWriteFile(secret, "");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  Outcome ran = runScript("prerm", "remove",
                          "<'" + terminal.string() + "' 5<>'" + terminal.string() + "' 12<>'" +
                              terminal.string() + "' 7>'" + secret.string() + "'");
  EXPECT_EQ(ran.status, 0) << ran.output;
  // Standard input, output and error, all /dev/null, beside the stand-in's own script, which
  // the shell running it holds.
  const std::string standIn = (packageRoot() / kProgramFolder / "Tidewell").string();
  std::vector<std::string> held;
  for (const std::string& descriptor : recorded("quit-descriptors")) {
    if (descriptor.find(" " + standIn) == std::string::npos) held.push_back(descriptor);
  }
  EXPECT_EQ(held, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null",
                                            "0 /dev/null", "1 /dev/null", "2 /dev/null",
                                            "0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  const std::vector<std::string> contexts = recorded("quit-contexts");
  EXPECT_THAT(contexts, ::testing::SizeIs(3));
  for (const std::string& context : contexts) {
    SCOPED_TRACE(context);
    std::istringstream fields(context);
    std::string input;
    pid_t session = 0;
    fields >> input >> session;
    EXPECT_EQ(input, "/dev/null");
    EXPECT_GT(session, 0);
    EXPECT_NE(session, ::getsid(0));
  }
}

// Names from a directory service ("CORP\\cathy", "CORP\\nina") hold a backslash, which must reach
// nothing that reads escapes: the user's group and home are those of the account.
TEST_F(MaintainerScriptTest, AnAccountWithABackslashInItsNameIsAskedToQuitAsItself) {
  for (const char* name : {"CORP\\cathy", "CORP\\nina", "CORP\\0072x"}) {
    SCOPED_TRACE(name);
    ovTestWriteFile(world() / "passwd",
                    std::string(name) + ":x:1001:1001::/home/CORP/cathy:/bin/sh\n");
    Outcome ran = runScript("prerm", "remove");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(recorded("setpriv-calls"),
              std::vector<std::string>{quitRequest(1001, 1001, "/home/CORP/cathy")});
  }
}

// A manager's reply is no command line for root: of what it names, only the triggers' own names
// reach the stop or the start, never a pattern expanded in the scripts' folder or the file system,
// a name that merely begins like a trigger's, or an option.
TEST_F(MaintainerScriptTest, OnlyTheTriggersOwnNamesReachTheManagers) {
  const std::string timer = std::string(kOVBeaconerJobLabel) + ".timer";
  const std::string path = std::string(kOVBeaconerJobLabel) + ".path";
  ovTestWriteFile(world() / "reply-1001", "*\n/*/*\n" + timer + ".old loaded active waiting\n" +
                                              "--now loaded active waiting\n" + timer +
                                              "* loaded active waiting\nold-" + timer +
                                              " loaded active waiting\n");
  const std::string running = timer + " enabled active\n" + path + " enabled active\n";
  const std::string stopped = timer + " enabled inactive\n" + path + " enabled inactive\n";
  struct Case {
    const char* script;
    const char* action;
    const std::string& table;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"prerm",
       "remove",
       running,
       {"--user --machine=1001@ --quiet stop -- " + timer + " " + path}},
      {"postinst",
       "configure",
       stopped,
       {"--user --machine=1001@ --quiet start -- " + timer + " " + path}},
      // The triggers themselves stopped: the units whose names hold theirs stop nothing.
      {"prerm", "remove", stopped, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + (&c.table == &running ? " running" : " stopped"));
    setUnits(1001, c.table);
    Outcome ran = runScript(c.script, c.action);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(actions(), c.expected);
  }
}

// A manager that takes a question and never answers (the system's, or a user's) holds the
// scripts a few seconds, and Tidewell is still asked to quit.
TEST_F(MaintainerScriptTest, AManagerThatNeverAnswersHoldsTheScriptsAFewSeconds) {
  setUnits(1002, std::string(kOVBeaconerJobLabel) + ".path enabled active\n");
  struct Case {
    const char* hanging;
    const char* script;
    const char* action;
    size_t quits;
  };
  const Case cases[] = {
      {"hang-1001", "prerm", "remove", 3},
      {"hang-1001", "postinst", "configure", 0},
      {"hang-system", "prerm", "remove", 0},
      {"hang-system", "postinst", "configure", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hanging) + " " + c.script);
    ovTestWriteFile(world() / c.hanging, "");
    const auto started = std::chrono::steady_clock::now();
    Outcome ran = runScript(c.script, c.action);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    fs::remove(world() / c.hanging);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_THAT(ran.output, IsEmpty());
    EXPECT_THAT(recorded("setpriv-calls"), ::testing::SizeIs(c.quits));
    // Ben's manager answers, and his trigger stops or starts, while Ada's does not.
    if (std::string(c.hanging) == "hang-1001") {
      EXPECT_THAT(actions(), ::testing::SizeIs(1));
    }
  }
}

// Tidewell runs where no manager is seen (no systemd as PID 1, a container): whoever owns a
// runtime folder holding a Tidewell socket of theirs is asked too, once, whatever the managers
// say; root, a socket's name on something else, and a socket in another user's folder are not.
TEST_F(MaintainerScriptTest, TheOwnerOfEveryRuntimeFolderWithATidewellSocketIsAskedToQuit) {
  const bool root = ::geteuid() == 0;
  const uid_t dee = root ? 1004 : ::geteuid();
  ovTestWriteFile(world() / "passwd", ovTestReadFile(world() / "passwd") + "dee:x:" +
                                          std::to_string(dee) + ":1004::/home/dee:/bin/sh\n");
  auto runtimeFolder = [this](uid_t owner, const std::string& name, bool socket) {
    const fs::path folder = packageRoot() / "run/user" / name;
    const fs::path file = folder / "com.orvane.tidewell/Tidewell.instance";
    fs::create_directories(file.parent_path());
    if (socket) {
      const int made = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(file.string().size(), sizeof address.sun_path);
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.c_str());
      ASSERT_EQ(::bind(made, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(made);
    } else {
      ovTestWriteFile(file, "");
    }
    if (::geteuid() == 0) {
      for (const fs::path& made : {folder, file.parent_path(), file}) {
        ASSERT_EQ(::lchown(made.c_str(), owner, owner), 0);
      }
    }
  };
  runtimeFolder(dee, std::to_string(dee), true);
  runtimeFolder(dee, "1005", false);
  if (root) {
    // Eve's folder holds only a plain file of the socket's name: no Tidewell of hers.
    ovTestWriteFile(world() / "passwd",
                    ovTestReadFile(world() / "passwd") + "eve:x:1007:1007::/home/eve:/bin/sh\n");
    runtimeFolder(1007, "1007", false);
    runtimeFolder(0, "0", true);
    // Someone else's socket in Ada's folder is not Ada's Tidewell.
    runtimeFolder(1001, "1001", true);
    ASSERT_EQ(
        ::lchown((packageRoot() / "run/user/1001/com.orvane.tidewell/Tidewell.instance").c_str(),
                 1006, 1006),
        0);
  }
  const std::string asked = quitRequest(static_cast<int>(dee), 1004, "/home/dee");

  fs::remove(world() / "managers");
  Outcome ran = runScript("prerm", "remove");
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_THAT(ran.output, IsEmpty());
  EXPECT_EQ(recorded("setpriv-calls"), std::vector<std::string>{asked});

  ovTestWriteFile(world() / "managers", kManagers);
  ran = runScript("prerm", "upgrade");
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_THAT(recorded("setpriv-calls"), ::testing::SizeIs(4));
  EXPECT_THAT(recorded("setpriv-calls"), Contains(asked));
}

// Neither the local policy that forbids starting and stopping (as in image builds), nor a
// system without a reachable service manager, nor a Tidewell that does not answer keeps the
// package from going or coming, or makes the scripts complain.
TEST_F(MaintainerScriptTest, NoPolicyManagerOrSilentTidewellHoldsThePackage) {
  setUnits(1001, std::string(kOVBeaconerJobLabel) + ".path enabled active\n");
  writeProgram(packageRoot() / "usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n");
  for (const char* script : {"prerm", "postinst"}) {
    Outcome ran = runScript(script, std::string(script) == "prerm" ? "remove" : "configure");
    EXPECT_EQ(ran.status, 0) << script << ": " << ran.output;
    EXPECT_THAT(ran.output, IsEmpty()) << script;
    EXPECT_THAT(actions(), IsEmpty()) << script;
  }
  // The policy is about units; Tidewell is still asked to quit.
  runScript("prerm", "remove");
  EXPECT_THAT(recorded("setpriv-calls"), ::testing::SizeIs(3));
  fs::remove(packageRoot() / "usr/sbin/policy-rc.d");

  fs::remove(world() / "managers");
  for (const char* script : {"prerm", "postinst"}) {
    Outcome ran = runScript(script, std::string(script) == "prerm" ? "remove" : "configure");
    EXPECT_EQ(ran.status, 0) << script << ": " << ran.output;
    EXPECT_THAT(ran.output, IsEmpty()) << script;
    EXPECT_THAT(actions(), IsEmpty()) << script;
    EXPECT_THAT(recorded("setpriv-calls"), IsEmpty()) << script;
  }
  ovTestWriteFile(world() / "managers", kManagers);

  // Ada's Tidewell takes the request and never answers: the removal waits for it a few seconds,
  // then goes on to Ben's and Cy's.
  ovTestWriteFile(world() / "no-answer", "");
  const auto started = std::chrono::steady_clock::now();
  Outcome ran = runScript("prerm", "remove");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_THAT(ran.output, IsEmpty());
  EXPECT_THAT(recorded("quits"), ::testing::SizeIs(3));
}

// Lintian finds neither an error nor a warning. Its informational tags are shown too, and the
// ones a careful maintainer would not ship with (sections left by the strip, a second licence
// file, documentation outside the documentation folder) count as well.
TEST_F(PackageTest, TheDesktopEntryIsValidAndLintianFindsNoErrorOrWarning) {
  Outcome validated =
      run({"/usr/bin/desktop-file-validate",
           (root() / "usr/share/applications/com.orvane.tidewell.desktop").string()});
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_THAT(validated.output, IsEmpty());

  Outcome lintian =
      run({"/usr/bin/lintian", "--display-info", "--fail-on", "error,warning", package_.string()},
          600s);
  std::vector<std::string> refused;
  for (const std::string& line : lines(lintian.output)) {
    const bool errorOrWarning = line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0;
    const bool unwanted = line.find("binary-has-unneeded-section") != std::string::npos ||
                          line.find("extra-license-file") != std::string::npos ||
                          line.find("documentation-outside-usr-share-doc") != std::string::npos;
    if (errorOrWarning || unwanted) refused.push_back(line);
  }
  EXPECT_THAT(refused, IsEmpty()) << lintian.output;
  EXPECT_EQ(lintian.status, 0) << lintian.output;

  // Every finding the package overrides comes with its reason, a comment above it.
  const std::vector<std::string> overrides =
      lines(ovTestReadFile(root() / "usr/share/lintian/overrides/tidewell"));
  for (size_t i = 0; i < overrides.size(); ++i) {
    if (overrides[i].rfind("tidewell: ", 0) != 0) continue;
    EXPECT_TRUE(i > 0 && (overrides[i - 1].rfind("# ", 0) == 0 ||
                          overrides[i - 1].rfind("tidewell: ", 0) == 0))
        << overrides[i];
  }
}

TEST_F(PackageTest, TheUnpackedProgramsRunFromTheirFolder) {
  const fs::path programs = root() / kProgramFolder;
  // Both read the version from the Info.plist beside them, without a display; Tidewell through
  // the launcher on the PATH too.
  Outcome version = run({(programs / "Beaconer").string(), "--version"});
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_THAT(version.output, HasSubstr("Beaconer " OV_PROJECT_VERSION " ("));
  for (const fs::path& tidewell : {programs / "Tidewell", root() / "usr/bin/tidewell"}) {
    version = run({tidewell.string(), "--version"});
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_THAT(version.output, ::testing::StartsWith("Tidewell " OV_PROJECT_VERSION " ("));
  }
  for (const char* program : {"Beaconer", "Tidewell"}) {
    Outcome help = run({(programs / program).string(), "--help"});
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_THAT(help.output, HasSubstr("--version")) << program;
  }

  // Without a display, Tidewell gets as far as asking for one.
  Outcome noDisplay = run({(programs / "Tidewell").string()});
  EXPECT_EQ(noDisplay.status, 1) << noDisplay.output;
  EXPECT_THAT(lines(noDisplay.output), ::testing::SizeIs(1)) << noDisplay.output;

  // With the unpacked folder as its install folder, Tidewell starts from it; started again
  // through the launcher on the PATH, it finds the first one running and hands over to it,
  // which it does only once the link has led it to the folder it accepts. Tidewell refuses to
  // run as root, so a test run by root starts it as an unprivileged user.
  OVTestHome home;
  fs::create_directories(home.path() / ".config/orvane");
  ASSERT_TRUE(ovu_writePropertyList(
      home.path() / ".config/orvane/settings.plist",
      OVPlistValue(OVPlistDictionary{{"appInstallFolders", OVPlistArray{programs.string()}},
                                     {"jobControlCommand", OVPlistArray{"/bin/true"}},
                                     {"urlOpenerCommand", OVPlistArray{"/bin/true"}}})));
  const fs::path data = home.path() / ".local/share/com.orvane.tidewell";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  // The instance socket's folder in the runtime folder (the home here).
  const fs::path instance = home.path() / "com.orvane.tidewell";
  fs::create_directories(instance);
  fs::permissions(instance, fs::perms::owner_all);
  std::vector<std::string> variables = environment(home.path());
  variables.push_back("QT_QPA_PLATFORM=offscreen");
  variables.push_back("XDG_RUNTIME_DIR=" + home.path().string());
  const std::vector<std::string> user = ovTestAsUnprivilegedUser();
  if (!user.empty()) {
    fs::permissions(folder_->path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ASSERT_TRUE(ovTestHandHomeToUnprivilegedUser(home.path()));
  auto asUser = [&user](const fs::path& program) {
    std::vector<std::string> arguments = user;
    arguments.push_back(program.string());
    return arguments;
  };
  ChildProgram first(asUser(programs / "Tidewell"), variables, home.path() / "first.txt");
  ASSERT_TRUE(waitForName(instance, "Tidewell.instance", 120s))
      << ovTestReadFile(home.path() / "first.txt");

  const fs::path second = home.path() / "second.txt";
  ChildProgram::Result again =
      ChildProgram::run(asUser(root() / "usr/bin/tidewell"), variables, second, 120s);
  EXPECT_EQ(again.exitStatus, 0) << ovTestReadFile(second);
  EXPECT_THAT(ovTestReadFile(second), HasSubstr("Tidewell is already running"));
}

}  // namespace
