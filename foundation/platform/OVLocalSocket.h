#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/platform/OVFileDescriptor.h"

// Unix stream sockets named by a path: a channel between the processes of one user. The
// listening end and the connections it accepts are non-blocking, for an event loop to watch.

// Listens at `socket`, replacing whatever file is there (a socket left by a process that
// crashed); the socket is made accessible to this user only. Invalid, with *error, when it
// cannot listen.
OVFileDescriptor ovu_listenLocalSocket(const std::filesystem::path& socket, OVError* error);

// The next connection waiting at `listener`; invalid when none waits.
OVFileDescriptor ovu_acceptLocalConnection(int listener);

// Connects to `socket`, sends `message` and waits until the other end has closed the
// connection, each step for at most `limit`. False, with *error, when nothing listens there or
// the message could not be sent; a peer that reads but does not close in time still counts as
// reached.
[[nodiscard]] bool ovu_sendLocalMessage(const std::filesystem::path& socket,
                                        std::string_view message, std::chrono::milliseconds limit,
                                        OVError* error);
