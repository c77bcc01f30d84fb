// Builds EventRecords for driver tests the way tessald does: header words,
// parts packed into the payload, pointers placed by EventPlaceParts.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taudit/eventrecord.h"

struct TestEvent {
  std::string component = "Tessal Audit\\Engine";
  std::optional<std::string> originator, target, subTarget, text1, text2, text3;
  std::optional<std::vector<uint8_t>> data;
  bool largeData = false;  // data in its own buffer, outside the record
  EventHeader header{};
  uint32_t serverTimestamp = 0;
  uint32_t sourceIP = 0;
  const char* filterName = nullptr;

  // The record stays valid as long as this TestEvent lives and is unchanged.
  EventRecord* Build() {
    record_ = std::make_unique<EventRecord>();
    memset(record_.get(), 0, sizeof(EventRecord));
    EventHeader& h = record_->Header;
    h = header;
    h.Flags &= ~uint32_t(EVF_TEXT1 | EVF_TEXT2 | EVF_TEXT3 | EVF_ORIGINATOR | EVF_TARGET |
                         EVF_SUBTARGET | EVF_DATA | EVF_LARGE_DATA);
    uint32_t at = 0;
    auto put = [&](const std::optional<std::string>& text, uint32_t flag, uint32_t EventHeader::*length) {
      if (!text) return;
      h.Flags |= flag;
      h.*length = uint32_t(text->size() + 1);
      memcpy(record_->Payload + at, text->c_str(), text->size() + 1);
      at += h.*length;
    };
    put(std::optional<std::string>(component), 0, &EventHeader::ComponentLength);
    put(originator, EVF_ORIGINATOR, &EventHeader::OriginatorLength);
    put(target, EVF_TARGET, &EventHeader::TargetLength);
    put(subTarget, EVF_SUBTARGET, &EventHeader::SubTargetLength);
    put(text1, EVF_TEXT1, &EventHeader::Text1Length);
    put(text2, EVF_TEXT2, &EventHeader::Text2Length);
    put(text3, EVF_TEXT3, &EventHeader::Text3Length);
    uint8_t* large = nullptr;
    if (data) {
      h.Flags |= EVF_DATA;
      h.DataSize = uint32_t(data->size());
      if (largeData) {
        h.Flags |= EVF_LARGE_DATA;
        large_ = *data;
        large = large_.data();
      } else {
        if (!data->empty()) memcpy(record_->Payload + at, data->data(), data->size());
        at += h.DataSize;
      }
    }
    EXPECT_EQ(EventPlaceParts(record_.get(), at, large), 1);
    record_->ServerTimestamp = serverTimestamp;
    record_->SourceIP = sourceIP;
    record_->FilterName = filterName;
    return record_.get();
  }

 private:
  std::unique_ptr<EventRecord> record_;
  std::vector<uint8_t> large_;
};
