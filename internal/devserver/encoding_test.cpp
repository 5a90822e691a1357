#include "internal/devserver/encoding.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace ferrovane::devserver {
namespace {

TEST(FastEncoding, GzipWhenTheClientTakesIt) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"deflate, gzip, br, zstd", "gzip"},  // what libcurl sends
      {"br", ""},
      {"br;q=1.0, gzip;q=0.5", "gzip"},
      {"GZIP", "gzip"},
      {"x-gzip", "gzip"},
      {"gzip;q=0", ""},
      {"gzip ; q=0.000", ""},
      {"gzip;q=0.001", "gzip"},
      {"gzip;q=oops", ""},
      {"*", "gzip"},
      {"*;q=0", ""},
      {"gzip;q=0, *", ""},  // named and refused: the wildcard does not bring it back
      {"identity", ""},
      {"", ""},
      {" , ,", ""},
  };
  for (auto [accept, want] : cases) EXPECT_EQ(fastEncoding(accept), want) << accept;
}

TEST(FastEncoding, RewritesOrRemovesTheHeader) {
  httplib::Request req;
  req.headers.emplace("accept-encoding", "br, gzip");
  offerFastEncodingOnly(req);
  EXPECT_EQ(req.get_header_value("Accept-Encoding"), "gzip");
  EXPECT_EQ(req.get_header_value_count("Accept-Encoding"), 1u);

  httplib::Request brotliOnly;
  brotliOnly.headers.emplace("Accept-Encoding", "br");
  offerFastEncodingOnly(brotliOnly);
  EXPECT_FALSE(brotliOnly.has_header("Accept-Encoding"));
}

}  // namespace
}  // namespace ferrovane::devserver
