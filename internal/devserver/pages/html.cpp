#include "internal/devserver/pages/html.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/devserver/markup.h"
#include "internal/platform/unicode/unicode.h"

namespace ferrovane::devserver::pages {

namespace {

// Light and dark from the reader's setting; one column that fits a phone.
constexpr std::string_view kStyle = R"(
:root{color-scheme:light dark;--fg:#1b1f24;--muted:#59636e;--bg:#ffffff;--panel:#f6f8fa;--line:#d1d9e0;
--pass:#1a7f37;--fail:#cf222e;--warn:#9a6700;--accent:#0969da}
@media (prefers-color-scheme:dark){:root{--fg:#e6edf3;--muted:#9198a1;--bg:#0d1117;--panel:#151b23;
--line:#3d444d;--pass:#3fb950;--fail:#f85149;--warn:#d29922;--accent:#4493f8}}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;color:var(--fg);background:var(--bg)}
header{display:flex;gap:.6em;align-items:baseline;padding:.7em 1.2em;border-bottom:1px solid var(--line);
background:var(--panel);flex-wrap:wrap}
header .brand{font-weight:600}
header .right{margin-left:auto}
header a,main a{color:var(--accent)}
main{max-width:68em;margin:0 auto;padding:1em 1.2em 3em}
h1{font-size:1.45em;margin:.4em 0 .2em}
h2{font-size:1.1em;margin:1.6em 0 .5em}
.muted{color:var(--muted)}
.name{overflow-wrap:anywhere}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:.35em .6em;border-bottom:1px solid var(--line);vertical-align:top}
th{font-weight:600;color:var(--muted)}
td.num{font-variant-numeric:tabular-nums;text-align:right}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:.25em 1.2em;margin:.8em 0}
dl.facts dt{color:var(--muted)}
dl.facts dd{margin:0}
.badge{display:inline-block;padding:.05em .55em;border-radius:1em;font-weight:600;border:1px solid currentColor}
.pass{color:var(--pass)}.fail{color:var(--fail)}.inconclusive,.warn{color:var(--warn)}.none{color:var(--muted)}
.chart{background:var(--panel);border:1px solid var(--line);border-radius:6px;padding:.6em;margin:.4em 0}
.chart svg{display:block;width:100%;height:auto}
.chart .axis{stroke:var(--line);stroke-width:1}
.chart text{fill:var(--muted);font-size:11px}
.chart .empty{fill:var(--muted);font-size:14px}
.legend{display:flex;gap:1.2em;flex-wrap:wrap;font-size:.9em;margin:.3em 0}
.legend span::before{content:"";display:inline-block;width:1.4em;height:.25em;margin-right:.4em;
vertical-align:middle;background:currentColor}
.s-p95{color:#d1242f;stroke:#d1242f}.s-rate{color:#0969da;stroke:#0969da}.s-vus{color:#8250df;stroke:#8250df}
.s-limit{stroke:#bf8700;stroke-dasharray:6 4}
.chart polyline{fill:none;stroke-width:2}
form.signin{max-width:26em;background:var(--panel);border:1px solid var(--line);border-radius:6px;padding:1em}
form.signin label{display:block;margin-bottom:.4em}
form.signin input[type=password]{width:100%;padding:.45em;font:inherit;margin-bottom:.8em}
form.signin button{padding:.45em 1.1em;font:inherit}
.notice{padding:.6em .8em;border-left:4px solid var(--fail);background:var(--panel);margin:.8em 0}
details summary{cursor:pointer;color:var(--muted)}
code{font-family:ui-monospace,monospace;font-size:.92em}
)";

}  // namespace

const std::string& contentSecurityPolicy() {
  static const std::string policy = [] {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(kStyle.data()), kStyle.size(), digest);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return fmt::format(
        "default-src 'none'; style-src 'sha256-{}'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
        reinterpret_cast<const char*>(encoded));
  }();
  return policy;
}

std::string text(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < stored.size();) {
    auto rune = unicode::decodeAt(stored, i);
    bool plain = rune.valid && (rune.cp >= 0x80 ? unicode::isPrint(rune.cp) : rune.cp >= 0x20 && rune.cp < 0x7f);
    if (!plain) {
      out += markupEscape(stored.substr(plainFrom, i - plainFrom));
      if (!rune.valid)
        out += "\xEF\xBF\xBD";
      else
        out += fmt::format("&lt;U+{:04X}&gt;", static_cast<std::uint32_t>(rune.cp));
      plainFrom = i + rune.len;
    }
    i += rune.len;
  }
  out += markupEscape(stored.substr(plainFrom));
  return out;
}

std::string document(std::string_view title, const std::vector<Crumb>& crumbs, std::string_view body) {
  std::string nav;
  for (const auto& crumb : crumbs)
    nav += fmt::format(R"(<span class="muted">/</span> <a href="{}">{}</a> )", markupEscape(crumb.href), crumb.label);
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<title>{} · ferrovane (development server)</title><style>{}</style></head>\n"
      "<body><header><a class=\"brand\" href=\"/app/projects\">ferrovane</a> {}"
      "<span class=\"muted right\">development server</span></header>\n"
      "<main>{}</main></body></html>\n",
      title, kStyle, nav, body);
}

HttpResponse pageResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(body);
  r.headers = {{"Content-Security-Policy", contentSecurityPolicy()},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"},
               {"X-Frame-Options", "DENY"}};
  return r;
}

}  // namespace ferrovane::devserver::pages
