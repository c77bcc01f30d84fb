// bench_chvsyslg [events] [datagrams per peer step]: chvsyslg's ProcessEvent
// into a counting sink beside a bare sendto loop of the same datagrams, with
// one and two threads on one channel, then rsyslogd (imudp, two threads, a
// 4 MB receive buffer) at stepped offered rates. Needs root or unprivileged
// user namespaces (a private network namespace for port 514).
#include <stdio.h>
#include <string.h>

#include "chvsyslg.h"
#include "datagrambench.h"
#include "taudit/driveralloc.h"
#include "taudit/osl.h"
#include "taudit/privatenet.h"
#include "taudit/testpeers.h"
#include "taudit/udptarget.h"

int main(int argc, char** argv) {
  std::string error;
  if (!taudit_test::EnterPrivateNetwork(&error)) {
    fprintf(stderr, "bench_chvsyslg: %s\n", error.c_str());
    return 1;
  }
  // A channel as Init leaves it, with one schema line for the event.
  SyslogChannel* c = DriverNew<SyslogChannel>();
  c->facility = SYSLOG_DEFAULT_FACILITY;
  OSLCopyText(c->language, "EN");
  if (!DriverResolveTarget("127.0.0.1", SYSLOG_PORT, &c->targetAddress)) return 1;
  c->socket = DriverOpenUdpSocket(&c->localAddress);
  c->schema = TAuditCreateLogSchema();
  char line[] = "0xB0013,1,2,3,4,5,6,7,8,9,10,11,$DC $TC $SO: $SS of $IR: $ST\\n";
  TAuditParseSchemaLine(c->schema, line);
  TAuditSortLogSchema(c->schema);

  taudit_test::RsyslogPeer rsyslog;
  DatagramDriver driver;
  driver.name = "chvsyslg";
  driver.port = SYSLOG_PORT;
  driver.processEvent = [c](const EventRecord* e) { return SyslogProcessEvent(e, c); };
  driver.startPeer = [&](const std::string& folder) {
    std::string why;
    bool ok = rsyslog.Start(folder, SYSLOG_PORT, &why);
    if (!ok) fprintf(stderr, "%s\n", why.c_str());
    return ok;
  };
  driver.peerOutput = [&] { return rsyslog.Output(); };
  driver.stopPeer = [&] { rsyslog.Stop(); };
  driver.peerRates = {50000, 100000, 0};
  driver.peerCount = 200000;
  return RunDatagramBench(driver, argc, argv);
}
