// The critical-value-reset driver chvcvr: guards attribute values in the
// directory. Each channel holds a reset list (TAuditCVRResetList), one item
// per value: an attribute and the values it must hold. When an event reports
// a change of such an attribute, the driver reads the attribute of the object
// the event names and, when its values differ from the configured ones,
// writes the configured values back, under a directory login of its own
// (TAuditCVRObject and its scrambled password TAuditCVRCredentials), so its
// writes carry that object's rights and no more.
//
// The code is a static library (chvcvr_core) so that the unit tests can count
// its directory calls; chvcvr.so adds only the three exported entry points.
//
// Locks: a channel's lock serialises its ProcessEvent calls (the work list
// and the name buffer are the channel's). No monitor thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <span>

#include "dxb.h"
#include "taudit/driverabi.h"

// The converted directory name of one event or one 'B' value: at most this
// many characters (and its NUL). A name that does not fit is refused, never
// cut: a cut backslash name names another object.
constexpr size_t CVR_NAME_CHARS = 259;
// The login name read from TAuditCVRObject: at most this many characters.
constexpr size_t CVR_LOGIN_CHARS = 271;

// Item types: the item's letter minus 'A'. 'B' items hold directory names;
// every other type is written as text, its number passed on to the write.
constexpr int32_t CVR_TYPE_TEXT = 0;
constexpr int32_t CVR_TYPE_NAME = 1;

struct CVRResetItem {
  int32_t type;
  char* matchAttribute;  // owned (DriverAllocate)
  char* writeAttribute;  // points into matchAttribute's block, or at it
  DXBValueStruct* values;  // on the channel's context; sorted with CVRCompareStrings
};

struct CVRChannel {
  DXBContext context;        // the driver's own login; NULL when none is held
  DXBValueStruct* workList;  // on context: the values read in one comparison; guarded by lock
  uint32_t itemCount;        // fixed after Init
  CVRResetItem* items;       // fixed after Init
  char name[CVR_NAME_CHARS + 1];  // the last converted name; guarded by lock
  // The tree name, read once at Init (the tree does not change under a
  // running server); fixed after Init.
  char tree[DXB_TREE_NAME_BYTES];
  std::mutex lock;
};

int CVRInit(DriverInitBlock* block);
int CVRProcessEvent(const EventRecord* event, CVRChannel* channel);
int CVRShutdown(CVRChannel* channel);

// Reads the channel object's settings on the server's context and logs in as
// the configured identity; 1, or 0 with whatever was built left in the
// channel for Shutdown.
int CVRReadConfiguration(DXBContext directory, CVRChannel* channel, const char* channelDN);

// Parses one reset-list value into item (whose values list is already made
// and empty); 1 when the value yields an item. text may be altered. 'B'
// values are converted with CVRX500toDXB through nameBuffer.
int CVRParseResetItem(CVRResetItem* item, char* text, std::span<char> nameBuffer, const char* tree);

// Turns a dotted name (most specific component first) into the absolute
// backslash name of tree in output. Returns the length of the output name;
// 0 with an empty output for an absent or empty name; -1, with an empty
// output, when the name does not fit output or is no name (an empty
// component, a trailing backslash). Within a component a backslash takes the
// next character as it stands, so an escaped dot is a dot of that component;
// a leading naming type (CN=, OU=, O=, L=, C=, any case) is dropped.
int CVRX500toDXB(const char* dotted, std::span<char> output, const char* tree);

// The sort order of values: ASCII upper case compared, the first difference
// decides (-1 or 1), a text that ends first sorts first; 0 for equal texts.
int CVRCompareStrings(const char* const* a, const char* const* b);
// 1 when the texts are equal ignoring ASCII case, else 0.
int CVRQuickCmp(const char* a, const char* b);
