// SPDX-License-Identifier: MIT
#include "escape.h"

#include <stdio.h>

namespace zarn_demo {

// Both functions make one pass over the bytes and build a new string. Bytes from 0x80 up are
// copied unchanged, so multi-byte UTF-8 sequences stay whole.
std::string json_string(std::string_view text)
{
  std::string out = "\"";
  // Unsigned, since a signed char from 0x80 up would be negative and fall into the control branch.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string xml_text(std::string_view text)
{
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    case '\t':
    case '\n': out += static_cast<char>(c); break;
    default: out += c < 0x20 ? ' ' : static_cast<char>(c); break;
    }
  }
  return out;
}

} // namespace zarn_demo
