#include "foundation/platform/OVTerminationSignalWatch.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The sending end of the pair, for the handler; a signal handler may use nothing but such a
// value.
volatile sig_atomic_t signalInput = -1;

// A socket pair rather than a pipe: should the watching end be closed first, a late signal's
// send fails quietly (MSG_NOSIGNAL) instead of raising SIGPIPE. A full buffer already holds a
// signal the loop has yet to take.
void noteSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t sent = ::send(signalInput, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  errno = saved;
}

void restoreDefaultActions() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace

OVTerminationSignalWatch::OVTerminationSignalWatch(OVError* error) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    ovu_setPOSIXError(error, errno, "Can't watch SIGTERM and SIGINT");
    return;
  }
  OVFileDescriptor output(ends[0]);
  OVFileDescriptor input(ends[1]);
  signalInput = input.get();
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
    ovu_setPOSIXError(error, errno, "Can't watch SIGTERM and SIGINT");
    restoreDefaultActions();
    signalInput = -1;
    return;
  }
  output_ = std::move(output);
  input_ = std::move(input);
}

OVTerminationSignalWatch::~OVTerminationSignalWatch() {
  if (!output_) return;
  // The handler goes before its descriptor, so that it never writes to a number the process
  // has since given to another file.
  restoreDefaultActions();
  signalInput = -1;
}

int OVTerminationSignalWatch::takeSignal() {
  unsigned char byte = 0;
  ssize_t count;
  do {
    count = ::recv(output_.get(), &byte, 1, 0);
  } while (count < 0 && errno == EINTR);
  return count == 1 ? byte : 0;
}
