// A reset channel's life: Init, the comparison and write-back of
// ProcessEvent, Shutdown.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "chvcvr.h"
#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"
#include "taudit/osl.h"

namespace {

bool Matches(const char* text, const char* attribute) {
  return text != nullptr && CVRQuickCmp(text, attribute);
}

// Step 1: the event's object and attribute for this item, or false. The
// first match wins: Text2 names the attribute (object Text1), else Text1
// (object Text2), else SubTarget (object Target).
bool FindMatch(const EventRecord* e, const CVRResetItem& item, const char** object, const char** attribute) {
  if (Matches(e->Text2, item.matchAttribute)) {
    *object = e->Text1, *attribute = e->Text2;
  } else if (Matches(e->Text1, item.matchAttribute)) {
    *object = e->Text2, *attribute = e->Text1;
  } else if (Matches(e->SubTarget, item.matchAttribute)) {
    *object = e->Target, *attribute = e->SubTarget;
  } else {
    return false;
  }
  return true;
}

bool ValuePointerLess(const char* a, const char* b) { return CVRCompareStrings(&a, &b) < 0; }

// Step 4: whether the values read differ from the item's. The list's own
// pointer array belongs to the directory library, so a copy is sorted.
bool Differ(const DXBValueStruct* read, int count, const DXBValueStruct* wanted) {
  if (count < 0 || unsigned(count) != wanted->Count) return true;
  const char* small[8];
  std::vector<const char*> large;
  const char** sorted = small;
  if (count > int(std::size(small))) {
    large.resize(size_t(count));
    sorted = large.data();
  }
  std::copy(read->Values, read->Values + count, sorted);
  if (count >= 2) std::sort(sorted, sorted + count, ValuePointerLess);
  for (int i = 0; i < count; ++i)
    if (!CVRQuickCmp(sorted[i], wanted->Values[i])) return true;
  return false;
}

void ReleaseChannel(CVRChannel* c) {
  for (uint32_t i = 0; i < c->itemCount; ++i) {
    free(c->items[i].matchAttribute);
    DXBDestroyValueStruct(c->items[i].values);
  }
  free(c->items);
  DXBDestroyValueStruct(c->workList);
  if (c->context != nullptr) DXBRelease(c->context);
  DriverDelete(c);
}

}  // namespace

int CVRInit(DriverInitBlock* block) {
  CVRChannel* c = DriverBeginInit<CVRChannel>(block);
  if (c == nullptr) return 0;
  if (!DriverReadChannelConfiguration(block, c, CVRReadConfiguration)) return 0;
  return DriverFinishInit(block, c);
}

int CVRProcessEvent(const EventRecord* event, CVRChannel* c) {
  DriverSetTGid();
  if (event == nullptr || c == nullptr) return 1;
  std::lock_guard<std::mutex> hold(c->lock);
  for (uint32_t i = 0; i < c->itemCount; ++i) {
    const CVRResetItem& item = c->items[i];
    const char* object;
    const char* attribute;
    if (!FindMatch(event, item, &object, &attribute)) continue;
    // No object, or a name that does not convert: nothing is read or
    // written, so an unnamed or cut name never reaches the directory.
    if (CVRX500toDXB(object, c->name, c->tree) <= 0) continue;
    int count = item.type == CVR_TYPE_NAME ? DXBReadDN(c->name, attribute, c->workList)
                                           : DXBRead(c->name, attribute, c->workList);
    bool differ = Differ(c->workList, count, item.values);
    DXBFreeValues(c->workList);
    if (differ) DXBWriteTyped(c->name, item.writeAttribute, item.type, item.values);
  }
  return 1;
}

int CVRShutdown(CVRChannel* c) { return DriverShutdownChannel(c, ReleaseChannel); }
