/*
 * Carries outside events to the wizard attached at the moment they run. Callbacks hold a weak
 * Target and the executor instead of the wiring, queue their work there, and look the wizard up
 * only then. Attaching or detaching therefore also affects events already queued, and one that
 * finds no wiring or wizard is dropped. A retire takes the same path, except that its error is
 * logged when no wizard can take it.
 */
#include "app/core/OVWizardWiring.h"

#include "app/core/OVDeskhandDeviceSetup.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVUserDefaults.h"

// Both pointer parameters are moved from in the initialiser list, so the device setup and the body
// must use the members. deskhand_ has to stay declared before deviceSetup_, because members are
// initialised in declaration order.
OVWizardWiring::OVWizardWiring(const OVSettings& settings, std::shared_ptr<OVDeskhand> deskhand,
                               std::shared_ptr<OVExecutor> executor)
    : deskhand_(std::move(deskhand)),
      executor_(std::move(executor)),
      deviceSetup_(std::make_shared<OVDeskhandDeviceSetup>(deskhand_)),
      target_(std::make_shared<Target>()) {
  std::weak_ptr<Target> target = target_;
  deskhand_->setRegistrationChangedObserver([target, executor = executor_] {
    deliver(target, executor, [](OVRegistrationWizard& wizard) { wizard.registrationChanged(); });
  });

  const std::filesystem::path defaultsFile =
      OVUserDefaults::standardUserDefaults(settings).fileURL();
  // Without a path there is nothing to watch; the registration observer set above stays in force.
  if (defaultsFile.empty()) return;
  OVError error;
  // The folder is watched rather than the file: the defaults are replaced by a rename at every
  // write, and the file may not exist yet.
  if (ovu_createDirectory(defaultsFile.parent_path(), kOVPrivateFolderMode, &error)) {
    defaultsWatch_ = OVFileChangeWatch::start(
        defaultsFile,
        [target, executor = executor_] {
          deliver(target, executor,
                  [](OVRegistrationWizard& wizard) { wizard.userDefaultsChanged(); });
        },
        &error);
  }
  // Reached after either failure, so error tells of the folder or of the watch, whichever failed.
  if (!defaultsWatch_) {
    OVLog::log(OVLogLevelWarning, "Can't watch the user defaults: %@", error);
  }
}

OVWizardWiring::~OVWizardWiring() {
  // The watch's thread is joined here, and the observer goes before the target does.
  defaultsWatch_.reset();
  deskhand_->setRegistrationChangedObserver(nullptr);
}

void OVWizardWiring::deliver(const std::weak_ptr<Target>& target,
                             const std::shared_ptr<OVExecutor>& executor,
                             std::function<void(OVRegistrationWizard&)> event) {
  executor->async([target, event = std::move(event)] {
    std::shared_ptr<Target> strong = target.lock();
    if (!strong) return;
    // The locked pointer keeps the wizard alive until event returns, even if its window lets go of
    // it meanwhile.
    if (std::shared_ptr<OVRegistrationWizard> wizard = strong->wizard.lock()) event(*wizard);
  });
}

void OVWizardWiring::attach(std::shared_ptr<OVRegistrationWizard> wizard) {
  target_->wizard = std::move(wizard);
}

void OVWizardWiring::detach() { target_->wizard.reset(); }

void OVWizardWiring::uninstall() {
  OVLog::log(OVLogLevelInfo, "Uninstall: the computer is retired from its management server");
  std::weak_ptr<Target> target = target_;
  deskhand_->retire([target, executor = executor_](const std::optional<OVError>& error) {
    // The wizard is touched only on the executor, whichever thread reports the result. error is
    // captured by copy, since the reference may not outlast the callback.
    executor->async([target, error] {
      std::shared_ptr<Target> strong = target.lock();
      // A wizard attached while the retire was running gets the result, even if another one was
      // attached at the start.
      std::shared_ptr<OVRegistrationWizard> wizard = strong ? strong->wizard.lock() : nullptr;
      if (wizard) {
        wizard->retireFinished(error);
      } else if (error) {
        OVLog::log(OVLogLevelError, "Retire error: %@", *error);
      }
    });
  });
}

void OVWizardWiring::reloadAppStorePage() {
  // Calls the wizard directly, without queueing, so this must already run on the executor. With no
  // wizard attached it does nothing.
  if (std::shared_ptr<OVRegistrationWizard> wizard = target_->wizard.lock()) {
    wizard->reloadAppStorePage();
  }
}
