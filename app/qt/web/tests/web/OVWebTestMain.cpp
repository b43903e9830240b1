#include <gtest/gtest.h>

#include <QApplication>

#include "app/qt/web/OVWebSchemes.h"

// The web surfaces need the application object, made once, after their schemes are registered.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ovu_registerWebSchemes();
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
