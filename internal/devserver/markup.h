// Outside text inside the server's HTML and XML files (reports, JUnit).
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::devserver {

// `text` as element content or a quoted attribute value of HTML or XML: the
// five characters with a meaning there become references.
std::string markupEscape(std::string_view text);

}  // namespace ferrovane::devserver
