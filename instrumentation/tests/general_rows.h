// The rows of the general-record event types as the tests expect them,
// written from the tables of the translation rules (not from the module's
// own table), for the in-process and the end-to-end tests alike.
#pragma once

#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

namespace generalrows {

// The rows of the general types: type, component, originator (P2, or N0 for none
// with type 0), target, subtarget (E24: entry name of +24, S32: schema name of
// +32, RT: record text behind the pointer, U48 and I48: the UTF-16 and 8-bit
// texts inside the record, "": the empty text, -: none), value1 and value2 (the
// word at that offset, - none). The event numbers follow from the type.
inline const char* const kGeneralRows = R"(
59 Object P2 E24 E28 - -
62 Object P2 E24 - - -
63 Object P2 E24 E28 - -
64 Object P2 E24 - 28 -
90 Object P2 E24 E28 - -
99 Object P2 E24 - - -
101 Object P2 E28 - - -
108 Object P2 E28 - - -
113 Object P2 E28 - - -
114 Object P2 E24 - - -
122 Object P2 RT - - -
125 Object P2 E28 - - -
126 Object P2 E28 - - -
129 Object P2 E24 RT - -
135 Object P2 E24 - - -
141 Object P2 E32 E36 - -
142 Object P2 E36 - 32 -
151 Object P2 E24 - 32 36
152 Object P2 E24 - - -
153 Object P2 E24 E32 - -
154 Object P2 E24 E32 - -
157 Object P2 E28 - - -
159 Object P2 E24 - 28 32
161 Object P2 E24 E32 - -
164 Object P2 E24 E28 32 -
60 Replica P2 E24 - 24 -
61 Replica P2 E28 E24 32 -
65 Replica P2 E24 - - -
66 Replica P2 E24 E28 - -
70 Replica P2 E24 U48 - -
71 Replica P2 E24 - - -
72 Replica P2 E24 - - -
73 Replica P2 E24 - 28 32
74 Replica P2 - - 24 28
75 Replica P2 E24 - - -
76 Replica P2 - - 24 28
78 Replica P2 E28 E24 32 36
79 Replica P2 E28 E24 32 36
103 Replica P2 E24 E28 32 -
104 Replica P2 E24 E28 - -
110 Replica P2 E24 - - -
111 Replica P2 E24 - - -
112 Replica P2 E24 - - -
127 Replica P2 E28 - - -
128 Replica P2 E28 - - -
130 Replica P2 E28 RT - -
136 Replica P2 E24 E28 - -
137 Replica P2 E24 - - -
138 Replica P2 E24 - - -
67 Partition P2 E24 E28 32 -
77 Partition P2 E24 E28 - -
80 Partition P2 E24 - 28 32
81 Partition P2 E24 - 28 -
86 Partition P2 E24 E28 - -
87 Partition P2 E24 - - -
88 Partition P2 E24 - - -
94 Partition P2 - - - -
95 Partition P2 - - - -
96 Partition P2 I48 - - -
97 Partition P2 E24 E28 32 -
98 Partition P2 - - - -
105 Partition P2 E24 E28 - -
106 Partition P2 E24 E28 - -
109 Partition P2 E24 - - -
131 Partition P2 E24 - - -
132 Partition P2 E24 - - -
133 Partition P2 E24 - - -
139 Partition P2 E24 - - -
143 Partition P2 E24 RT - -
144 Partition P2 E24 E28 - -
145 Partition P2 E24 E28 - -
160 Partition P2 E24 E28 36 32
162 Partition P2 E24 E28 - -
68 Schema P2 U48 - - -
69 Schema P2 U48 - - -
89 Schema P2 - - 24 -
116 Schema P2 RT - - -
117 Schema P2 RT - - -
118 Schema P2 RT - - -
119 Schema P2 RT - - -
120 Schema P2 RT - - -
140 Schema P2 E24 - - -
146 Schema P2 E24 E28 - -
147 Schema P2 E24 E28 - -
148 Schema P2 E24 E28 - -
53 Agent N0 - - 24 -
54 Agent N0 - - 24 -
56 Agent P2 - - 24 -
91 Agent P2 - - 24 -
121 Agent P2 E28 - - -
150 Agent P2 E24 - - -
55 Bindery P2 - - 24 -
156 Bindery P2 E28 - 32 -
84 Misc P2 E24 - - -
85 Misc P2 E24 - - -
123 Attribute P2 E28 RT - -
)";

// The rows of types 167 to 188 in the general record, with their numbers.
inline const char* const kLateRows = R"(
167 0342 Agent N0 - - 24 28
171 0345 Bindery P2 E24 - - -
172 0346 Bindery P2 E24 - - -
174 0348 Schema P2 E24 - - -
178 0349 Object P2 E28 RT - -
181 034E Replica P2 E24 E28 - -
185 034F Partition P2 E24 E28 - -
188 0351 Object P2 E24 - 28 -
)";

inline uint32_t GeneralNumber(uint32_t type) {
  if (type <= 65) return 0x0200 + type - 52;
  if (type <= 99) return 0x0200 + type - 51;
  return 0x0300 + type - 99;
}

struct GeneralCase {
  uint32_t Type, Number;
  std::string Component, Originator, Target, SubTarget, Value1, Value2;
};

inline std::vector<GeneralCase> ParseRows(const char* text, bool numbered) {
  std::vector<GeneralCase> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    GeneralCase c;
    fields >> c.Type;
    if (numbered) {
      std::string number;
      fields >> number;
      c.Number = uint32_t(std::stoul(number, nullptr, 16));
    } else {
      c.Number = GeneralNumber(c.Type);
    }
    fields >> c.Component >> c.Originator >> c.Target >> c.SubTarget >> c.Value1 >> c.Value2;
    rows.push_back(c);
  }
  return rows;
}

}  // namespace generalrows
