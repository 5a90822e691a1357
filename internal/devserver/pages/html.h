// The frame of the server's web pages: stored text made safe for HTML, the
// page layout with its inline style, and the headers every page is sent with.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/devserver/exchange.h"

namespace ferrovane::devserver::pages {

// Stored text as element content or a quoted attribute value: markup
// characters become references, and the characters that would reorder or hide
// what is shown (bidirectional controls, other control and format characters)
// are written out as their code point, "<U+202E>", so that they show as text.
// Invalid UTF-8 becomes U+FFFD.
std::string text(std::string_view stored);

// The policy every page is sent with: nothing but the page itself and its one
// style sheet (named by its digest); no script, no image or font from
// anywhere, no frame, forms posting back here only.
const std::string& contentSecurityPolicy();

// One navigation link of the page head: its path and label (program text).
struct Crumb {
  std::string href;
  std::string label;  // already HTML
};

// A whole page: `title` is program text or already escaped; `body` is HTML.
std::string document(std::string_view title, const std::vector<Crumb>& crumbs, std::string_view body);

// An HTML answer with the page headers (policy, no caching, no sniffing, no referrer).
HttpResponse pageResponse(int status, std::string body);

}  // namespace ferrovane::devserver::pages
