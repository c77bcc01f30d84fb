// bench_chvcvr [seconds]: the cost of chvcvr's ProcessEvent on a scratch
// store made with dxbadmin. A reset channel with one item guards
// "Login Disabled"; ProcessEvent is timed for events that match no item (no
// directory call), events whose object already holds the configured value
// (one read), and events whose object holds another value (a read and a
// write, which commits the store), beside a bare DXBRead of the same
// attribute on the driver's own login.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "benchevent.h"
#include "benchstore.h"
#include "chvcvr.h"
#include "taudit/eventrecord.h"
#include "taudit/osl.h"
#include "taudit/scrambled.h"

namespace {

constexpr const char* kAdminPassword = "bench-admin-secret";
constexpr const char* kIdentity = "\\T1\\ORG\\cvr";
constexpr const char* kTarget = "\\T1\\ORG\\jdoe";

// The event a change of Login Disabled on jdoe gives (object in Text1).
struct Event {
  EventRecord record{};
  explicit Event(const char* attribute) {
    record.Header.Flags = EVF_TEXT1 | EVF_TEXT2;
    record.Header.EventID = 0xB0005;
    BenchPlaceParts(&record, {{&EventHeader::ComponentLength, "Quillon\\Value"},
                              {&EventHeader::Text1Length, "jdoe.ORG"},
                              {&EventHeader::Text2Length, attribute}});
  }
};

template <class Body>
double PerSecond(double seconds, Body&& body) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  long n = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 64; ++i) body(n++);
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return double(n) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  BenchStore store("chvcvr", kAdminPassword);
  DXBContext admin = store.Admin();
  DXBValueStruct* l = store.Scratch();
  store.DefineChannelClass("TAuditCVR", {{"TAuditCVRObject", DXB_SYNTAX_NAME},
                                         {"TAuditCVRCredentials", DXB_SYNTAX_TEXT},
                                         {"TAuditCVRResetList", DXB_SYNTAX_TEXT}});
  BenchCheck(DXBCreateObject(kIdentity, "User", nullptr, nullptr, l), "identity");
  BenchCheck(DXBChangePasswordEx(kIdentity, nullptr, "cvr-secret", l), "password");
  BenchCheck(DXBCreateObject(kTarget, "User", nullptr, nullptr, l), "target");
  BenchCheck(DXBGrantAttributeRights("\\T1\\ORG", "Login Disabled", kIdentity, 1, 1, 0, l), "grant");
  BenchCheck(DXBCreateObject("\\T1\\ORG\\Reset", "TAuditCVR", nullptr, nullptr, l), "channel");
  char scrambled[SCRAMBLED_FIELD_BYTES];
  BenchCheck(DoBase64("cvr", "cvr-secret", scrambled, sizeof scrambled) > 0, "scramble");
  store.Write("\\T1\\ORG\\Reset", "TAuditCVRObject", kIdentity);
  store.Write("\\T1\\ORG\\Reset", "TAuditCVRCredentials", scrambled);
  store.Write("\\T1\\ORG\\Reset", "TAuditCVRResetList", "A,Login Disabled,FALSE");
  store.Write(kTarget, "Login Disabled", "FALSE");

  DriverInitBlock block;
  memset(&block, 0, sizeof block);
  OSLCopyText(block.ChannelDN, "\\T1\\ORG\\Reset");
  block.Directory = admin;
  BenchCheck(CVRInit(&block) == 1, "CVRInit");
  CVRChannel* channel = static_cast<CVRChannel*>(block.DriverHandle);

  Event other("Telephone"), guarded("Login Disabled");
  double noMatch = PerSecond(seconds, [&](long) { CVRProcessEvent(&other.record, channel); });
  double bareRead = PerSecond(seconds, [&](long) {
    DXBRead(kTarget, "Login Disabled", channel->workList);
    DXBFreeValues(channel->workList);
  });
  double equal = PerSecond(seconds, [&](long) { CVRProcessEvent(&guarded.record, channel); });
  // Each round sets TRUE as the administrator, then the event resets it.
  DXBValueStruct* truth = BenchList(admin, {"TRUE"});
  double differ = PerSecond(seconds, [&](long) {
    DXBWrite(kTarget, "Login Disabled", truth);
    CVRProcessEvent(&guarded.record, channel);
  });
  printf("chvcvr ProcessEvent, one item, %.1f s each:\n", seconds);
  printf("  no matching item     %12.0f events/s  %9.3f us each\n", noMatch, 1e6 / noMatch);
  printf("  bare DXBRead         %12.0f reads/s   %9.3f us each\n", bareRead, 1e6 / bareRead);
  printf("  equal values         %12.0f events/s  %9.3f us each  (%.2f x a bare read)\n", equal, 1e6 / equal,
         bareRead / equal);
  printf("  different values     %12.0f events/s  %9.3f us each  (with the administrator's write before it)\n",
         differ, 1e6 / differ);

  DXBDestroyValueStruct(truth);
  CVRShutdown(channel);
  return 0;
}
