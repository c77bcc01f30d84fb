// The one reader of host event records. Every translation rule reads every
// word, pointer, inline text and value of the record the host handed to
// EventHandler through it, so that nothing is read past the record's `size`:
// a field that lies (partly) past the end reads as absent (word 0, pointer
// NULL, text empty, no bytes), and the rule goes on as its failure handling
// says. Words and pointers are read by the host header's bounded readers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <span>

#include "quillon.h"

class HostRecord {
 public:
  HostRecord(const void* record, uint32_t size)
      : bytes_(static_cast<const uint8_t*>(record)), size_(record ? size : 0) {}

  size_t Size() const { return size_; }
  const uint8_t* Start() const { return bytes_; }

  // The 32-bit word at `offset`; 0 when it is not wholly inside the record.
  uint32_t Word(size_t offset) const { return HVXRecordWord(bytes_, size_, offset); }

  // The pointer stored at `offset`; NULL when it is not wholly inside the record.
  const void* Pointer(size_t offset) const { return HVXRecordPointer(bytes_, size_, offset); }

  // The bytes from `offset` on, at most `length` of them, within the record.
  std::span<const uint8_t> Bytes(size_t offset, size_t length) const {
    if (offset >= size_) return {};
    size_t held = size_ - offset;
    return {bytes_ + offset, length < held ? length : held};
  }

  // The 8-bit text from `offset` copied into `out` (capacity bytes, at least 1):
  // it ends at its NUL, at the record's end or at capacity - 1 bytes, whichever
  // comes first, and a cut text ends at its last whole UTF-8 character.
  // Returns the length written (the NUL follows it).
  size_t InlineText(size_t offset, char* out, size_t capacity) const;

  // The UTF-16 text from `offset` converted to UTF-8 into `out`: it ends at its
  // zero unit or the record's end, and stops at the last whole character that
  // fits before the NUL. Returns the length written.
  size_t InlineUTF16(size_t offset, char* out, size_t capacity) const;

 private:
  const uint8_t* bytes_;
  size_t size_;
};

// Copies at most `length` bytes of 8-bit text (ending at its NUL) into `out`
// (capacity bytes, at least 1) and ends it with a NUL; a text cut short by the
// length or the capacity ends at its last whole UTF-8 character.
size_t CopyText8(const uint8_t* text, size_t length, char* out, size_t capacity);

// The length of a UTF-8 text whose last (possibly incomplete) character is
// dropped when it is not whole.
size_t WholeUTF8(const char* text, size_t length);
