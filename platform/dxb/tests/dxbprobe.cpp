// dxbprobe: a second process on the same store, for the tests that need one.
// It logs in as the fixture's administrator (password in DXBPROBE_PASSWORD)
// and runs one command:
//   read OBJECT ATTRIBUTE            print the values, one per line
//   write OBJECT ATTRIBUTE VALUE...  replace the values
//   write-loop OBJECT ATTRIBUTE N    N writes of one value each ("p0".."pN-1"),
//                                    each printed once it is committed
//   write-big OBJECT ATTRIBUTE N     one write of N values of 60000 bytes each
//   wait OBJECT ATTRIBUTE VALUE      until the first value is VALUE (30 s at most)
// With "--file-limit BYTES" first, the process may not make files larger
// than BYTES (a full disk as SQLite sees it).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "dxb.h"

namespace {

int Fail(const char* what, int code) {
  fprintf(stderr, "dxbprobe: %s failed: %d\n", what, code);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--file-limit") == 0) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = strtoull(argv[2], nullptr, 10);
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    first = 3;
  }
  if (argc - first < 3) return 2;
  std::string command = argv[first];
  const char* object = argv[first + 1];
  const char* attribute = argv[first + 2];
  if (!DXBInit()) return Fail("DXBInit", DXBGetLastError());
  const char* password = getenv("DXBPROBE_PASSWORD");
  DXBContext c = DXBAuthenticate("TEST", "\\T1\\ORG\\Admin", password ? password : "");
  if (!c) return Fail("DXBAuthenticate", DXBGetLastError());
  DXBValueStruct* l = DXBCreateValueStruct(c, nullptr);
  int status = 0;
  if (command == "read") {
    DXBRead(object, attribute, l);
    for (unsigned i = 0; i < l->Count; ++i) printf("%s\n", l->Values[i]);
  } else if (command == "write") {
    for (int i = first + 3; i < argc; ++i) DXBAddValue(argv[i], l);
    if (!DXBWrite(object, attribute, l)) status = Fail("DXBWrite", l->LastError);
  } else if (command == "write-loop" && argc - first == 4) {
    int count = atoi(argv[first + 3]);
    for (int i = 0; i < count && status == 0; ++i) {
      DXBFreeValues(l);
      DXBAddValue(("p" + std::to_string(i)).c_str(), l);
      if (!DXBWrite(object, attribute, l))
        status = Fail("DXBWrite", l->LastError);
      else
        printf("p%d\n", i), fflush(stdout);
    }
  } else if (command == "write-big" && argc - first == 4) {
    int count = atoi(argv[first + 3]);
    for (int i = 0; i < count; ++i) DXBAddValue(std::string(60000, char('a' + i % 26)).c_str(), l);
    if (!DXBWrite(object, attribute, l)) status = Fail("DXBWrite", l->LastError);
  } else if (command == "wait" && argc - first == 4) {
    status = 4;
    for (int i = 0; i < 3000 && status; ++i) {
      if (DXBRead(object, attribute, l) > 0 && strcmp(l->Values[0], argv[first + 3]) == 0)
        status = 0;
      else
        usleep(10000);
    }
  } else {
    status = 2;
  }
  DXBDestroyValueStruct(l);
  DXBRelease(c);
  return status;
}
