// The contract between tessald and a channel driver library.
//
// A driver library <name>.so exports three entry points named by its upper-cased
// base name: <NAME>Init(DriverInitBlock*), <NAME>ProcessEvent(EventRecord*, handle)
// and <NAME>Shutdown(handle), plus the global int TGid. Everything else in a
// driver is hidden (the project builds with hidden visibility), because the
// host loads drivers with RTLD_GLOBAL and they must never bind each other's
// globals.
//
// The DriverInitBlock lives in tessald for the duration of one Init call.
// Bytes 0 to 1311 are zeroed before the inputs are filled in, so every output
// reads 0 unless the driver writes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "taudit/eventrecord.h"

// Marks a symbol that a shared library exports (entry points, TGid, the
// C interfaces of the platform libraries).
#define TAUDIT_EXPORT __attribute__((visibility("default")))

struct DXBContextRec;   // the directory library's context (platform/dxb)
struct DXBValueStruct;  // the directory library's value list

constexpr uint32_t DRIVER_CHANNEL_DN_BYTES = 1024;
constexpr uint32_t DRIVER_ERROR_TEXT_BYTES = 256;
constexpr uint32_t DRIVER_ARGUMENTS_BYTES = 256;
constexpr uint32_t DRIVER_CAP_MAX_DATA_SIZE = 0x1;  // Capabilities bit 0: MaxDataSize is valid
constexpr uint32_t DRIVER_DEFAULT_MAX_DATA_SIZE = 3072;
constexpr size_t DRIVER_ZEROED_BYTES = 1312;  // bytes 0..1311 are cleared before Init

struct DriverInitBlock {
  DXBContextRec* Directory;                // in: the server's logged-in context
  char ChannelDN[DRIVER_CHANNEL_DN_BYTES];  // in: the channel object's name
  char ErrorText[DRIVER_ERROR_TEXT_BYTES];  // out: why Init failed
  void* DriverHandle;                      // out: given back to ProcessEvent and Shutdown
  uint32_t Capabilities;                   // out: DRIVER_CAP_MAX_DATA_SIZE
  uint32_t MaxDataSize;                    // out: largest LargeData size the channel takes
  const DXBValueStruct* ApplicationDNs;    // in: names of the loaded application objects
  char Arguments[DRIVER_ARGUMENTS_BYTES];  // in: TAuditDriverArguments, first value
};

static_assert(offsetof(DriverInitBlock, Directory) == 0);
static_assert(offsetof(DriverInitBlock, ChannelDN) == 8);
static_assert(offsetof(DriverInitBlock, ErrorText) == 1032);
static_assert(offsetof(DriverInitBlock, DriverHandle) == 1288);
static_assert(offsetof(DriverInitBlock, Capabilities) == 1296);
static_assert(offsetof(DriverInitBlock, MaxDataSize) == 1300);
static_assert(offsetof(DriverInitBlock, ApplicationDNs) == 1304);
static_assert(offsetof(DriverInitBlock, Arguments) == DRIVER_ZEROED_BYTES);
static_assert(sizeof(DriverInitBlock) == 1568);

extern "C" {
typedef int (*DriverInitEntry)(DriverInitBlock* block);
typedef int (*DriverProcessEventEntry)(EventRecord* event, void* handle);
typedef int (*DriverShutdownEntry)(void* handle);
}
