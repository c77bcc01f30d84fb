// The private network namespace of a test process and the peers started in
// it (see privatenet.h).
#include "taudit/privatenet.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "taudit/testsupport.h"

namespace taudit_test {
namespace {

enum class State { NotTried, AsRoot, AsMappedUser, Failed };
State state = State::NotTried;
std::string failure;

std::string Reason(const std::string& step) { return step + ": " + strerror(errno); }

bool WriteProcFile(const std::string& path, const std::string& text, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot open " + path);
    return false;
  }
  bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!whole) *error = Reason("cannot write " + path);
  close(fd);
  return whole;
}

bool BringLoopbackUp(std::string* error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Reason("socket");
    return false;
  }
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) *error = Reason("cannot bring lo up");
  close(fd);
  return up;
}

// A user namespace with this process's user and group mapped to root, and a
// network namespace owned by it.
bool EnterAsMappedUser(std::string* error) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    *error = Reason("unshare(CLONE_NEWUSER | CLONE_NEWNET) (it needs a process without threads "
                    "and unprivileged user namespaces; as root only a network namespace is needed)");
    return false;
  }
  return WriteProcFile("/proc/self/setgroups", "deny", error) &&
         WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", error) &&
         WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", error);
}

bool Enter(std::string* error) {
  std::string rootError;
  if (getuid() == 0) {
    if (unshare(CLONE_NEWNET) == 0) {
      state = State::AsRoot;
    } else {
      rootError = Reason("unshare(CLONE_NEWNET)") + "; ";
    }
  }
  if (state != State::AsRoot) {
    if (!EnterAsMappedUser(error)) {
      *error = rootError + *error;
      return false;
    }
    state = State::AsMappedUser;
  }
  return BringLoopbackUp(error) &&
         WriteProcFile("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0", error);
}

// Whether /proc/net/<table> of this namespace has a socket on the local
// port (in state `wanted`, a hex state such as "0A" for listening, when not empty).
bool PortInTable(const char* table, uint16_t port, const std::string& wanted) {
  std::ifstream in(std::string("/proc/net/") + table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    if (!(fields >> slot >> local >> remote >> st)) continue;
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (wanted.empty() || st == wanted) return true;
  }
  return false;
}

bool WaitForPort(const char* v4, const char* v6, uint16_t port, const std::string& wanted, int timeoutMs) {
  for (int waited = 0;; waited += 10) {
    if (PortInTable(v4, port, wanted) || PortInTable(v6, port, wanted)) return true;
    if (waited >= timeoutMs) return false;
    usleep(10000);
  }
}

}  // namespace

bool EnterPrivateNetwork(std::string* error) {
  if (state == State::NotTried) {
    if (!Enter(&failure)) {
      failure = "cannot make a private network namespace: " + failure;
      state = State::Failed;
    }
  }
  if (state == State::Failed && error) *error = failure;
  return state != State::Failed;
}

bool InPrivateNetwork() { return state == State::AsRoot || state == State::AsMappedUser; }

std::string PrivateNetworkError() {
  return state == State::NotTried ? "EnterPrivateNetwork was not called" : failure;
}

bool PeersRunAsNobody() { return state == State::AsRoot; }

bool HandToPeer(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  if (PeersRunAsNobody()) {
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (!nobody) return false;
    if (chown(path.c_str(), nobody->pw_uid, nogroup ? nogroup->gr_gid : nobody->pw_gid) != 0) return false;
  }
  mode_t mode = S_ISDIR(info.st_mode) ? 0755 : (info.st_mode & 07777) | 0644;
  return chmod(path.c_str(), mode) == 0;
}

bool WaitForUdpPort(uint16_t port, int timeoutMs) { return WaitForPort("udp", "udp6", port, "", timeoutMs); }

bool WaitForTcpListener(uint16_t port, int timeoutMs) {
  return WaitForPort("tcp", "tcp6", port, "0A", timeoutMs);
}

PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Start(const std::vector<std::string>& argv, const std::string& directory,
                        const std::string& output, const std::vector<std::string>& environment) {
  if (pid_ > 0 || argv.empty()) return false;
  std::string program = argv[0];
  std::vector<std::string> arguments(argv.begin() + 1, argv.end());
  if (PeersRunAsNobody()) {
    arguments.insert(arguments.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program});
    program = "/usr/bin/setpriv";
  }
  pid_ = StartProgram(program, arguments, output, environment, StartOptions{directory, true});
  return pid_ > 0;
}

bool PeerProcess::Running() {
  if (pid_ <= 0 || ended_) return false;
  ended_ = waitpid(pid_, &status_, WNOHANG) != 0;
  return !ended_;
}

int PeerProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  for (int waited = 0; waited < timeoutMs && Running(); waited += 10) usleep(10000);
  return Running() ? -1 : Stop();
}

int PeerProcess::Stop(int graceMs) {
  if (pid_ <= 0) return -1;
  if (Running()) {
    kill(-pid_, SIGTERM);
    for (int waited = 0; waited < graceMs && Running(); waited += 10) usleep(10000);
    if (Running()) {
      kill(-pid_, SIGKILL);
      while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
    }
  }
  kill(-pid_, SIGKILL);  // whatever the peer left behind in its group
  int status = status_;
  pid_ = -1;
  ended_ = false;
  status_ = -1;
  if (status < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace taudit_test
