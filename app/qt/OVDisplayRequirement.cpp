/*
 * Holds back Qt's platform messages while an instance lives, and turns a fatal message into one
 * console line and exit status 1. The constructor installs the handler; the destructor restores
 * the earlier one and prints what was held, in order. Both share file-wide pointers, so only one
 * instance may live at a time.
 */
#include "app/qt/OVDisplayRequirement.h"

#include <QString>
#include <QtGlobal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/platform/OVConsole.h"

namespace {

struct HeldMessage {
  QtMsgType type;
  // Qt's contexts point at literals of the code that logged, which outlive the program's start.
  const char* file;
  int line;
  const char* function;
  const char* category;
  QString text;
};

QtMessageHandler previousHandler = nullptr;
std::vector<HeldMessage>* heldMessages = nullptr;

// Compares the first six characters, so "qt.qpa.xcb" matches and "qt.core" does not.
bool isPlatformCategory(const char* category) {
  return category != nullptr && std::strncmp(category, "qt.qpa", 6) == 0;
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    ovu_consoleLog(OVDisplayRequirement::kNoDisplayLine, OVConsolePriority::Error);
    // Ends the process without exit handlers or destructors, so the held messages are not printed.
    std::_Exit(1);
  }
  if (isPlatformCategory(context.category) && heldMessages != nullptr) {
    heldMessages->push_back(
        {type, context.file, context.line, context.function, context.category, text});
    return;
  }
  if (previousHandler != nullptr) {
    previousHandler(type, context, text);
  } else {
    // qt_message_output calls the installed handler, so this one steps aside for the call;
    // otherwise it would call itself without end.
    qInstallMessageHandler(nullptr);
    qt_message_output(type, context, text);
    qInstallMessageHandler(handleMessage);
  }
}

}  // namespace

OVDisplayRequirement::OVDisplayRequirement() {
  heldMessages = new std::vector<HeldMessage>;
  previousHandler = qInstallMessageHandler(handleMessage);
}

OVDisplayRequirement::~OVDisplayRequirement() {
  // The earlier handler must be back before the replay, or the platform messages would come to
  // handleMessage again.
  qInstallMessageHandler(previousHandler);
  std::vector<HeldMessage>* held = heldMessages;
  heldMessages = nullptr;
  for (const HeldMessage& message : *held) {
    QMessageLogContext context(message.file, message.line, message.function, message.category);
    qt_message_output(message.type, context, message.text);
  }
  delete held;
}
