#pragma once

#include <QDialog>
#include <QElapsedTimer>

#include <filesystem>
#include <functional>
#include <string>

class OVButton;
class QWebEngineProfile;
class QWebEngineView;
class OVWebPage;

// The terms of service as a sheet of the wizard's window: the server's HTML shown without a
// base URL and without JavaScript, and two answers. It is kNaturalSize where the screen has room,
// and no larger than the screen's available area where it has not, so its answers stay on the
// screen. A link in the terms never replaces them: it
// opens in the user's browser, and only when the user clicked it and it is an http(s) page.
class OVTermsSheet : public QDialog {
  Q_OBJECT

 public:
  static constexpr QSize kNaturalSize{640, 520};

  // Opens a link in the user's browser.
  using LinkOpener = std::function<void(const std::string& url)>;

  // Certificates of what the terms load are judged against `caBundle` (empty: the system's).
  OVTermsSheet(QWidget* parent, std::filesystem::path caBundle, LinkOpener openLink);
  ~OVTermsSheet() override;

  // Shows `html` as the sheet's content and opens the sheet; `answer` takes, once, whether the
  // user accepted. Closing the sheet without an answer declines.
  void present(const std::string& html, std::function<void(bool accepted)> answer);

  QWebEngineView* webView() const { return view_; }
  OVButton* agreeButton() const { return agree_; }
  OVButton* declineButton() const { return decline_; }

 signals:
  // A navigation away from the terms was refused (script, redirect, not http(s), no click),
  // or, for `opened`, handed to the browser.
  void linkDecided(const QUrl& url, bool opened);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool decideNavigation(const QUrl& url, int type, bool isMainFrame);
  void fitTheScreen();
  void answer(bool accepted);

  LinkOpener openLink_;
  QWebEngineProfile* profile_;
  OVWebPage* page_;
  QWebEngineView* view_;
  OVButton* decline_;
  OVButton* agree_;
  std::function<void(bool)> answer_;
  // The sheet's own HTML loads once after each present().
  bool ownContentPending_ = false;
  // When the user last clicked or pressed a key in the terms.
  QElapsedTimer lastUserInput_;
};
