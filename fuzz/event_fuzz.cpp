// Event requests as they come off the wire: the request words, the header,
// the payload and its placement into a record, with the checks that event
// reception makes before it places a record's parts.
#include <string.h>

#include "fuzz.h"
#include "taudit/eventrecord.h"
#include "taudit/eventwire.h"
#include "taudit/logprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < REQUEST_BYTES) return 0;
  uint32_t command, argument;
  DecodeRequest(data, &command, &argument);
  data += REQUEST_BYTES;
  size -= REQUEST_BYTES;
  size_t headerBytes = command == LOGP_REQ_SHORT_EVENT ? EVENT_SHORT_HEADER_BYTES : EVENT_HEADER_BYTES;
  if (argument < headerBytes || size < headerBytes) return 0;
  static EventRecord record;
  memset(&record, 0, sizeof record);
  DecodeEventHeader(data, headerBytes, &record.Header);
  const EventHeader& h = record.Header;
  uint64_t large = (h.Flags & EVF_LARGE_DATA) ? h.DataSize : 0;
  uint64_t rest = uint64_t(argument) - headerBytes;
  if (rest < large) return 0;
  uint64_t payload = rest - large;
  if (payload > EVENT_PAYLOAD_BYTES || EventInlinePartBytes(h) > payload) return 0;
  size_t have = size - headerBytes;
  if (payload > have) return 0;
  memcpy(record.Payload, data + headerBytes, size_t(payload));
  std::string largeData;
  if (large) {
    if (large > have - payload) return 0;
    largeData.assign(reinterpret_cast<const char*>(data + headerBytes + payload), size_t(large));
  }
  EventPlaceParts(&record, uint32_t(payload),
                  large ? reinterpret_cast<uint8_t*>(largeData.data()) : nullptr);
  return 0;
}
