#include "support/lab_socket.h"

#include "support/lab_command.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lab_socket {

int udpIn(const QString &ns) {
  QString why;
  if (!lab_command::isLabNamespace(ns, &why)) {
    qWarning("lab: no socket in %s: %s", qPrintable(ns), qPrintable(why));
    return -1;
  }
  const QByteArray path = QByteArray(lab_command::kNetnsDir) + '/' + ns.toUtf8();
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int lab = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  // Only this thread enters the namespace, and only while the socket is
  // made: a socket keeps the namespace it was made in.
  if (own >= 0 && lab >= 0 && ::setns(lab, CLONE_NEWNET) == 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::setns(own, CLONE_NEWNET) != 0)
      qFatal("lab: cannot return to the test's own network namespace");
  } else {
    qWarning("lab: cannot enter %s", qPrintable(ns));
  }
  if (own >= 0)
    ::close(own);
  if (lab >= 0)
    ::close(lab);
  return fd;
}

} // namespace lab_socket
