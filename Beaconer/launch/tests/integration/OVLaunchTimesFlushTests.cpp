// What a launch's save of its times sends to disk, seen through the files fsync is asked to flush.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "Beaconer/checkin/OVCheckinManager.h"
#include "Beaconer/launch/OVBeaconerLaunch.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVFlushRecorder.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

extern "C" int fsync(int fd) { return ovTestRecordedFsync(fd); }

namespace {

class OVLaunchTimesFlushTest : public OVLocalServerTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ManagementServer>(pki());
    ovTestProvisionDevice(home_.settings(), pki(), server_->checkinURL(), "device-7",
                          server_->scriptResultsURL());
    manager_ = OVCheckinManager::initWithDeviceInfo(
        std::make_shared<OVDevice>(home_.settings()), home_.settings(),
        {std::make_shared<OVRecordingJobControl>(), nullptr, nullptr, nullptr});
    ASSERT_NE(manager_, nullptr);
    // The first save names the file; the ones after it exchange it with its spare.
    ASSERT_TRUE(manager_->checkinPolicy()->save());
  }

  fs::path policyFile() const {
    return OVStoredRecord(kOVCheckinPolicyFile, home_.settings()).path();
  }

  OVTestHome home_;
  std::unique_ptr<ManagementServer> server_;
  std::shared_ptr<OVCheckinManager> manager_;
};

}  // namespace

// The launch's times are flushed whole before they take the file's name, but nothing waits on
// the name itself: the folder is left to the next save that flushes it. A save of anything else
// flushes the folder before it returns.
TEST_F(OVLaunchTimesFlushTest, ALaunchSavingOnlyItsTimesLeavesTheFolderToTheNextSave) {
  {
    OVFlushRecorder recorder;
    updateCheckinTime(*manager_, std::chrono::system_clock::now(), true);
    EXPECT_TRUE(recorder.flushed(policyFile(), static_cast<off_t>(fs::file_size(policyFile()))));
    EXPECT_FALSE(recorder.flushed(policyFile().parent_path()));
  }
  OVFlushRecorder recorder;
  ASSERT_TRUE(manager_->checkinPolicy()->save());
  EXPECT_TRUE(recorder.flushed(policyFile(), static_cast<off_t>(fs::file_size(policyFile()))));
  EXPECT_TRUE(recorder.flushed(policyFile().parent_path()));
}
