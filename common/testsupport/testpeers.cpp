// rsyslogd and snmptrapd as test peers (see testpeers.h).
#include "taudit/testpeers.h"

#include <stdio.h>
#include <unistd.h>

#include "taudit/testsupport.h"

namespace taudit_test {
namespace {

std::vector<std::string> LinesOf(const std::string& path, const std::string& prefix) {
  std::vector<std::string> lines;
  std::string text = ReadFile(path);
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = text.substr(start, lf - start);
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  }
  return lines;
}

bool WaitForLines(const std::string& path, const std::string& prefix, size_t count, int timeoutMs) {
  for (int waited = 0;; waited += 20) {
    if (LinesOf(path, prefix).size() >= count) return true;
    if (waited >= timeoutMs) return false;
    usleep(20000);
  }
}

bool Started(PeerProcess& process, bool ready, const std::string& log, const char* name, std::string* error) {
  if (ready) return true;
  if (error) *error = std::string(name) + " did not come up: " + ReadFile(log);
  process.Stop();
  return false;
}

}  // namespace

bool RsyslogPeer::Start(const std::string& folder, uint16_t port, std::string* error) {
  folder_ = folder;
  if (!HandToPeer(folder)) {
    if (error) *error = "cannot hand " + folder + " to the peer";
    return false;
  }
  const std::string conf = folder + "/rsyslog.conf";
  WriteFile(conf, "global(workDirectory=\"" + folder + "\")\n" +
                      "module(load=\"imudp\" threads=\"2\")\n"
                      "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(port) +
                      "\" rcvbufSize=\"4m\")\n"
                      "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                      "*.* action(type=\"omfile\" file=\"" + Output() + "\" template=\"raw\")\n");
  HandToPeer(conf);
  const std::string log = folder + "/rsyslogd.out";
  bool started = process_.Start({"/usr/sbin/rsyslogd", "-n", "-iNONE", "-f", conf}, folder, log);
  return Started(process_, started && WaitForUdpPort(port), log, "rsyslogd", error);
}

std::vector<std::string> RsyslogPeer::Messages() const { return LinesOf(Output(), ""); }

bool RsyslogPeer::WaitForMessages(size_t count, int timeoutMs) const {
  return WaitForLines(Output(), "", count, timeoutMs);
}

std::string RsyslogPeer::RawMessage(const std::string& datagram) {
  std::string kept = datagram;
  if (!kept.empty() && kept.back() == '\n') kept.pop_back();
  std::string raw;
  for (unsigned char c : kept) {
    if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "#%03o", c);
      raw += escaped;
    } else {
      raw += char(c);
    }
  }
  return raw;
}

bool TrapReceiverPeer::Start(const std::string& folder, const std::vector<std::string>& communities,
                             uint16_t port, std::string* error) {
  folder_ = folder;
  if (!HandToPeer(folder)) {
    if (error) *error = "cannot hand " + folder + " to the peer";
    return false;
  }
  std::string text;
  for (const std::string& community : communities) text += "authCommunity log " + community + "\n";
  const std::string conf = folder + "/snmptrapd.conf";
  WriteFile(conf, text);
  HandToPeer(conf);
  const std::string log = folder + "/snmptrapd.out";
  bool started = process_.Start({"/usr/sbin/snmptrapd", "-f", "-C", "-c", conf, "-m", "", "-M", "/dev/null", "-On",
                                 "-Lf", Output(), "-F", "TRAP1 %A %N %w %q %T %v\n",
                                 "udp:127.0.0.1:" + std::to_string(port)},
                                folder, log, {"SNMP_PERSISTENT_DIR=" + folder + "/persist"});
  return Started(process_, started && WaitForUdpPort(port), log, "snmptrapd", error);
}

std::vector<std::string> TrapReceiverPeer::Traps() const { return LinesOf(Output(), "TRAP1 "); }

bool TrapReceiverPeer::WaitForTraps(size_t count, int timeoutMs) const {
  return WaitForLines(Output(), "TRAP1 ", count, timeoutMs);
}

}  // namespace taudit_test
