#include "foundation/platform/OVLocalSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestWaits.h"

namespace {

using namespace std::chrono_literals;

// A socket file nobody listens on: what a process that was killed leaves behind.
void leaveAbandonedSocket(const std::filesystem::path& socket) {
  OVLocalListener listener = ovu_listenLocalSocket(socket, nullptr);
  ASSERT_TRUE(listener);
}

sockaddr_un addressOf(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  return address;
}

// Connections the listener at `socket` has yet to accept, until its backlog holds no more.
std::vector<OVFileDescriptor> fillBacklog(const std::filesystem::path& socket) {
  const sockaddr_un address = addressOf(socket);
  std::vector<OVFileDescriptor> waiting;
  for (;;) {
    OVFileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      return waiting;
    }
    waiting.push_back(std::move(client));
    if (waiting.size() > 4096) {
      ADD_FAILURE() << "the backlog never filled";
      return waiting;
    }
  }
}

ino_t inodeOf(const std::filesystem::path& file) {
  struct stat status {};
  EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
  return status.st_ino;
}

// Where a message cannot go, the sender learns it at once, with the reason.
TEST(OVLocalSocketTests, AMessageToNoListenerFailsWithTheReason) {
  OVTestHome home;
  const std::filesystem::path stale = home.path() / "stale.socket";
  std::ofstream(stale) << "not a socket";
  const std::filesystem::path tooLong = home.path() / std::string(120, 'x');
  // sun_path holds the path and its terminating zero: a path of its whole size does not fit.
  const std::string prefix = (home.path() / "").string();
  const std::filesystem::path wholeSize =
      prefix + std::string(sizeof(sockaddr_un::sun_path) - prefix.size(), 'y');
  ASSERT_EQ(wholeSize.native().size(), sizeof(sockaddr_un::sun_path));
  struct Case {
    std::filesystem::path socket;
    int errnum;
  };
  for (const Case& c : {Case{home.path() / "missing.socket", ENOENT}, Case{stale, ECONNREFUSED},
                        Case{tooLong, ENAMETOOLONG}, Case{wholeSize, ENAMETOOLONG}}) {
    SCOPED_TRACE(c.socket.string());
    OVError error;
    EXPECT_FALSE(ovu_sendLocalMessage(c.socket, "show\n", 2s, &error));
    EXPECT_EQ(error.code, c.errnum) << error.description;
    EXPECT_NE(error.description.find(c.socket.string()), std::string::npos) << error.description;
  }
  for (const std::filesystem::path& socket : {tooLong, wholeSize}) {
    OVError error;
    EXPECT_FALSE(ovu_listenLocalSocket(socket, &error));
    EXPECT_EQ(error.code, ENAMETOOLONG);
  }
  // One byte shorter fits.
  const std::filesystem::path longest = wholeSize.native().substr(0, wholeSize.native().size() - 1);
  EXPECT_TRUE(ovu_listenLocalSocket(longest, nullptr));
}

// Only a socket whose listener is gone is replaced; a live listener, a file or a folder at the
// path is left as it is and the call fails.
TEST(OVLocalSocketTests, ListeningReplacesOnlyAnAbandonedSocket) {
  OVTestHome home;
  const std::filesystem::path abandoned = home.path() / "abandoned.socket";
  leaveAbandonedSocket(abandoned);
  ASSERT_TRUE(std::filesystem::is_socket(abandoned));
  OVLocalListener replacing = ovu_listenLocalSocket(abandoned, nullptr);
  EXPECT_TRUE(replacing);

  const std::filesystem::path live = home.path() / "live.socket";
  OVLocalListener first = ovu_listenLocalSocket(live, nullptr);
  ASSERT_TRUE(first);
  OVError error;
  EXPECT_FALSE(ovu_listenLocalSocket(live, &error));
  EXPECT_EQ(error.code, EADDRINUSE) << error.description;
  // The first listener still has its socket: a connection reaches it.
  OVFileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, live.c_str());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_TRUE(ovu_acceptLocalConnection(first.descriptor.get()));

  const std::filesystem::path file = home.path() / "file.socket";
  std::ofstream(file) << "kept";
  const std::filesystem::path folder = home.path() / "folder.socket";
  std::filesystem::create_directory(folder);
  for (const std::filesystem::path& taken : {file, folder}) {
    SCOPED_TRACE(taken.string());
    EXPECT_FALSE(ovu_listenLocalSocket(taken, &error));
    EXPECT_EQ(error.code, EADDRINUSE) << error.description;
  }
  EXPECT_EQ(ovTestReadFile(file), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// A listener whose backlog is full refuses connections too, but it is alive: its socket is never
// taken for abandoned and replaced, and a message to it gives up at the limit.
TEST(OVLocalSocketTests, ABusyListenerKeepsItsSocketAndAMessageToItGivesUpAtTheLimit) {
  OVTestHome home;
  const std::filesystem::path socket = home.path() / "busy.socket";
  OVLocalListener busy = ovu_listenLocalSocket(socket, nullptr);
  ASSERT_TRUE(busy);
  const ino_t listened = inodeOf(socket);
  const std::vector<OVFileDescriptor> waiting = fillBacklog(socket);
  ASSERT_FALSE(waiting.empty());

  OVError error;
  EXPECT_FALSE(ovu_listenLocalSocket(socket, &error));
  EXPECT_EQ(error.code, EADDRINUSE) << error.description;
  EXPECT_EQ(inodeOf(socket), listened);

  const auto started = std::chrono::steady_clock::now();
  auto sent = std::async(std::launch::async, [socket] {
    OVError refusal;
    const bool reached = ovu_sendLocalMessage(socket, "show\n", 300ms, &refusal);
    return std::make_pair(reached, refusal.code);
  });
  const bool gaveUp = sent.wait_for(kOVTestWaitLimit) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(gaveUp) << "still connecting, while the listener's backlog stays full";
  // Closing the listener lets a connection that waits without end go.
  if (!gaveUp) busy.descriptor.reset();
  EXPECT_EQ(sent.get(), std::make_pair(false, long{EAGAIN}));
  EXPECT_GE(waited, 250ms);

  ASSERT_TRUE(busy);
  // The listener catches up: a connection reaches it again, at the socket it made.
  while (ovu_acceptLocalConnection(busy.descriptor.get())) {
  }
  const sockaddr_un address = addressOf(socket);
  OVFileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
            0);
  EXPECT_TRUE(ovu_acceptLocalConnection(busy.descriptor.get()));
}

// A listener that takes the connection and never closes it, silent or sending without end,
// holds the sender up for the limit only, and counts as reached.
TEST(OVLocalSocketTests, AMessageWaitsForTheListenersCloseOnlyUpToTheLimit) {
  OVTestHome home;
  const std::filesystem::path socket = home.path() / "slow.socket";
  OVLocalListener listener = ovu_listenLocalSocket(socket, nullptr);
  ASSERT_TRUE(listener);
  for (bool chatty : {false, true}) {
    SCOPED_TRACE(chatty ? "chatty" : "silent");
    const auto started = std::chrono::steady_clock::now();
    auto sent = std::async(std::launch::async, [socket] {
      return ovu_sendLocalMessage(socket, "show\n", 500ms, nullptr);
    });
    OVFileDescriptor taken;
    while (sent.wait_for(5ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() - started < kOVTestWaitLimit) {
      if (!taken) taken = ovu_acceptLocalConnection(listener.descriptor.get());
      // The sender may have given up just now: a failed send is no matter.
      if (chatty && taken) (void)::send(taken.get(), "x", 1, MSG_NOSIGNAL);
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // It gave up while the listener still held the connection open.
    ASSERT_EQ(sent.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(taken);
    EXPECT_GE(waited, 500ms);
    EXPECT_TRUE(sent.get());
  }
}

// A listener leaves the path alone once another socket has taken it.
TEST(OVLocalSocketTests, AListenerRemovesItsSocketOnlyWhileItIsStillItsOwn) {
  OVTestHome home;
  const std::filesystem::path socket = home.path() / "instance.socket";
  OVLocalListener first = ovu_listenLocalSocket(socket, nullptr);
  ASSERT_TRUE(first);
  std::filesystem::remove(socket);
  OVLocalListener second = ovu_listenLocalSocket(socket, nullptr);
  ASSERT_TRUE(second);
  ovu_removeLocalSocket(first);
  EXPECT_TRUE(std::filesystem::is_socket(socket));
  ovu_removeLocalSocket(second);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// A folder others may write to can hold a socket of another user: nothing is sent to it.
TEST(OVLocalSocketTests, AListenerOfAnotherUserIsToldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  OVTestHome home;
  std::filesystem::permissions(
      home.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const std::filesystem::path shared = home.path() / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const std::filesystem::path socket = shared / "planted.socket";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t planter = ::fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    // Another user listens, and exits with the number of bytes it was sent.
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 1) != 0) {
      ::_exit(101);
    }
    (void)::write(ready[1], "r", 1);
    const int connection = ::accept(listener, nullptr, nullptr);
    char received[16];
    const ssize_t count = ::recv(connection, received, sizeof(received), 0);
    ::_exit(count < 0 ? 102 : static_cast<int>(count));
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  OVError error;
  EXPECT_FALSE(ovu_sendLocalMessage(socket, "show\n", 5s, &error));
  EXPECT_EQ(error.code, EPERM) << error.description;
  int status = 0;
  ASSERT_EQ(::waitpid(planter, &status, 0), planter);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
