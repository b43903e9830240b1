/*
 * Checks a folder containment test: whole components are compared, so "/etc" holds itself but not
 * "/etcetera", and a path that climbs out, a relative path or an empty folder gives false.
 */
#include <gtest/gtest.h>

#include "foundation/jobs/OVPrivilegedWriter.h"

TEST(OVPrivilegedWriter, TellsWhetherAPathLiesInAFolder) {
  EXPECT_TRUE(ovu_isPathInFolder("/etc/orvane/job.plist", "/etc"));
  EXPECT_TRUE(ovu_isPathInFolder("/etc/orvane/job.plist", "/etc/"));
  EXPECT_TRUE(ovu_isPathInFolder("/etc", "/etc"));
  EXPECT_FALSE(ovu_isPathInFolder("/etcetera/job.plist", "/etc"));
  EXPECT_FALSE(ovu_isPathInFolder("/etc/../home/job.plist", "/etc"));
  EXPECT_FALSE(ovu_isPathInFolder("etc/job.plist", "/etc"));
  EXPECT_FALSE(ovu_isPathInFolder("/etc/job.plist", ""));
}
