// The test channel driver testdriver.so and the reader of its call log.
//
// testdriver.so is a real channel driver (entry points TESTDRIVERInit,
// TESTDRIVERProcessEvent, TESTDRIVERShutdown, and TGid), loaded through the
// channel-driver host like any other. Configure a channel object with
// TAuditDriverName "testdriver" and these TAuditDriverArguments, blank-
// separated words in any order:
//
//   log=PATH       append one line per entry-point call to the file PATH
//                  (created when missing); without it nothing is recorded,
//                  which makes a channel that does nothing
//   fail=N         ProcessEvent returns 0 for this channel's first N calls
//   fail=always    ProcessEvent always returns 0
//   failafter=K    the first K calls succeed before fail= applies
//   block=PATH     ProcessEvent waits while the file PATH exists (polled every
//                  5 ms), before it records and answers; it logs WAIT first
//   blockid=N      block= holds only events whose EventID is N (0x... or decimal)
//   initblock=PATH Init waits while the file PATH exists (polled every 5 ms)
//   delay=MS       ProcessEvent sleeps MS milliseconds in each call
//   maxdata=N      Init declares Capabilities bit 0 and MaxDataSize N
//   nohandle       with initfail: Init fails before it stores a handle, so the
//                  host's Shutdown gets NULL
//   initfail=TEXT  Init fails with ErrorText TEXT; TEXT is the rest of the
//                  arguments, blanks included, so this word comes last
//
// Log lines (one write each, so lines of several threads and processes never
// mix), words separated by one blank:
//   INIT seq= pid= thread= channel= handle= result= args= error=
//   EVENT seq= pid= thread= channel= handle= call= result= datasize= filter=
//         record= data=
//   SHUTDOWN seq= pid= thread= channel= handle=
//   WAIT seq= pid= thread= channel= handle=   (ProcessEvent held by block=)
// thread is the kernel thread id; handle is the instance address in hex (0
// for none); call counts this channel's ProcessEvent calls from 1; datasize is
// DataSize as the call saw it; record is the hex of bytes 0 to 5143 of the
// record; data the hex of the DataSize bytes at Data ("-" when Data is NULL);
// filter is "-" when FilterName is NULL. Texts (channel, args, error, filter)
// are percent-encoded: bytes outside "!" to "~", and "%", "=" and "-" alone,
// as %XX. A SHUTDOWN with a NULL handle is written to the log of the last
// Init that named one.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "taudit/eventrecord.h"

// Bytes of the record that the log holds: everything but the native pointers.
constexpr size_t TESTDRIVER_RECORD_BYTES = 5144;

struct TestDriverCall {
  std::string Op;  // "INIT", "EVENT" or "SHUTDOWN"
  uint64_t Seq = 0;  // order of the calls within one loaded library
  long Pid = 0;
  long Thread = 0;
  std::string Channel;
  std::string Handle;
  int Call = 0;    // EVENT: this channel's call number
  int Result = 0;  // INIT, EVENT
  uint32_t DataSize = 0;  // EVENT
  bool HasFilter = false;
  std::string Filter;
  std::vector<uint8_t> Record;  // EVENT: TESTDRIVER_RECORD_BYTES bytes
  bool HasData = false;
  std::vector<uint8_t> Data;
  std::string Arguments;  // INIT
  std::string Error;      // INIT

  // EVENT: the record's header, decoded from Record.
  EventHeader Header() const;
  // EVENT: a text part by its payload offset and length (without the NUL).
  std::string PayloadText(uint32_t offset, uint32_t length) const;
};

// Every call in the log file, in file order; empty when the file is missing.
std::vector<TestDriverCall> ReadTestDriverLog(const std::string& path);

// Only the calls of one kind ("EVENT", ...), optionally of one channel.
std::vector<TestDriverCall> TestDriverCalls(const std::vector<TestDriverCall>& all,
                                            const std::string& op,
                                            const std::string& channel = "");
