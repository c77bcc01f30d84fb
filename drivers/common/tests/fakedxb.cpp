// In-memory directory reads for unit tests (see fakedxb.h).
#include "fakedxb.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <mutex>

#include "dxb.h"

namespace {

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

std::mutex lock;
std::map<std::string, std::map<std::string, std::vector<std::string>, NoCase>, NoCase> objects;
std::map<std::string, int, NoCase> reads;
bool failCreate = false;

void Empty(DXBValueStruct* list) {
  for (unsigned i = 0; i < list->Count; ++i) free(list->Values[i]);
  free(list->Values);
  list->Values = nullptr;
  list->Count = 0;
}

}  // namespace

namespace fakedxb {

void Clear() {
  std::lock_guard<std::mutex> hold(lock);
  objects.clear();
  reads.clear();
  failCreate = false;
}

void Set(const std::string& object, const std::string& attribute,
         const std::vector<std::string>& values) {
  std::lock_guard<std::mutex> hold(lock);
  objects[object][attribute] = values;
}

void FailCreate(bool fail) {
  std::lock_guard<std::mutex> hold(lock);
  failCreate = fail;
}

int Reads(const std::string& attribute) {
  std::lock_guard<std::mutex> hold(lock);
  return reads[attribute];
}

}  // namespace fakedxb

extern "C" {

DXBValueStruct* DXBCreateValueStruct(DXBContext context, const char*) {
  std::lock_guard<std::mutex> hold(lock);
  if (failCreate) return nullptr;
  DXBValueStruct* list = static_cast<DXBValueStruct*>(calloc(1, sizeof(DXBValueStruct)));
  list->Context = context;
  return list;
}

int DXBDestroyValueStruct(DXBValueStruct* list) {
  if (list == nullptr) return 1;
  Empty(list);
  free(list);
  return 1;
}

int DXBRead(const char* object, const char* attribute, DXBValueStruct* list) {
  std::lock_guard<std::mutex> hold(lock);
  Empty(list);
  ++reads[attribute];
  auto o = objects.find(object);
  if (o == objects.end()) return list->LastError = DXB_ERR_NO_SUCH_ENTRY, 0;
  auto a = o->second.find(attribute);
  if (a == o->second.end() || a->second.empty()) return list->LastError = DXB_ERR_NO_SUCH_VALUE, 0;
  list->Values = static_cast<char**>(calloc(a->second.size(), sizeof(char*)));
  for (const std::string& v : a->second) list->Values[list->Count++] = strdup(v.c_str());
  list->LastError = 0;
  return int(list->Count);
}
}
