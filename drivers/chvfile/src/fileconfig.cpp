// Reading a file channel's settings from its channel object.
#include <string.h>

#include "chvfile.h"
#include "dxb.h"
#include "taudit/drivervalues.h"
#include "taudit/osl.h"

namespace {

// A rolled log's name adds "/l" + date + "." + extension to the directory.
constexpr size_t kLongestSuffix = sizeof "/l021217.000";

}  // namespace

int FileReadConfiguration(DXBContextRec* directory, FileChannel* c, const char* dn) {
  DriverValueList values(directory);
  if (values.list == nullptr) return 0;

  if (const char* dir = values.First(dn, "TAuditFileLogDir"); dir != nullptr && *dir != '\0') {
    // The suffix size counts its NUL, 13 bytes in all, so a directory that passes leaves room for
    // a full rolled name and for the shorter "/log".
    if (strlen(dir) + kLongestSuffix > FILE_PATH_BYTES) return 0;
    OSLCopyText(c->directory, dir);
  }
  FileMakeLogPath(c->directory);

  if (const char* age = values.First(dn, "TAuditFileMaxAge")) {
    // Zero keeps the age that FileInit took from LogMaxAge.
    uint32_t seconds = OSLStrToU32(age, 10);
    if (seconds != 0) c->maxAge = seconds;
  }
  // All channels share one monitor interval, and this only lowers it: a max age of 3600 brings
  // 86400 down to 1800.
  uint32_t half = c->maxAge / 2;
  if (half < LogfileMonitorInterval.load()) LogfileMonitorInterval.store(half);

  if (const char* size = values.First(dn, "TAuditFileMaxSize")) {
    uint32_t bytes = OSLStrToU32(size, 10);
    if (bytes != 0) c->maxSize = bytes;
  }
  if (const char* language = values.First(dn, "TAuditLanguage"); language != nullptr && *language)
    OSLCopyText(c->language, language);

  int count = DXBRead(dn, "TAuditConfiguration", values.list);
  // Values apply in list order, so the last "translate" or "raw" decides.
  for (int i = 0; i < count; ++i) FileApplyConfiguration(c, values.list->Values[i]);
  return 1;
}
