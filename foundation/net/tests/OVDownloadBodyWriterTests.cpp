#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/net/OVDownloadBodyWriter.h"
#include "testsupport/OVTestHome.h"

namespace {

// More than all the writer's blocks together, in pieces that do not fall on their edges.
std::string bodyOfSeveralBlocks() {
  std::string body;
  for (size_t i = 0;
       body.size() < (OVDownloadBodyWriter::kBlocks + 3) * OVDownloadBodyWriter::kBlockBytes; ++i) {
    body += std::string(16 * 1024 + i % 5 * 1001, static_cast<char>('A' + i % 26));
  }
  return body;
}

// Adds `body` in pieces of libcurl's size until the writer refuses one; tells whether all went.
bool addInPieces(OVDownloadBodyWriter& writer, std::string_view body) {
  for (size_t offset = 0; offset < body.size(); offset += 16 * 1024) {
    if (!writer.add(body.substr(offset, 16 * 1024))) return false;
  }
  return true;
}

// Files may grow no larger than `bytes` while it lives: writes past the limit fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    struct rlimit limited = previous_;
    limited.rlim_cur = bytes;
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  struct rlimit previous_ {};
  void (*previousHandler_)(int) = nullptr;
};

}  // namespace

TEST(OVDownloadBodyWriter, StoresAndShowsTheBodyWholeAndInOrderOffTheCallersThread) {
  OVTestHome home;
  const std::string body = bodyOfSeveralBlocks();
  const std::filesystem::path target = home.path() / "stored";
  std::string observed;
  bool onCallersThread = false;
  const std::thread::id caller = std::this_thread::get_id();
  {
    OVStagedFile file(home.path(), ".body_", ".tmp", 0600);
    OVDownloadBodyWriter writer(file, [&](std::string_view bytes) {
      observed += bytes;
      onCallersThread = onCallersThread || std::this_thread::get_id() == caller;
    });
    ASSERT_TRUE(addInPieces(writer, body));
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(writer.storeErrno(), 0);
    ASSERT_TRUE(file.commit(target, OVStagedFile::Replace::Never));
  }
  EXPECT_TRUE(observed == body);
  EXPECT_TRUE(ovTestReadFile(target) == body);
  EXPECT_FALSE(onCallersThread);
}

TEST(OVDownloadBodyWriter, AnObserverThatThrowsEndsTheBodyAndHearsNoMore) {
  OVTestHome home;
  OVStagedFile file(home.path(), ".body_", ".tmp", 0600);
  size_t calls = 0;
  OVDownloadBodyWriter writer(file, [&](std::string_view) {
    if (++calls == 2) throw std::runtime_error("enough");
  });
  EXPECT_FALSE(addInPieces(writer, bodyOfSeveralBlocks()));
  EXPECT_FALSE(writer.finish());
  EXPECT_EQ(writer.storeErrno(), 0);
  EXPECT_EQ(calls, 2u);
}

// The write happens on the writer's thread: its error must come from there, not from the
// caller's errno.
TEST(OVDownloadBodyWriter, AWriteThatFailsGivesTheSystemsErrorAndEndsTheBody) {
  OVTestHome home;
  OVStagedFile file(home.path(), ".body_", ".tmp", 0600);
  std::string observed;
  OVDownloadBodyWriter writer(file, [&](std::string_view bytes) { observed += bytes; });
  {
    FileSizeLimit limit(OVDownloadBodyWriter::kBlockBytes * 3 / 2);
    const std::string body = bodyOfSeveralBlocks();
    const bool added = addInPieces(writer, body);
    EXPECT_FALSE(added && writer.finish());
  }
  EXPECT_FALSE(writer.finish());
  EXPECT_EQ(writer.storeErrno(), EFBIG);
  EXPECT_EQ(observed.size(), OVDownloadBodyWriter::kBlockBytes);
}

// Hashing a block and writing the next one overlap: an observer held on the first block does not
// hold the file back.
TEST(OVDownloadBodyWriter, StoresTheNextBlocksWhileTheObserverIsStillOnOne) {
  OVTestHome home;
  OVStagedFile file(home.path(), ".body_", ".tmp", 0600);
  const std::filesystem::path partial = file.path();
  bool fileGrewMeanwhile = false;
  bool first = true;
  OVDownloadBodyWriter writer(file, [&](std::string_view) {
    if (!first) return;
    first = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fileGrewMeanwhile && std::chrono::steady_clock::now() < deadline) {
      std::error_code ignored;
      fileGrewMeanwhile =
          std::filesystem::file_size(partial, ignored) >= 3 * OVDownloadBodyWriter::kBlockBytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ASSERT_TRUE(addInPieces(writer, bodyOfSeveralBlocks()));
  ASSERT_TRUE(writer.finish());
  EXPECT_TRUE(fileGrewMeanwhile);
}

// Most packages are far smaller than a block: their body is stored and shown without a thread.
TEST(OVDownloadBodyWriter, ABodySmallerThanABlockStartsNoThread) {
  OVTestHome home;
  const std::filesystem::path target = home.path() / "stored";
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  const auto before = threads();
  std::string observed;
  long during = 0;
  {
    OVStagedFile file(home.path(), ".body_", ".tmp", 0600);
    OVDownloadBodyWriter writer(file, [&](std::string_view bytes) {
      observed += bytes;
      during = std::max<long>(during, threads());
    });
    ASSERT_TRUE(writer.add("PK\x03\x04 a small package"));
    during = std::max<long>(during, threads());
    ASSERT_TRUE(writer.finish());
    ASSERT_TRUE(file.commit(target, OVStagedFile::Replace::Never));
  }
  EXPECT_EQ(during, before);
  EXPECT_EQ(observed, "PK\x03\x04 a small package");
  EXPECT_EQ(ovTestReadFile(target), observed);
}

// What the observer hashes is what the file holds: a body smaller than a block whose write fails
// is never shown, and after a failed write every block stored before it is still shown, however
// far the observer was behind when the write failed.
TEST(OVDownloadBodyWriter, TheObserverIsShownExactlyWhatWasStoredBeforeAFailedWrite) {
  OVTestHome home;
  {
    OVStagedFile file(home.path(), ".small_", ".tmp", 0600);
    std::string observed;
    OVDownloadBodyWriter writer(file, [&](std::string_view bytes) { observed += bytes; });
    FileSizeLimit limit(8);
    ASSERT_TRUE(writer.add("PK\x03\x04 a small package"));
    EXPECT_FALSE(writer.finish());
    EXPECT_EQ(writer.storeErrno(), EFBIG);
    EXPECT_EQ(observed, "");
  }
  OVStagedFile file(home.path(), ".body_", ".tmp", 0600);
  std::string observed;
  std::atomic<OVDownloadBodyWriter*> watched{nullptr};
  // Held on the first block until the write has failed behind it.
  auto observer = [&](std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (observed.empty() && (watched == nullptr || watched.load()->storeErrno() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    observed += bytes;
  };
  OVDownloadBodyWriter writer(file, observer);
  watched = &writer;
  const std::string body = bodyOfSeveralBlocks();
  {
    FileSizeLimit limit(OVDownloadBodyWriter::kBlockBytes * 7 / 2);
    const bool added = addInPieces(writer, body);
    EXPECT_FALSE(added && writer.finish());
  }
  EXPECT_FALSE(writer.finish());
  EXPECT_EQ(writer.storeErrno(), EFBIG);
  EXPECT_EQ(observed.size(), 3 * OVDownloadBodyWriter::kBlockBytes);
  EXPECT_TRUE(observed == body.substr(0, observed.size()));
}
