// The scratch directory store of the driver benchmarks whose channels read
// their configuration from the directory: a new store made by dxbadmin in a
// folder of its own under /tmp, the administrator logged in, the channel's
// class defined as tesscfg would; the folder goes when the store does.
// Include it from a benchmark that defines TAUDIT_BENCH_BIN_DIR (where
// dxbadmin is).
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "dxb.h"

// Ends the benchmark, naming what failed and the directory's last error.
inline void BenchCheck(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "%s: %s failed (%d)\n", program_invocation_short_name, what, DXBGetLastError());
  exit(1);
}

inline DXBValueStruct* BenchList(DXBContext c, std::initializer_list<const char*> values) {
  DXBValueStruct* l = DXBCreateValueStruct(c, nullptr);
  for (const char* v : values) DXBAddValue(v, l);
  return l;
}

class BenchStore {
 public:
  // The store in /tmp/bench-NAME.XXXXXX: tree T1, organization ORG, server
  // SRV, administrator \T1\ORG\Admin with `password` (hashed with few
  // iterations: the benchmarks time the drivers, not the login).
  BenchStore(const std::string& name, const std::string& password) {
    folder_ = "/tmp/bench-" + name + ".XXXXXX";
    BenchCheck(mkdtemp(folder_.data()) != nullptr, "mkdtemp");
    std::string store = folder_ + "/directory.db";
    setenv("TAUDIT_DXB_STORE", store.c_str(), 1);
    setenv("TAUDIT_DXB_HASH_ITERATIONS", "1000", 1);
    std::string create = "printf '%s\\n' '" + password + "' | '" TAUDIT_BENCH_BIN_DIR "/dxbadmin' --store '" +
                         store + "' create T1 ORG SRV Admin >/dev/null";
    BenchCheck(system(create.c_str()) == 0, "dxbadmin create");
    BenchCheck(DXBInit(), "DXBInit");
    admin_ = DXBAuthenticate("BENCH", "\\T1\\ORG\\Admin", password.c_str());
    BenchCheck(admin_ != nullptr, "admin login");
    scratch_ = BenchList(admin_, {});
  }
  ~BenchStore() {
    DXBDestroyValueStruct(scratch_);
    DXBRelease(admin_);
    DXBTerminate();
    BenchCheck(system(("rm -rf '" + folder_ + "'").c_str()) == 0, "cleanup");
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  DXBContext Admin() const { return admin_; }
  // The result list of the administrator's calls.
  DXBValueStruct* Scratch() const { return scratch_; }

  // A channel class whose objects sit in an organization, are named by CN
  // and may hold the given single-valued attributes (name, syntax).
  void DefineChannelClass(const char* className, std::initializer_list<std::pair<const char*, int>> attributes) {
    DXBValueStruct* optional = BenchList(admin_, {});
    for (const auto& [attribute, syntax] : attributes) {
      BenchCheck(DXBDefineAttribute(attribute, nullptr, syntax, 0, 1, 0, scratch_), "define");
      DXBAddValue(attribute, optional);
    }
    DXBValueStruct* containment = BenchList(admin_, {"Organization"});
    DXBValueStruct* naming = BenchList(admin_, {"CN"});
    BenchCheck(DXBDefineClass(className, nullptr, 0, nullptr, containment, naming, nullptr, optional, scratch_),
               "class");
    for (DXBValueStruct* v : {containment, naming, optional}) DXBDestroyValueStruct(v);
  }

  // The administrator writes one value.
  void Write(const char* object, const char* attribute, const char* value) {
    DXBValueStruct* v = BenchList(admin_, {value});
    BenchCheck(DXBWrite(object, attribute, v), attribute);
    DXBDestroyValueStruct(v);
  }

 private:
  std::string folder_;
  DXBContext admin_ = nullptr;
  DXBValueStruct* scratch_ = nullptr;
};
