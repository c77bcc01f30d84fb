// The entries, schema items and connections that fakehost.cpp knows.
#pragma once

#include <stdint.h>

constexpr uint32_t FAKE_ALICE = 7;      // alice.Users.ORG
constexpr uint32_t FAKE_ACCENT = 8;     // hélène.ORG
constexpr uint32_t FAKE_CN = 100;       // attribute "CN"
constexpr uint32_t FAKE_MEMBER = 200;   // attribute "Member"
constexpr uint32_t FAKE_CONN_TCP = 5;   // type 9: 01 BB C0 A8 00 01
constexpr uint32_t FAKE_CONN_ZQT = 6;   // type 0: 80 01 FF
constexpr uint32_t FAKE_CONN_IP = 10;   // type 1: 01 BB 0A 01 02 03
constexpr uint32_t FAKE_CONN_LONG = 11; // type 0, length 60 (more than the buffer)
