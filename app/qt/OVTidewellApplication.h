#pragma once

#include <QPointer>
#include <memory>

#include "app/core/OVAppShell.h"
#include "app/core/OVWizardPorts.h"
#include "app/core/OVWizardWiring.h"
#include "app/qt/OVAboutView.h"
#include "app/qt/OVQtExecutor.h"
#include "app/qt/OVQtShellViews.h"
#include "app/qt/OVRegistrationWindow.h"
#include "app/qt/OVWebSurface.h"

class OVDesktopBus;
class OVDesktopBusWatch;
class OVTransport;

// Tidewell put together on Qt: the shell logic with its windows, tray item and banners, the
// registration window with its wizard (tied to the events around it by the core's wiring), the
// About window, and the session bus watched by the loop. Everything runs on the loop's thread.
class OVTidewellApplication {
 public:
  struct Options {
    OVSettings settings;
    OVRunningApp app;
    // Whether the desktop shows tray items (QSystemTrayIcon::isSystemTrayAvailable()).
    bool trayAvailable = false;
    std::shared_ptr<OVDeskhand> deskhand;
    // The session bus for banners and Beaconer's package signals; none: neither.
    std::shared_ptr<OVDesktopBus> bus;
    // Makes the wizard's enrolments; none: the enrolment manager.
    OVWizardEnrolmentFactory makeEnrolment;
    // Carries the terms-of-service request; none: an HTTPS session from the settings.
    std::shared_ptr<OVTransport> termsTransport;
    OVWebSurfaceFactory webSurfaces;
    // Runs the registration wizard's delayed work; none: timers on the loop.
    OVWizardTimer timer;
    // Ends the application; none: the loop's quit.
    std::function<void()> quit;
  };

  explicit OVTidewellApplication(Options options);
  ~OVTidewellApplication();
  OVTidewellApplication(const OVTidewellApplication&) = delete;
  OVTidewellApplication& operator=(const OVTidewellApplication&) = delete;

  // The start-up; false when Tidewell refused to run (its alert shown, its end asked for).
  bool start();
  // A later launch of Tidewell: its registration window comes to the front, opened when closed;
  // nothing before the start-up has succeeded.
  void anotherLaunch();
  // The About window comes to the front; it is opened only when none is open.
  void showAbout();
  // For the end of the application.
  void willTerminate();

  OVAppShell& shell() { return *shell_; }
  OVQtTray& tray() { return *tray_; }
  OVQtWindows& windows() { return *windows_; }
  const std::shared_ptr<OVQtExecutor>& executor() const { return executor_; }
  // The open registration window, or null.
  OVRegistrationWindow* registrationWindow() const;
  // The open About window, or null.
  OVAboutView* aboutWindow() const;

 private:
  QWidget* makeRegistrationWindow();
  QWidget* makeAboutWindow();
  void windowWillClose(OVWindowId window);
  OVApplicationActions applicationActions();

  Options options_;
  std::shared_ptr<OVQtExecutor> executor_;
  std::shared_ptr<OVQtWindows> windows_;
  std::shared_ptr<OVQtTray> tray_;
  std::unique_ptr<OVAppShell> shell_;
  std::unique_ptr<OVWizardWiring> wiring_;
  std::unique_ptr<OVDesktopBusWatch> busWatch_;
  QPointer<OVRegistrationWindow> registrationWindow_;
  bool started_ = false;
};
