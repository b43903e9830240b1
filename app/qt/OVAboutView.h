#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "foundation/base/OVSettings.h"

class QLabel;
class QPushButton;

// What the About window shows.
struct OVAboutFacts {
  std::string fullVersion;         // "<marketing version> (<build>)"
  std::string serverName;          // the user default "ServerName"
  std::string registeredUserName;  // the user default "RegisteredUserName"
  bool canUninstall = false;       // registered, with a retire URL
  // The server named is the one Beaconer checks in with, not the one typed at enrolment.
  bool serverIsCheckinServer = false;

  // The facts of this client: its version and its defaults; `canUninstall` as given.
  static OVAboutFacts current(const OVSettings& settings, bool canUninstall);
};

// The About window: the version, the server, the registered user, the Uninstall button and the
// Close button, which holds the keyboard (Return presses it); Escape closes the window too.
class OVAboutView : public QWidget {
 public:
  // Room the window manager takes beside the title in the title bar: the window's icon and up to
  // three buttons, with their gaps.
  static constexpr int kTitleBarDecorations = 160;

  explicit OVAboutView(const OVAboutFacts& facts, QWidget* parent = nullptr);

  // Called after the window closed when the user pressed Uninstall.
  void onUninstall(std::function<void()> f) { uninstall_ = std::move(f); }
  // Called when the window closes, whatever closed it.
  void onClose(std::function<void()> f) { closed_ = std::move(f); }

  QLabel* versionLabel() const { return versionLabel_; }
  QLabel* serverUrlLabel() const { return serverUrlLabel_; }
  // The caption of the server line.
  QLabel* serverCaption() const { return serverCaption_; }
  QLabel* usernameLabel() const { return usernameLabel_; }
  QLabel* username() const { return username_; }
  QPushButton* uninstallButton() const { return uninstallButton_; }
  QPushButton* closeButton() const { return closeButton_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QLabel* versionLabel_;
  QLabel* serverUrlLabel_;
  QLabel* serverCaption_;
  QLabel* usernameLabel_;
  QLabel* username_;
  QPushButton* uninstallButton_;
  QPushButton* closeButton_;
  std::function<void()> uninstall_;
  std::function<void()> closed_;
};
