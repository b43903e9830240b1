/*
 * Pins how a command handler turns a server command into a result: type and uuid are copied from
 * the command, the serial given at construction identifies the device, and success or failure
 * becomes a status. A command of unknown type ends in an error, and its failure result is then
 * built from the same response.
 */
#include "Beaconer/checkin/OVCommandHandler.h"

#include <gtest/gtest.h>

#include "testsupport/CheckinAnswers.h"

namespace {

TEST(OVCommandHandlerTest, ResultsCarryTheCommandTheSerialAndThePlatform) {
  OVCommandHandler handler("SERIAL-1");
  for (const bool success : {true, false}) {
    auto result = handler.prepareImmediateCommandResult(success, 20, "uuid-20");
    EXPECT_EQ(result->command()->type(), 20);
    EXPECT_EQ(result->command()->commandUuid(), "uuid-20");
    EXPECT_EQ(result->clientDeviceIdentifier(), "SERIAL-1");
    EXPECT_EQ(result->platformType(), 5);
    // Success is reported as 1 and failure as 2.
    EXPECT_EQ(result->status(), success ? 1 : 2);
    EXPECT_FALSE(result->hasForceReportCommands());
    EXPECT_TRUE(result->extensions().empty());
  }
}

TEST(OVCommandHandlerTest, IdleIsHandledAndAnUnknownTypeIsRefusedWithAFailureResult) {
  OVCommandHandler handler("SERIAL-1");
  OVError error;
  EXPECT_TRUE(handler.handleCommandFromResponse(*CheckinAnswers::idle("h"), &error));
  EXPECT_TRUE(handler.handleCommandFromResponse(*CheckinAnswers::status(1, "h"), &error));
  // Both calls share one error object, so a code still 0 shows that neither set it.
  EXPECT_EQ(error.code, 0);

  std::shared_ptr<const MacOSCheckinResponse> unknown = CheckinAnswers::command(5, "uuid-5", "h");
  EXPECT_FALSE(handler.prepareImmediateResultFromResponse(unknown));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(handler.handleCommandFromResponse(*unknown, &error));
  EXPECT_EQ(error.domain, "com.orvane.protocol.error");
  EXPECT_EQ(error.code, 605);
  EXPECT_EQ(error.description, "Unknown command with type (5)");
  auto result = handler.prepareErrorCommandResultFromResponse(*unknown);
  EXPECT_EQ(result->command()->type(), 5);
  EXPECT_EQ(result->command()->commandUuid(), "uuid-5");
  EXPECT_EQ(result->status(), 2);
}

}  // namespace
