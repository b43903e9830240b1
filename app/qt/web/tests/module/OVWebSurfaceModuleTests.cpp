// The web surfaces as Tidewell has them: from the module, loaded by a program that links no web
// engine, after its application object was made.
#include "app/qt/OVWebSurfaceModule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/OVLog.h"
#include "testsupport/ChildProgram.h"
#include "testsupport/LocalServer.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

namespace {

constexpr int kTimeoutMs = 60000;

// The categories of the toolkit's messages since the program started, recorded on their way to
// the console.
std::vector<std::string> messageCategories;
QtMessageHandler consoleHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  messageCategories.emplace_back(context.category != nullptr ? context.category : "");
  if (consoleHandler != nullptr) consoleHandler(type, context, text);
}

std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a process has mapped of the web engine and of the OpenGL driver the engine's shared
// context brings in: the mappings' paths that name either.
std::vector<std::string> engineMappings(const std::string& process) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + process + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t path = line.find('/');
    if (path == std::string::npos) continue;
    const std::string file = line.substr(path);
    for (const char* part : {"libQt6WebEngine", "/dri/", "libLLVM"}) {
      if (file.find(part) != std::string::npos &&
          std::find(found.begin(), found.end(), file) == found.end()) {
        found.push_back(file);
      }
    }
  }
  return found;
}

bool mapsTheEngine(const std::string& process) {
  for (const std::string& file : engineMappings(process)) {
    if (file.find("libQt6WebEngineCore") != std::string::npos) return true;
  }
  return false;
}

// The built program stops at its refusal (run as root, or from outside the install folders),
// with its application made and its alert shown: by then everything it loads at start is there.
TEST(OVWebSurfaceModuleTest, TidewellStartsWithoutTheWebEngineOrAnOpenGLDriver) {
  OVTestHome home;
  const std::filesystem::path output = home.path() / "tidewell.out";
  std::vector<std::string> environment = {"HOME=" + home.path().string()};
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    if (const char* value = ::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  ChildProgram tidewell({OV_TIDEWELL_PROGRAM}, environment, output);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return fileText(output).find("Tidewell refuses to run") != std::string::npos; },
      kTimeoutMs))
      << fileText(output);
  EXPECT_EQ(engineMappings(std::to_string(tidewell.pid())), std::vector<std::string>{});
}

class OVWebSurfaceModuleSurfacesTest : public ::testing::Test {
 protected:
  OVWebSurfaceModuleSurfacesTest() {
    settings_.caBundle = pki_.serverCA();
    host_.resize(800, 600);
    host_.show();
  }

  OVWebSurfaceContext context() {
    OVWebSurfaceContext context;
    context.host = &host_;
    context.decideWebLoginNavigation = [this](const std::string& url) {
      navigations_.push_back(url);
      return url.rfind("orvane:", 0) != 0;
    };
    return context;
  }

  OVWebSurfaceFactory moduleFactory() {
    return ovu_webSurfacesFromModule(OV_WEB_SURFACE_MODULE, settings_, [](const std::string&) {});
  }

  OVTestHome home_;
  TestPKI pki_{home_.path() / "pki"};
  OVSettings settings_ = home_.settings();
  QWidget host_;
  std::vector<std::string> navigations_;
};

// The engine comes with the first surface, and the login's callback scheme, registered only
// then, still reaches the wizard through a server's redirect.
TEST_F(OVWebSurfaceModuleSurfacesTest, TheFirstSurfaceLoadsTheEngineAndTheCallbackComesThrough) {
  EXPECT_FALSE(mapsTheEngine("self"));
  OVWebSurfaceFactory factory = moduleFactory();
  EXPECT_FALSE(mapsTheEngine("self"));
  std::shared_ptr<OVWizardSurfaces> surfaces = factory(context());
  ASSERT_NE(surfaces, nullptr);
  EXPECT_TRUE(mapsTheEngine("self"));

  LocalServer server(LocalServer::Options{pki_.server(), std::nullopt, false});
  const std::string callback = "orvane://done?uid=ada&token=t1";
  server.route("/login", [&](const LocalServer::Request&) {
    return LocalServer::Response::redirect(callback);
  });
  surfaces->startWebLogin(server.url("/login"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return std::find(navigations_.begin(), navigations_.end(), callback) != navigations_.end();
      },
      kTimeoutMs));
  EXPECT_EQ(server.requests().size(), 1u);
  surfaces->hideWebLogin();
}

// The module carries its own copy of the logger; a line logged inside it still reaches the log
// file the program configured.
TEST_F(OVWebSurfaceModuleSurfacesTest, ALineTheModuleLogsReachesTheProgramsLogFile) {
  OVLog::configure(home_.dataFolder(), "Tidewell", "tester");
  struct LogBack {
    ~LogBack() { OVLog::configure({}, "", ""); }
  } logBack;
  ASSERT_NE(moduleFactory()(context()), nullptr);
  EXPECT_NE(
      fileText(home_.dataFolder() / "ovlog.txt").find("<Info>: The web pages' module is loaded"),
      std::string::npos);
}

// The terms sheet of a second window's surfaces: drawn on the screen through the shared OpenGL
// context made for the engine, and answered through the module.
TEST_F(OVWebSurfaceModuleSurfacesTest, TheTermsShowOnTheScreenAndTheirAnswerComesBack) {
  std::shared_ptr<OVWizardSurfaces> surfaces = moduleFactory()(context());
  ASSERT_NE(surfaces, nullptr);
  std::vector<bool> answers;
  surfaces->presentTermsOfService("<html><body style='background:#c00000'>Terms</body></html>",
                                  [&](bool accepted) { answers.push_back(accepted); });

  QPushButton* agree = nullptr;
  for (QPushButton* button : host_.findChildren<QPushButton*>()) {
    if (button->text() == "Agree" && button->isVisible()) agree = button;
  }
  ASSERT_NE(agree, nullptr);
  QWidget* sheet = agree->window();
  const auto showsTheTerms = [&] {
    const QImage shown = sheet->screen()->grabWindow(sheet->winId()).toImage();
    for (int y = 0; y < shown.height(); y += 8) {
      for (int x = 0; x < shown.width(); x += 8) {
        if (shown.pixel(x, y) == qRgb(0xc0, 0, 0)) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(QTest::qWaitFor(showsTheTerms, kTimeoutMs));

  QTest::mouseClick(agree, Qt::LeftButton);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

// The engine reports its graphics set-up (some twenty lines) as information when it starts;
// Tidewell's console, a terminal or the user's journal, is no place for it.
TEST_F(OVWebSurfaceModuleSurfacesTest, TheEnginesStartUpReportStaysOffTheConsole) {
  std::shared_ptr<OVWizardSurfaces> surfaces = moduleFactory()(context());
  ASSERT_NE(surfaces, nullptr);
  surfaces->presentTermsOfService("<html><body>Terms</body></html>", [](bool) {});
  EXPECT_THAT(messageCategories, ::testing::Not(::testing::Contains("qt.webenginecontext")));
}

}  // namespace

// The application is made before anything of the engine, as Tidewell makes it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  consoleHandler = qInstallMessageHandler(recordMessage);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
