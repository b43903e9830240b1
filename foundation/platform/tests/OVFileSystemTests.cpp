#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVProtectedFile.h"
#include "testsupport/OVFinishesWithin.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

TEST(OVFileSystem, AtomicWriteReplacesTheFileWithTheRequestedMode) {
  OVTestHome home;
  fs::path file = home.path() / "shared.plist";
  ASSERT_TRUE(ovu_writeFileAtomically(file, "old"));
  ASSERT_TRUE(ovu_writeFileAtomically(file, "new content", 0644));
  EXPECT_EQ(ovTestReadFile(file), "new content");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2);

  OVError error;
  EXPECT_FALSE(ovu_writeFileAtomically(home.path() / "missing/file", "x", 0600, &error));
  EXPECT_EQ(error.domain, kOVPOSIXErrorDomain);
  EXPECT_EQ(error.code, ENOENT);
}

TEST(OVFileSystem, ReadersNeverSeeAPartlyWrittenFile) {
  OVTestHome home;
  fs::path file = home.path() / "watched";
  const std::string first(200000, 'a');
  const std::string second(300000, 'b');
  ASSERT_TRUE(ovu_writeFileAtomically(file, first));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      EXPECT_TRUE(ovu_writeFileAtomically(file, i % 2 ? first : second));
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    std::string content = ovTestReadFile(file);
    ASSERT_TRUE(content == first || content == second) << "read " << content.size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

TEST(OVFileSystem, CreatesMissingFoldersPrivateAndLeavesExistingOnesAlone) {
  OVTestHome home;
  fs::create_directory(home.path() / "shared");
  fs::permissions(home.path() / "shared", fs::perms(0755));
  ASSERT_TRUE(ovu_createDirectory(home.path() / "shared/a/b"));
  EXPECT_EQ(fs::status(home.path() / "shared").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(home.path() / "shared/a").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(home.path() / "shared/a/b").permissions(), fs::perms(0700));
  EXPECT_TRUE(ovu_createDirectory(home.path() / "shared/a/b"));
  // The missing folders are found from the deepest one that exists; the path's own spelling
  // (a step back, a closing slash) makes no difference.
  ASSERT_TRUE(ovu_createDirectory(home.path() / "shared/a/c/d/../e/"));
  EXPECT_TRUE(fs::is_directory(home.path() / "shared/a/c/d"));
  EXPECT_EQ(fs::status(home.path() / "shared/a/c/e").permissions(), fs::perms(0700));

  ovTestWriteFile(home.path() / "file", "x");
  OVError error;
  EXPECT_FALSE(ovu_createDirectory(home.path() / "file", 0700, &error));
  EXPECT_FALSE(ovu_createDirectory(home.path() / "file/below", 0700, &error));
}

TEST(OVFileSystem, ReadFileRefusesOversizedAndNonRegularFiles) {
  OVTestHome home;
  ovTestWriteFile(home.path() / "small", "12345");
  EXPECT_EQ(ovu_readFile(home.path() / "small", 5), "12345");
  OVError error;
  EXPECT_FALSE(ovu_readFile(home.path() / "small", 4, &error));
  EXPECT_EQ(error.code, EFBIG);
  EXPECT_FALSE(ovu_readFile(home.path(), 100));

  // A file of several reads' worth comes back whole, and is refused one byte under its size.
  std::string large(200003, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  ovTestWriteFile(home.path() / "large", large);
  EXPECT_EQ(ovu_readFile(home.path() / "large", large.size()), large);
  EXPECT_FALSE(ovu_readFile(home.path() / "large", large.size() - 1, &error));
  EXPECT_EQ(error.code, EFBIG);
}

// A read sizes its text from the file's size, which need not be what a read finds: /proc's files
// say 0, and a stream says nothing. Both still come back whole, and still within the limit.
TEST(OVFileSystem, ReadsWhatADescriptorHoldsWhateverItsSizeSays) {
  const std::optional<std::string> status = ovu_readFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_THAT(*status, ::testing::StartsWith("Name:"));
  EXPECT_THAT(*status, ::testing::HasSubstr("\nThreads:"));

  std::string large(200003, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  for (const size_t limit : {large.size(), large.size() - 1}) {
    SCOPED_TRACE(limit);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::thread writer([&] {
      for (size_t sent = 0; sent < large.size();) {
        const ssize_t got = ::send(ends[1], large.data() + sent, large.size() - sent, MSG_NOSIGNAL);
        if (got <= 0) break;
        sent += static_cast<size_t>(got);
      }
      ::shutdown(ends[1], SHUT_WR);
    });
    OVError error;
    const std::optional<std::string> read = ovu_readToEnd(ends[0], limit, "stream", &error);
    ::close(ends[0]);
    writer.join();
    ::close(ends[1]);
    if (limit == large.size()) {
      EXPECT_EQ(read, large);
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(error.code, EFBIG);
    }
  }
}

namespace {

mode_t permissionsOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Opening the FIFO's other end without blocking releases an open that waits for it.
void releaseFifo(const fs::path& fifo) {
  ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
}

}  // namespace

// A FIFO planted where a record, a setting or a key is read would stop the program for good.
TEST(OVFileSystem, ReadersRefuseAFifoWithoutWaitingForAWriter) {
  OVTestHome home;
  fs::path fifo = home.path() / "record.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  OVError plain, protectedError;
  bool inTime = ovTestFinishesWithin(
      std::chrono::seconds(30),
      [&] {
        EXPECT_FALSE(ovu_readFile(fifo, 100, &plain));
        EXPECT_FALSE(ovu_readProtectedFile(fifo, ::geteuid(), 100, &protectedError));
      },
      [&] { releaseFifo(fifo); });
  EXPECT_TRUE(inTime);
  EXPECT_THAT(plain.description, ::testing::HasSubstr("is not a regular file"));
  EXPECT_THAT(protectedError.description, ::testing::HasSubstr("is not a regular file"));
}

TEST(OVFileSystem, AppendingRefusesWhatIsNotARegularFileOfItsOwn) {
  OVTestHome home;
  fs::path outside = home.path() / "outside";
  ovTestWriteFile(outside / "existing", "untouched");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    long code;
  };
  const Case cases[] = {
      {"dangling link", [&](const fs::path& at) { fs::create_symlink(outside / "new", at); },
       ELOOP},
      {"link to a file", [&](const fs::path& at) { fs::create_symlink(outside / "existing", at); },
       ELOOP},
      {"fifo", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }, ENXIO},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = home.path() / c.name;
    c.plant(file);
    OVError error;
    EXPECT_FALSE(ovu_openFileForAppending(file, 0600, &error));
    EXPECT_EQ(error.code, c.code);
  }
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_EQ(ovTestReadFile(outside / "existing"), "untouched");

  // A fifo that has a reader opens, and is still refused.
  fs::path fifo = home.path() / "fifo";
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  OVError error;
  EXPECT_FALSE(ovu_openFileForAppending(fifo, 0600, &error));
  EXPECT_EQ(error.code, EINVAL);
  ::close(reader);
}

TEST(OVFileSystem, AppendingSetsTheModeOfANewFileOnly) {
  OVTestHome home;
  fs::path existing = home.path() / "existing";
  ovTestWriteFile(existing, "one\n");
  fs::permissions(existing, fs::perms(0644));
  OVFileDescriptor fd = ovu_openFileForAppending(existing, 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(ovu_writeAll(fd.get(), "two\n"));
  EXPECT_EQ(ovTestReadFile(existing), "one\ntwo\n");
  EXPECT_EQ(permissionsOf(existing), 0644u);

  mode_t previous = ::umask(0077);
  EXPECT_TRUE(ovu_openFileForAppending(home.path() / "new", 0640));
  ::umask(previous);
  EXPECT_EQ(permissionsOf(home.path() / "new"), 0640u);
}

// A durable addition opens the file as appending does: it makes a missing file with the mode,
// adds to an existing one, and refuses what appending refuses.
TEST(OVFileSystem, ADurableAdditionGoesAtTheEndOfAFileItMayOpen) {
  OVTestHome home;
  const fs::path file = home.path() / "journal";
  mode_t previous = ::umask(0077);
  ASSERT_TRUE(ovu_appendToFileDurably(file, "one\n", 0640));
  ::umask(previous);
  ASSERT_TRUE(ovu_appendToFileDurably(file, "two\n", 0600));
  EXPECT_EQ(ovTestReadFile(file), "one\ntwo\n");
  EXPECT_EQ(permissionsOf(file), 0640u);

  fs::create_symlink(file, home.path() / "link");
  OVError error;
  EXPECT_FALSE(ovu_appendToFileDurably(home.path() / "link", "three\n", 0600, &error));
  EXPECT_EQ(error.code, ELOOP);
  EXPECT_EQ(ovTestReadFile(file), "one\ntwo\n");
}

TEST(OVFileSystem, APrivateFolderIsTightenedAndALinkTakenOnlyWhenAllowed) {
  OVTestHome home;
  fs::path loose = home.path() / "loose";
  fs::create_directory(loose);
  fs::permissions(loose, fs::perms(0775));
  EXPECT_TRUE(ovu_makePrivateFolder(loose, OVFolderLink::Refuse));
  EXPECT_EQ(permissionsOf(loose), 0700u);
  EXPECT_TRUE(ovu_makePrivateFolder(home.path() / "new/below", OVFolderLink::Refuse));
  EXPECT_EQ(permissionsOf(home.path() / "new/below"), 0700u);

  fs::path target = home.path() / "target";
  fs::create_directory(target);
  fs::permissions(target, fs::perms(0755));
  fs::create_directory_symlink(target, home.path() / "link");
  OVError error;
  EXPECT_FALSE(ovu_makePrivateFolder(home.path() / "link", OVFolderLink::Refuse, &error));
  EXPECT_EQ(error.code, ELOOP);
  EXPECT_EQ(permissionsOf(target), 0755u);
  EXPECT_TRUE(ovu_makePrivateFolder(home.path() / "link", OVFolderLink::Follow));
  EXPECT_EQ(permissionsOf(target), 0700u);

  ovTestWriteFile(home.path() / "file", "");
  OVError notAFolder;
  EXPECT_FALSE(ovu_makePrivateFolder(home.path() / "file", OVFolderLink::Follow, &notAFolder));
  EXPECT_EQ(notAFolder.code, ENOTDIR);
  EXPECT_NE(notAFolder.description.find("is not a folder"), std::string::npos)
      << notAFolder.description;

  if (::geteuid() == 0) {  // only root can hand a folder to another user
    fs::path foreign = home.path() / "foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms(0755));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ovu_makePrivateFolder(foreign, OVFolderLink::Refuse, &error));
    EXPECT_EQ(error.code, EPERM);
    EXPECT_EQ(permissionsOf(foreign), 0755u);
  }
}

TEST(OVFileSystem, AStagedFileAppearsWholeOrNotAtAll) {
  OVTestHome home;
  fs::path target = home.path() / "stored";
  {
    OVStagedFile staged(home.path(), ".stage_", ".tmp", 0640);
    ASSERT_TRUE(staged.valid());
    EXPECT_THAT(staged.path().filename().string(), ::testing::MatchesRegex("\\.stage_.{6}\\.tmp"));
    ASSERT_TRUE(ovu_writeAll(staged.fd(), "content"));
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(staged.commit(target, OVStagedFile::Replace::Never));
  }
  EXPECT_EQ(ovTestReadFile(target), "content");
  EXPECT_EQ(permissionsOf(target), 0640u);

  fs::path abandoned;
  {
    OVStagedFile staged(home.path(), ".stage_", ".tmp", 0600);
    ASSERT_TRUE(ovu_writeAll(staged.fd(), "other"));
    OVError error;
    EXPECT_FALSE(staged.commit(target, OVStagedFile::Replace::Never, &error));
    EXPECT_EQ(error.code, EEXIST);
    abandoned = staged.path();
  }
  EXPECT_EQ(ovTestReadFile(target), "content");
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2);

  OVError error;
  OVStagedFile nowhere(home.path() / "missing", ".stage_", "", 0600, &error);
  EXPECT_FALSE(nowhere.valid());
  EXPECT_EQ(error.code, ENOENT);
}

namespace {

// True once /proc/locks shows a writer waiting for the lock on `inode`.
bool someoneWaitsForTheLockOn(uint64_t inode) {
  const std::string held = ":" + std::to_string(inode) + " ";
  std::istringstream locks(ovTestReadFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(held) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// A record written at every launch: after the first two writes, the file and its spare take
// turns, so no write makes or frees a file, and each write leaves exactly its bytes.
TEST(OVFileSystem, WritesThroughASpareTakeTurnsBetweenTheSameTwoFiles) {
  OVTestHome home;
  const fs::path file = home.path() / "policy.plist";
  const fs::path spare = home.path() / ".policy.plist.spare";
  const auto entries = [&] {
    return std::distance(fs::directory_iterator(home.path()), fs::directory_iterator());
  };
  const auto entriesBefore = entries();
  ASSERT_TRUE(ovu_writeFileThroughSpare(file, spare, "first"));
  EXPECT_EQ(ovTestReadFile(file), "first");
  EXPECT_FALSE(fs::exists(spare));

  ASSERT_TRUE(ovu_writeFileThroughSpare(file, spare, "second, and longer"));
  EXPECT_EQ(ovTestReadFile(file), "second, and longer");
  EXPECT_EQ(ovTestReadFile(spare), "first");
  const uint64_t was = ovu_fileStatus(file)->inode;
  const uint64_t spareWas = ovu_fileStatus(spare)->inode;
  fs::permissions(spare, fs::perms(0644));

  ASSERT_TRUE(ovu_writeFileThroughSpare(file, spare, "3"));
  EXPECT_EQ(ovTestReadFile(file), "3");
  EXPECT_EQ(ovTestReadFile(spare), "second, and longer");
  EXPECT_EQ(ovu_fileStatus(file)->inode, spareWas);
  EXPECT_EQ(ovu_fileStatus(spare)->inode, was);
  EXPECT_EQ(permissionsOf(file), 0600u);
  EXPECT_EQ(entries(), entriesBefore + 2);

  // A folder in the record's place stays there, and the write fails as a staged copy's would.
  OVError error;
  fs::remove(file);
  fs::create_directories(file / "in the way");
  EXPECT_FALSE(ovu_writeFileThroughSpare(file, spare, "4", kOVPrivateFileMode, &error));
  EXPECT_EQ(error.code, EISDIR);
  EXPECT_TRUE(fs::is_directory(file / "in the way"));
  EXPECT_TRUE(fs::is_regular_file(spare));
  fs::remove_all(file);

  error = OVError();
  EXPECT_FALSE(ovu_writeFileThroughSpare(home.path() / "missing/file",
                                         home.path() / "missing/.spare", "x", kOVPrivateFileMode,
                                         &error));
  EXPECT_EQ(error.code, ENOENT);
}

// A spare that is not a plain file of its own is never written through: the write goes by a
// staged copy, and whatever the spare leads to keeps its content.
TEST(OVFileSystem, AWriteThroughASpareNeverWritesWhereTheSpareLeads) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& spare, const fs::path& elsewhere)> make;
  };
  const Case cases[] = {
      {"a link", [](const fs::path& spare,
                    const fs::path& elsewhere) { fs::create_symlink(elsewhere, spare); }},
      {"a link to nothing",
       [](const fs::path& spare, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere.parent_path() / "nowhere", spare);
       }},
      {"a second name", [](const fs::path& spare,
                           const fs::path& elsewhere) { fs::create_hard_link(elsewhere, spare); }},
      {"a folder", [](const fs::path& spare, const fs::path&) { fs::create_directory(spare); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVTestHome home;
    const fs::path file = home.path() / "policy.plist";
    const fs::path spare = home.path() / ".policy.plist.spare";
    const fs::path elsewhere = home.path() / "other";
    ovTestWriteFile(elsewhere, "other content");
    ASSERT_TRUE(ovu_writeFileThroughSpare(file, spare, "first"));
    c.make(spare, elsewhere);

    ASSERT_TRUE(ovu_writeFileThroughSpare(file, spare, "second"));
    EXPECT_EQ(ovTestReadFile(file), "second");
    EXPECT_EQ(ovTestReadFile(elsewhere), "other content");
    EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
  }
}

// A writer that waited for the spare's lock may find, once it has it, that the file it opened
// was put in the record's place meanwhile: it writes the spare now there, never the record.
TEST(OVFileSystem, AWriterThatWaitedForTheSpareWritesTheOneNowThere) {
  OVTestHome home;
  const fs::path file = home.path() / "policy.plist";
  const fs::path spare = home.path() / ".policy.plist.spare";
  ASSERT_TRUE(ovu_writeFileThroughSpare(file, spare, "one"));
  ASSERT_TRUE(ovu_writeFileThroughSpare(file, spare, "two"));

  // This test is the other writer, half way through its write.
  OVFileDescriptor other(::open(spare.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  const uint64_t otherInode = ovu_fileStatus(spare)->inode;
  const uint64_t recordInode = ovu_fileStatus(file)->inode;
  std::thread waiting([&] { EXPECT_TRUE(ovu_writeFileThroughSpare(file, spare, "three")); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!someoneWaitsForTheLockOn(otherInode) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(someoneWaitsForTheLockOn(otherInode));
  ASSERT_TRUE(ovu_writeAll(other.get(), "mine"));
  ASSERT_EQ(::ftruncate(other.get(), 4), 0);
  ASSERT_EQ(::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE), 0);
  other.reset();
  waiting.join();

  EXPECT_EQ(ovTestReadFile(file), "three");
  EXPECT_EQ(ovTestReadFile(spare), "mine");
  // Through the spare it found, not through a staged copy.
  EXPECT_EQ(ovu_fileStatus(file)->inode, recordInode);
}

// A large file is sent to disk in parts as it is appended; what is committed is still all of it,
// in order, whatever the parts' sizes against the write-back's.
TEST(OVFileSystem, AStagedFileAppendedInPiecesIsCommittedWhole) {
  OVTestHome home;
  std::string content;
  for (size_t i = 0; content.size() < (size_t{20} << 20); ++i) {
    content += std::string(16 * 1024 + i % 3 * 4093, static_cast<char>('a' + i % 26));
  }
  const fs::path target = home.path() / "large";
  {
    OVStagedFile staged(home.path(), ".stage_", ".tmp", 0600);
    ASSERT_TRUE(staged.valid());
    for (size_t offset = 0, piece = 1; offset < content.size(); offset += piece, piece *= 3) {
      piece = std::min(piece, content.size() - offset);
      ASSERT_TRUE(staged.append(std::string_view(content).substr(offset, piece)));
    }
    ASSERT_TRUE(staged.commit(target, OVStagedFile::Replace::Never));
  }
  EXPECT_EQ(fs::file_size(target), content.size());
  EXPECT_TRUE(ovTestReadFile(target) == content);
}

// A writer killed between its staged copy and the rename leaves the copy; the cleaner removes
// it, and never a copy whose writer is alive, in this process or another.
TEST(OVFileSystem, OnlyStagedCopiesWhoseWriterIsGoneAreRemoved) {
  OVTestHome home;
  const fs::path record = home.path() / "record.plist";
  ASSERT_TRUE(ovu_writeFileAtomically(record, "whole"));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Dies with the copy written and not put in place: no destructor runs.
    OVStagedFile staged(home.path(), ".record.plist.", "", 0600);
    const bool written = staged.valid() && ovu_writeAll(staged.fd(), "half");
    ::_exit(written && ::write(ready[1], "x", 1) == 1 ? 0 : 1);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  OVStagedFile living(home.path(), ".record.plist.", "", 0600);
  ASSERT_TRUE(living.valid());
  const fs::path unlocked = home.path() / ".other.plist.Ab12Cd";
  const fs::path notACopy = home.path() / ".record.plist.too-long";
  // The "." before the random part is part of the pattern too.
  const fs::path noDot = home.path() / ".record.plistXAb12Cd";
  const fs::path folder = home.path() / ".folder.plist.Ab12Cd";
  ovTestWriteFile(unlocked, "left by a write of another file");
  ovTestWriteFile(notACopy, "someone else's");
  ovTestWriteFile(noDot, "someone else's");
  ASSERT_TRUE(ovu_createDirectory(folder));

  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(ovu_removeAbandonedStagedCopies(
                home.path(), [](std::string_view name) { return name == "record.plist"; }),
            1u);
  EXPECT_TRUE(fs::exists(living.path())) << "its writer is alive";
  EXPECT_TRUE(fs::exists(unlocked)) << "not a copy of the file asked for";
  EXPECT_EQ(ovu_removeAbandonedStagedCopies(home.path()), 1u);
  EXPECT_FALSE(fs::exists(unlocked));
  EXPECT_TRUE(fs::exists(notACopy));
  EXPECT_TRUE(fs::exists(noDot));
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_EQ(ovTestReadFile(record), "whole");

  ASSERT_TRUE(ovu_writeAll(living.fd(), "new"));
  ASSERT_TRUE(living.commit(record, OVStagedFile::Replace::Allowed));
  EXPECT_EQ(ovTestReadFile(record), "new");
  EXPECT_EQ(ovu_removeAbandonedStagedCopies(home.path()), 0u);
  EXPECT_THAT(entries(), ::testing::Contains(".record.plist.too-long"));
  for (const std::string& name : entries()) {
    EXPECT_FALSE(name.starts_with(".record.plist.") && name.size() == 20u) << name;
  }
}

// Parts larger than a pipe holds reach the reader whole and in order, however the writes are cut
// short: each write goes on from where the last stopped, in whichever part that was.
TEST(OVFileSystem, WriteAllPartsGoesOnFromWhereAShortWriteStopped) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string first(200000, 'a');
  const std::string second(70001, 'b');
  std::string read;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) read.append(buffer, got);
  });
  const bool written = ovu_writeAllParts(ends[1], {first, "", second, "\n"});
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(read, first + second + "\n");

  const fs::path file = fs::path(::testing::TempDir()) / "parts.txt";
  const OVFileDescriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(ovu_writeAllParts(out.get(), {"short ", "", "line", "\n"}));
  EXPECT_EQ(ovTestReadFile(file), "short line\n");
  fs::remove(file);
}
