// The translation of host events into audit events: EventHandler's dispatch
// on the host event type and the rule of each type.
//
// Not built yet: every event is dropped.
#include "quilinst.h"

void TranslateEvent(uint32_t, uint32_t, const void*, intptr_t) {}
