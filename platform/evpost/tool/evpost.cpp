// evpost: submits audit events from the command line through libevpost, for
// scripts, the demo and tests.
//
//   evpost [-cert FILE] [-key FILE] [-component TEXT] [-id N] [-severity N]
//          [-grouping N] [-originator TEXT] [-originator-type N] [-target TEXT]
//          [-target-type N] [-subtarget TEXT] [-text1 TEXT] [-text2 TEXT]
//          [-text3 TEXT] [-value1 N] [-value2 N] [-value3 N] [-mime N]
//          [-data TEXT | -data-file FILE] [-sync] [-count N]
//
// Numbers are decimal, or hexadecimal with 0x. The connection settings are
// libevpost's (TAUDIT_LOG_SERVER, TAUDIT_LOG_PORT, TAUDIT_LOG_CA); the
// certificate and key default to the installation's instrumentation pair
// (quilcert.pem and quilpkey.pem in TAUDIT_CERT_DIR).
// Exit status 0 when every event was sent, 1 otherwise, 2 for a usage error.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "evpost.h"
#include "taudit/certid.h"
#include "taudit/osl.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: evpost [-cert FILE] [-key FILE] [-component TEXT] [-id N] [-severity N]\n"
          "              [-grouping N] [-originator TEXT] [-originator-type N] [-target TEXT]\n"
          "              [-target-type N] [-subtarget TEXT] [-text1 TEXT] [-text2 TEXT]\n"
          "              [-text3 TEXT] [-value1 N] [-value2 N] [-value3 N] [-mime N]\n"
          "              [-data TEXT | -data-file FILE] [-sync] [-count N]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string defaultCert = TAuditDefaultCertPath(TAUDIT_DEFAULT_CLIENT_CERT);
  std::string defaultKey = TAuditDefaultCertPath(TAUDIT_DEFAULT_CLIENT_KEY);
  const char* cert = defaultCert.c_str();
  const char* key = defaultKey.c_str();
  const char* component = "evpost";
  const char* texts[7] = {};  // originator, target, subtarget, text1, text2, text3
  uint32_t numbers[10] = {0x000F0001, 7, 0, 0, 0, 0, 0, 0, 0, 1};
  // id, severity, grouping, originator type, target type, value1..3, mime, count
  enum : int { kId, kSeverity, kGrouping, kOrigType, kTargetType, kValue1, kValue2, kValue3, kMime, kCount };
  std::string data;
  bool haveData = false, sync = false;

  constexpr int kCert = 256, kKey = 257, kComponent = 258, kDataText = 259, kDataFile = 260, kSync = 261,
                kText = 300, kNumber = 400;
  const option options[] = {
      {"cert", required_argument, nullptr, kCert},
      {"key", required_argument, nullptr, kKey},
      {"component", required_argument, nullptr, kComponent},
      {"originator", required_argument, nullptr, kText + 0},
      {"target", required_argument, nullptr, kText + 1},
      {"subtarget", required_argument, nullptr, kText + 2},
      {"text1", required_argument, nullptr, kText + 3},
      {"text2", required_argument, nullptr, kText + 4},
      {"text3", required_argument, nullptr, kText + 5},
      {"id", required_argument, nullptr, kNumber + kId},
      {"severity", required_argument, nullptr, kNumber + kSeverity},
      {"grouping", required_argument, nullptr, kNumber + kGrouping},
      {"originator-type", required_argument, nullptr, kNumber + kOrigType},
      {"target-type", required_argument, nullptr, kNumber + kTargetType},
      {"value1", required_argument, nullptr, kNumber + kValue1},
      {"value2", required_argument, nullptr, kNumber + kValue2},
      {"value3", required_argument, nullptr, kNumber + kValue3},
      {"mime", required_argument, nullptr, kNumber + kMime},
      {"count", required_argument, nullptr, kNumber + kCount},
      {"data", required_argument, nullptr, kDataText},
      {"data-file", required_argument, nullptr, kDataFile},
      {"sync", no_argument, nullptr, kSync},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long_only(argc, argv, "", options, nullptr)) != -1) {
    if (c == kCert) cert = optarg;
    else if (c == kKey) key = optarg;
    else if (c == kComponent) component = optarg;
    else if (c >= kText && c < kText + 6) texts[c - kText] = optarg;
    else if (c >= kNumber && c < kNumber + 10) numbers[c - kNumber] = OSLStrToU32(optarg, 0);
    else if (c == kDataText) {
      data = optarg;
      haveData = true;
    } else if (c == kDataFile) {
      std::ifstream in(optarg, std::ios::binary);
      if (!in) {
        fprintf(stderr, "evpost: cannot read %s\n", optarg);
        return 1;
      }
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      haveData = true;
    } else if (c == kSync) sync = true;
    else {
      Usage();
      return 2;
    }
  }
  if (optind != argc) {
    Usage();
    return 2;
  }

  int error = 0;
  LogHandle handle = LogOpen(cert, key, EVPOST_PEM_FILES, &error);
  if (!handle) {
    fprintf(stderr, "evpost: could not connect to the logging server, error %d\n", error);
    return 1;
  }
  int status = 0;
  for (uint32_t i = 0; i < numbers[kCount]; ++i) {
    int ok = EvPostExt(handle, component, numbers[kId], int(numbers[kSeverity]), int(numbers[kGrouping]),
                       sync ? EVPOST_SYNCHRONOUS : 0, texts[0], int(numbers[kOrigType]), texts[1],
                       int(numbers[kTargetType]), texts[2], texts[3], texts[4], texts[5], numbers[kValue1],
                       numbers[kValue2], numbers[kValue3], int(numbers[kMime]),
                       haveData ? uint32_t(data.size()) : 0, haveData ? data.data() : nullptr);
    if (!ok) {
      fprintf(stderr, "evpost: event %u was not sent\n", i + 1);
      status = 1;
      break;
    }
  }
  LogClose(handle);
  return status;
}
