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

#include "chvcvr.h"
#include "taudit/eventrecord.h"
#include "taudit/osl.h"
#include "taudit/scrambled.h"

namespace {

constexpr const char* kAdmin = "\\T1\\ORG\\Admin";
constexpr const char* kAdminPassword = "bench-admin-secret";
constexpr const char* kIdentity = "\\T1\\ORG\\cvr";
constexpr const char* kTarget = "\\T1\\ORG\\jdoe";

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "bench_chvcvr: %s failed (%d)\n", what, DXBGetLastError());
    exit(1);
  }
}

DXBValueStruct* List(DXBContext c, std::initializer_list<const char*> values) {
  DXBValueStruct* l = DXBCreateValueStruct(c, nullptr);
  for (const char* v : values) DXBAddValue(v, l);
  return l;
}

// The event a change of Login Disabled on jdoe gives (object in Text1).
struct Event {
  EventRecord record{};
  explicit Event(const char* attribute) {
    const char* parts[] = {"Quillon\\Value", "jdoe.ORG", attribute};
    uint32_t EventHeader::*lengths[] = {&EventHeader::ComponentLength, &EventHeader::Text1Length,
                                        &EventHeader::Text2Length};
    record.Header.Flags = EVF_TEXT1 | EVF_TEXT2;
    uint32_t at = 0;
    for (int i = 0; i < 3; ++i) {
      size_t n = strlen(parts[i]) + 1;
      memcpy(record.Payload + at, parts[i], n);
      record.Header.*lengths[i] = uint32_t(n);
      at += uint32_t(n);
    }
    record.Header.EventID = 0xB0005;
    if (!EventPlaceParts(&record, at, nullptr)) abort();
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
  char folder[] = "/tmp/bench-chvcvr.XXXXXX";
  Check(mkdtemp(folder) != nullptr, "mkdtemp");
  std::string store = std::string(folder) + "/directory.db";
  setenv("TAUDIT_DXB_STORE", store.c_str(), 1);
  setenv("TAUDIT_DXB_HASH_ITERATIONS", "1000", 1);
  std::string create = "printf '%s\\n' '" + std::string(kAdminPassword) + "' | '" TAUDIT_BENCH_BIN_DIR
                       "/dxbadmin' --store '" + store + "' create T1 ORG SRV Admin >/dev/null";
  Check(system(create.c_str()) == 0, "dxbadmin create");
  Check(DXBInit(), "DXBInit");
  DXBContext admin = DXBAuthenticate("BENCH", kAdmin, kAdminPassword);
  Check(admin != nullptr, "admin login");

  DXBValueStruct* l = List(admin, {});
  Check(DXBDefineAttribute("TAuditCVRObject", nullptr, DXB_SYNTAX_NAME, 0, 1, 0, l), "define");
  Check(DXBDefineAttribute("TAuditCVRCredentials", nullptr, DXB_SYNTAX_TEXT, 0, 1, 0, l), "define");
  Check(DXBDefineAttribute("TAuditCVRResetList", nullptr, DXB_SYNTAX_TEXT, 0, 1, 0, l), "define");
  DXBValueStruct* containment = List(admin, {"Organization"});
  DXBValueStruct* naming = List(admin, {"CN"});
  DXBValueStruct* optional = List(admin, {"TAuditCVRObject", "TAuditCVRCredentials", "TAuditCVRResetList"});
  Check(DXBDefineClass("TAuditCVR", nullptr, 0, nullptr, containment, naming, nullptr, optional, l), "class");
  Check(DXBCreateObject(kIdentity, "User", nullptr, nullptr, l), "identity");
  Check(DXBChangePasswordEx(kIdentity, nullptr, "cvr-secret", l), "password");
  Check(DXBCreateObject(kTarget, "User", nullptr, nullptr, l), "target");
  Check(DXBGrantAttributeRights("\\T1\\ORG", "Login Disabled", kIdentity, 1, 1, 0, l), "grant");
  Check(DXBCreateObject("\\T1\\ORG\\Reset", "TAuditCVR", nullptr, nullptr, l), "channel");
  auto write = [&](const char* object, const char* attribute, const char* value) {
    DXBValueStruct* v = List(admin, {value});
    Check(DXBWrite(object, attribute, v), attribute);
    DXBDestroyValueStruct(v);
  };
  char scrambled[SCRAMBLED_FIELD_BYTES];
  Check(DoBase64("cvr", "cvr-secret", scrambled, sizeof scrambled) > 0, "scramble");
  write("\\T1\\ORG\\Reset", "TAuditCVRObject", kIdentity);
  write("\\T1\\ORG\\Reset", "TAuditCVRCredentials", scrambled);
  write("\\T1\\ORG\\Reset", "TAuditCVRResetList", "A,Login Disabled,FALSE");
  write(kTarget, "Login Disabled", "FALSE");

  DriverInitBlock block;
  memset(&block, 0, sizeof block);
  OSLCopyText(block.ChannelDN, "\\T1\\ORG\\Reset");
  block.Directory = admin;
  Check(CVRInit(&block) == 1, "CVRInit");
  CVRChannel* channel = static_cast<CVRChannel*>(block.DriverHandle);

  Event other("Telephone"), guarded("Login Disabled");
  double noMatch = PerSecond(seconds, [&](long) { CVRProcessEvent(&other.record, channel); });
  double bareRead = PerSecond(seconds, [&](long) {
    DXBRead(kTarget, "Login Disabled", channel->workList);
    DXBFreeValues(channel->workList);
  });
  double equal = PerSecond(seconds, [&](long) { CVRProcessEvent(&guarded.record, channel); });
  // Each round sets TRUE as the administrator, then the event resets it.
  DXBValueStruct* truth = List(admin, {"TRUE"});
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
  DXBDestroyValueStruct(l);
  DXBDestroyValueStruct(containment);
  DXBDestroyValueStruct(naming);
  DXBDestroyValueStruct(optional);
  DXBRelease(admin);
  DXBTerminate();
  Check(system(("rm -rf '" + std::string(folder) + "'").c_str()) == 0, "cleanup");
  return 0;
}
