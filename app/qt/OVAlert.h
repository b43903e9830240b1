#pragma once

#include <string>

class QWidget;

// The critical alert of Tidewell: a modal box titled as the application, with `message` as its
// headline and `informative` beneath, both plain text. Returns once the user dismissed it.
void ovu_runCriticalAlert(QWidget* parent, const std::string& message,
                          const std::string& informative);
