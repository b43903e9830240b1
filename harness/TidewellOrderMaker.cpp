// Makes, at build time, the order in which Tidewell's functions are linked: the functions it runs
// from its start until it rests on the page of its home, first and side by side, so that the
// pages of its own code that stay resident all day are few. It runs an unordered link of the same
// code under callgrind on the offscreen platform in each home the memory benchmark measures (a
// fresh one, an enrolled one, an enrolled one with an app store page it cannot show), waits until
// Tidewell's log shows it reached that home's page, asks it to quit as `tidewell --quit` does,
// and writes every function of the program's own that ran in any of them, one mangled name a
// line, which is the form the linker takes.
//
// usage: ov_tidewell_order_maker <unordered Tidewell> <order file>
// The Info.plist beside the unordered Tidewell is installed with it. Fails, and with it the build,
// when a home's page was not reached, Tidewell did not quit cleanly or a profile names no
// functions of the program, so that a wrong order is never linked in silence.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/ChildProgram.h"
#include "testsupport/FunctionOrder.h"
#include "testsupport/OVUnprivilegedUser.h"
#include "testsupport/TestPKI.h"
#include "testsupport/TidewellRestingHomes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";
// Fewer names than this means the profile did not see Tidewell reach its page.
constexpr size_t kFewestFunctions = 100;
// Under callgrind Tidewell runs some fifty times slower than it does, and the build may share
// the machine with other builds.
constexpr auto kReachesItsPage = 10min;

// Tidewell installed and started under callgrind in a home of one kind.
class ProfiledTidewell {
 public:
  ProfiledTidewell(const TidewellHomeKind& kind, const fs::path& home, const fs::path& unordered,
                   TestPKI& pki)
      : kind_(kind), home_(home), installed_(home / "Applications" / "Tidewell") {
    fs::create_directories(installed_);
    fs::copy_file(unordered, installed_ / "Tidewell");
    fs::copy_file(unordered.parent_path() / "Info.plist", installed_ / "Info.plist");
    logFolder_ = ovTestPrepareTidewellHome(kind, home, installed_, pki);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    if (!ovTestHandHomeToUnprivilegedUser(home)) {
      throw std::runtime_error("cannot give " + home.string() + " to the unprivileged user");
    }
    std::vector<std::string> arguments = ovTestAsUnprivilegedUser();
    for (const std::string& argument :
         {std::string(kValgrind), std::string("--tool=callgrind"), std::string("--demangle=no"),
          "--callgrind-out-file=" + profile().string(), (installed_ / "Tidewell").string()}) {
      arguments.push_back(argument);
    }
    std::vector<std::string> environment = baseEnvironment();
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    tidewell_ = std::make_unique<ChildProgram>(arguments, environment, console());
  }

  // Waits until Tidewell logged that it reached its page, then asks it to quit and waits for
  // its end; answers the functions of its own that ran.
  std::set<std::string> functionsToItsPage() {
    const auto deadline = std::chrono::steady_clock::now() + kReachesItsPage;
    while (ovTestTidewellLog(logFolder_).find(kind_.logged) == std::string::npos) {
      if (ended()) {
        throw std::runtime_error(std::string("Tidewell (") + kind_.name +
                                 ") ended before it logged \"" + kind_.logged + "\"");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error(std::string("Tidewell (") + kind_.name + ") never logged \"" +
                                 kind_.logged + "\"");
      }
      std::this_thread::sleep_for(200ms);
    }
    // What follows the page shown (its first paint, the tray's first look) before it rests.
    std::this_thread::sleep_for(3s);
    std::vector<std::string> quit = ovTestAsUnprivilegedUser();
    quit.push_back((installed_ / "Tidewell").string());
    quit.push_back("--quit");
    const fs::path quitOutput = home_.parent_path() / (home_.filename().string() + ".quit");
    if (ChildProgram::run(quit, baseEnvironment(), quitOutput, 2min).exitStatus != 0) {
      throw std::runtime_error(std::string("tidewell --quit failed (") + kind_.name + ")");
    }
    if (tidewell_->wait(2min).exitStatus != 0) {
      throw std::runtime_error(std::string("Tidewell (") + kind_.name + ") did not quit cleanly");
    }
    std::set<std::string> ran = ovFunctionsThatRan(profile(), (installed_ / "Tidewell").string());
    if (ran.size() < kFewestFunctions) {
      throw std::runtime_error("the profile names " + std::to_string(ran.size()) +
                               " functions of Tidewell (" + kind_.name + ")");
    }
    return ran;
  }

 private:
  // Whether Tidewell (or callgrind before it) ended: it stays a zombie until it is waited for.
  bool ended() const {
    std::ifstream stat("/proc/" + std::to_string(tidewell_->pid()) + "/stat");
    std::string text(std::istreambuf_iterator<char>(stat), {});
    const size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
  }
  fs::path profile() const { return home_ / "callgrind.out"; }
  fs::path console() const { return home_.parent_path() / (home_.filename().string() + ".out"); }
  std::vector<std::string> baseEnvironment() const {
    return {"HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
            "PATH=/usr/bin:/bin"};
  }

  const TidewellHomeKind& kind_;
  fs::path home_;
  fs::path installed_;
  fs::path logFolder_;
  std::unique_ptr<ChildProgram> tidewell_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ov_tidewell_order_maker <unordered Tidewell> <order file>\n";
    return 1;
  }
  const fs::path unordered = fs::canonical(argv[1]);
  const fs::path order = fs::absolute(argv[2]);
  std::string pattern = (fs::temp_directory_path() / "ovtidewellorder.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "Tidewell order: mkdtemp failed\n";
    return 1;
  }
  const fs::path scratch = pattern;
  int status = 0;
  try {
    fs::permissions(scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    TestPKI pki(scratch / "pki");
    // The homes are profiled side by side: callgrind keeps each to one core.
    std::vector<std::unique_ptr<ProfiledTidewell>> profiled;
    int number = 0;
    for (const TidewellHomeKind& kind : kTidewellHomeKinds) {
      profiled.push_back(std::make_unique<ProfiledTidewell>(
          kind, scratch / ("home-" + std::to_string(++number)), unordered, pki));
    }
    std::set<std::string> ran;
    for (const std::unique_ptr<ProfiledTidewell>& tidewell : profiled) {
      ran.merge(tidewell->functionsToItsPage());
    }
    if (!ovWriteFunctionOrder(order,
                              "Functions of Tidewell that run from its start until it rests on "
                              "its home's page, placed\nside by side by the link. Made by "
                              "ov_tidewell_order_maker at build time.",
                              {ran})) {
      throw std::runtime_error("cannot write " + order.string());
    }
  } catch (const std::exception& failure) {
    std::cerr << "Tidewell order: " << failure.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
