#include "app/qt/OVWebSurfaceModule.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QOpenGLContext>

#include <memory>

#include "foundation/log/OVLog.h"

// QtGui exports these for the modules that share its OpenGL contexts, the web engine among them,
// which declares them the same way; no public header does.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
QT_END_NAMESPACE

namespace {

void deleteShareContext() {
  QOpenGLContext* context = qt_gl_global_share_context();
  qt_gl_set_global_share_context(nullptr);
  delete context;
}

// The web engine hands its pictures to the windows through an OpenGL context shared by all of
// them. It makes that context itself when it is loaded before the application object; loaded
// later, it expects one to be there already, and fails without it. So it is made here, just
// before the engine, as the engine would have made it.
void shareOpenGLContexts() {
  if (qt_gl_global_share_context()) return;
  auto* context = new QOpenGLContext;
  context->setFormat(QSurfaceFormat::defaultFormat());
  if (!context->create()) {
    OVLog::log(OVLogLevelWarning, "No OpenGL context for the web pages; they draw without one");
  }
  qt_gl_set_global_share_context(context);
  qAddPostRoutine(deleteShareContext);
}

OVWebSurfaceFactory loadModuleFactory(const std::filesystem::path& module,
                                      const OVSettings& settings,
                                      const std::function<void(const std::string&)>& openLink) {
  // A bare name would be looked for along the library path.
  if (!module.is_absolute()) {
    OVLog::log(OVLogLevelError, "The web pages cannot be shown: no module beside the program");
    return nullptr;
  }
  shareOpenGLContexts();
  // The module stays loaded: the engine cannot be unloaded once started.
  QLibrary library(QString::fromStdString(module.string()));
  if (!library.load()) {
    OVLog::log(OVLogLevelError, "The web pages cannot be shown: %@",
               library.errorString().toStdString());
    return nullptr;
  }
  auto entry = reinterpret_cast<OVWebSurfaceModuleEntry>(library.resolve(kOVWebSurfaceModuleEntry));
  if (!entry) {
    OVLog::log(OVLogLevelError, "The web pages cannot be shown: %@",
               library.errorString().toStdString());
    return nullptr;
  }
  return entry(OVLog::forwarding(), settings, openLink);
}

}  // namespace

OVWebSurfaceFactory ovu_webSurfacesFromModule(
    std::filesystem::path module, OVSettings settings,
    std::function<void(const std::string& url)> openLink) {
  struct Loaded {
    bool tried = false;
    OVWebSurfaceFactory factory;
  };
  auto loaded = std::make_shared<Loaded>();
  return [loaded, module = std::move(module), settings = std::move(settings),
          openLink = std::move(openLink)](
             const OVWebSurfaceContext& context) -> std::shared_ptr<OVWizardSurfaces> {
    if (!loaded->tried) {
      loaded->tried = true;
      loaded->factory = loadModuleFactory(module, settings, openLink);
    }
    return loaded->factory ? loaded->factory(context) : nullptr;
  };
}
