#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "foundation/base/OVPathJoin.h"

namespace {

std::filesystem::path joinedBySlash(std::filesystem::path folder,
                                    std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) folder /= part;
  return folder;
}

}  // namespace

TEST(OVPathJoin, GivesWhatEachSlashGives) {
  struct Row {
    const char* folder;
    std::initializer_list<std::string_view> parts;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"/home/u/.local/share", {"com.orvane.tidewell"}},
           {"/home/u/.local/share", {"scripts", "root", "tmp", "output"}},
           {"/home/u/.config/", {"orvane/LaunchAgents"}},
           {"", {"registration.plist"}},
           {"relative/folder", {"a", "b"}},
           {"/", {"etc"}},
           {"/home/u", {""}},
           {"/home/u", {"", "x"}},
           {"/home/u", {"a", "/etc/orvane", "b"}},
           {"/home/u", {}},
           {"//net/share", {"f"}},
       }) {
    const std::filesystem::path joined = ovu_joinPath(row.folder, row.parts);
    const std::filesystem::path expected = joinedBySlash(row.folder, row.parts);
    EXPECT_EQ(joined.native(), expected.native()) << row.folder;
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), expected.begin(), expected.end()))
        << row.folder;
  }
}
