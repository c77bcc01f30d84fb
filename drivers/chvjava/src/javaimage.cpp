// What the class receives: the record's bytes and its pointers as words of
// the 32-bit layout; and the Init argument as a Java string.
#include <string.h>

#include <vector>

#include "chvjava.h"

namespace {

// Flattens a record into a byte image with 32-bit pointer words, and turns a UTF-8 argument into a
// Java string. JavaBuildImage copies everything in front of the first pointer, then writes one
// little-endian word per pointer, so no native address reaches the class. JavaNewString decodes by
// hand because JNI's NewStringUTF expects modified UTF-8, which encodes characters beyond U+FFFF
// differently.
void PutWord(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v), at[1] = uint8_t(v >> 8), at[2] = uint8_t(v >> 16), at[3] = uint8_t(v >> 24);
}

// 0 for none; the offset in the image for a part in the payload; else
// JAVA_POINTER_OUTSIDE.
uint32_t PointerWord(const EventRecord* e, const void* p) {
  if (p == nullptr) return 0;
  const uint8_t* at = static_cast<const uint8_t*>(p);
  const uint8_t* payload = e->Payload;
  // The end is exclusive: a pointer just past the payload counts as outside.
  if (at >= payload && at < payload + sizeof e->Payload)
    return uint32_t(offsetof(EventRecord, Payload) + size_t(at - payload));
  return JAVA_POINTER_OUTSIDE;
}

}  // namespace

static_assert(offsetof(EventRecord, FilterName) == JAVA_IMAGE_BYTES - 4 * JAVA_IMAGE_POINTER_WORDS,
              "the image's pointer words stand where the record's pointers begin");

void JavaBuildImage(const EventRecord* e, uint8_t image[JAVA_IMAGE_BYTES]) {
  constexpr size_t kBytes = offsetof(EventRecord, FilterName);
  memcpy(image, e, kBytes);
  // This order is the layout: Data, at index 8, lands 32 bytes after the first pointer word.
  const void* pointers[JAVA_IMAGE_POINTER_WORDS] = {e->FilterName, e->Component, e->Originator, e->Target,
                                                    e->SubTarget,  e->Text1,     e->Text2,      e->Text3,
                                                    e->Data,       e->Signature, e->AckSignal,  e->Next};
  for (size_t i = 0; i < JAVA_IMAGE_POINTER_WORDS; ++i) PutWord(image + kBytes + 4 * i, PointerWord(e, pointers[i]));
}

jstring JavaNewString(JNIEnv* env, const char* utf8) {
  std::vector<jchar> units;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
  while (*p != '\0') {
    uint32_t c = *p;
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    bool valid = extra >= 0;
    if (valid) {
      c &= extra == 0 ? 0x7F : 0x3F >> extra;
      for (int i = 1; i <= extra; ++i) {
        // The closing NUL fails this test too, so a truncated sequence never reads past the
        // string.
        if ((p[i] & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        c = c << 6 | (p[i] & 0x3F);
      }
      // Rejects overlong forms: C0 80 decodes to 0, below the minimum 0x80.
      valid = valid && c >= minimum[extra] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    }
    if (!valid) {
      units.push_back(0xFFFD);  // one unit per bad byte
      ++p;
      continue;
    }
    p += 1 + extra;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      c -= 0x10000;
      units.push_back(jchar(0xD800 + (c >> 10)));
      units.push_back(jchar(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(jchar(c));
    }
  }
  return env->NewString(units.data(), jsize(units.size()));
}
