#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/platform/OVFileDescriptor.h"

// Unix stream sockets named by a path: a channel between the processes of one user. The
// listening end and the connections it accepts are non-blocking, for an event loop to watch.

// A socket listening at a path, and which file it made there.
struct OVLocalListener {
  OVFileDescriptor descriptor;
  std::filesystem::path socket;
  uint64_t device = 0;
  uint64_t inode = 0;

  explicit operator bool() const { return descriptor.valid(); }
};

// Listens at `socket`; the socket is made accessible to this user only. A socket file already
// there is replaced only when connecting to it is refused (one left by a process that ended
// without removing it); a live listener, or anything but a socket, is left alone and fails the
// call. Invalid, with *error, when it cannot listen.
OVLocalListener ovu_listenLocalSocket(const std::filesystem::path& socket, OVError* error);

// Removes the socket file of `listener` when it is still the one the listener made, so that a
// socket another process made at the same path since stays.
void ovu_removeLocalSocket(const OVLocalListener& listener);

// The next connection waiting at `listener`; invalid when none waits.
OVFileDescriptor ovu_acceptLocalConnection(int listener);

// What waits on the non-blocking `connection`, at most `limit` bytes: nothing when no byte has
// arrived yet, an empty text when the peer closed the connection or it failed.
std::optional<std::string> ovu_receiveLocalMessage(int connection, size_t limit);

// Connects to `socket`, sends `message` and waits until the other end has closed the
// connection: connecting, sending and the wait for the close each for at most `limit`. False, with
// *error, when nothing listens there, when the listener is a process of another user (EPERM;
// nothing is sent to it) or the message could not be sent; a peer that reads but does not close in
// time still counts as reached.
[[nodiscard]] bool ovu_sendLocalMessage(const std::filesystem::path& socket,
                                        std::string_view message, std::chrono::milliseconds limit,
                                        OVError* error);
