// SPDX-License-Identifier: MIT
// The one way each output writes text: every string of the trace and the
// summary goes through json_string, every text of the picture through
// xml_text. The names and messages written are the program's own, but a
// change to them must not be able to break a document.
#pragma once

#include <string>
#include <string_view>

namespace zarn_demo {

// A JSON string literal, quotes included: '"' and '\' escaped, control
// characters as \u00XX, everything else (UTF-8 included) as it is.
std::string json_string(std::string_view text);

// Character data or an attribute value of XML: &, <, >, ", ' escaped;
// control characters, which XML 1.0 forbids but for tab and newline, as
// a space.
std::string xml_text(std::string_view text);

} // namespace zarn_demo
