// Reader of testdriver.so's call log (format in testdriver.h).
#include <fstream>
#include <sstream>

#include "taudit/eventwire.h"
#include "testdriver.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

std::string Decode(const std::string& text, bool* present) {
  if (present) *present = text != "-";
  if (text == "-" || text == "%00") return "";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<uint8_t> Bytes(const std::string& hex, bool* present) {
  *present = hex != "-";
  std::vector<uint8_t> out;
  if (!*present) return out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(HexDigit(hex[i]) * 16 + HexDigit(hex[i + 1])));
  return out;
}

}  // namespace

EventHeader TestDriverCall::Header() const {
  EventHeader h{};
  if (Record.size() >= EVENT_HEADER_BYTES) DecodeEventHeader(Record.data(), EVENT_HEADER_BYTES, &h);
  return h;
}

std::string TestDriverCall::PayloadText(uint32_t offset, uint32_t length) const {
  size_t from = EVENT_PAYLOAD_OFFSET + size_t(offset);
  if (length == 0 || from + length > Record.size()) return "";
  return std::string(reinterpret_cast<const char*>(Record.data() + from), length - 1);
}

std::vector<TestDriverCall> ReadTestDriverLog(const std::string& path) {
  std::vector<TestDriverCall> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    TestDriverCall c;
    words >> c.Op;
    std::string word;
    while (words >> word) {
      size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      bool present = false;
      if (key == "seq") c.Seq = std::stoull(value);
      else if (key == "pid") c.Pid = std::stol(value);
      else if (key == "thread") c.Thread = std::stol(value);
      else if (key == "channel") c.Channel = Decode(value, nullptr);
      else if (key == "handle") c.Handle = value;
      else if (key == "call") c.Call = std::stoi(value);
      else if (key == "result") c.Result = std::stoi(value);
      else if (key == "datasize") c.DataSize = uint32_t(std::stoul(value));
      else if (key == "filter") c.Filter = Decode(value, &c.HasFilter);
      else if (key == "record") c.Record = Bytes(value, &present);
      else if (key == "data") c.Data = Bytes(value, &c.HasData);
      else if (key == "args") c.Arguments = Decode(value, nullptr);
      else if (key == "error") c.Error = Decode(value, nullptr);
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<TestDriverCall> TestDriverCalls(const std::vector<TestDriverCall>& all,
                                            const std::string& op, const std::string& channel) {
  std::vector<TestDriverCall> out;
  for (const TestDriverCall& c : all)
    if (c.Op == op && (channel.empty() || c.Channel == channel)) out.push_back(c);
  return out;
}
