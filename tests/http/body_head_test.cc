#include "http/body_head.h"

#include <gtest/gtest.h>

#include <string>

#include "support/deflate.h"

namespace qv::http {
namespace {

// `text` compressed: gzip (windowBits 31), zlib-wrapped deflate (15) or raw deflate (-15).
std::string Compress(const std::string& text, int windowBits) {
  return qv::testing::Deflate(text, windowBits);
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Feeds `body` in pieces of `piece` bytes.
std::string Keep(ContentCoding coding, const std::string& body, std::size_t limit, std::size_t piece) {
  std::string out = "head:";
  BodyHead head;
  head.Start(coding, &out, limit);
  for (std::size_t i = 0; i < body.size(); i += piece)
    head.Feed(Bytes(std::string_view(body).substr(i, piece)));
  head.Finish();
  return out;
}

TEST(BodyHeadTest, KeepsTheDecodedHeadOfEveryCoding) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "{\"match\":{\"n\":" + std::to_string(i) + "}}\n";
  struct Case {
    ContentCoding coding;
    std::string body;
  };
  const Case cases[] = {
      {ContentCoding::kIdentity, text},
      {ContentCoding::kGzip, Compress(text, 31)},
      {ContentCoding::kDeflate, Compress(text, 15)},
      {ContentCoding::kDeflate, Compress(text, -15)},  // raw deflate, as some senders write it
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1448}, c.body.size()}) {
      SCOPED_TRACE(::testing::Message() << "coding " << static_cast<int>(c.coding) << " piece " << piece);
      EXPECT_EQ(Keep(c.coding, c.body, 1000, piece), "head:" + text.substr(0, 1000));
      EXPECT_EQ(Keep(c.coding, c.body, 1 << 20, piece), "head:" + text);
    }
  }
}

TEST(BodyHeadTest, KeepsNothingItCannotDecode) {
  EXPECT_EQ(Keep(ContentCoding::kOther, "anything", 100, 3), "head:");
  // Bytes that are not gzip keep nothing and do not fail.
  EXPECT_EQ(Keep(ContentCoding::kGzip, std::string(500, 'x'), 100, 50), "head:");
  EXPECT_EQ(Keep(ContentCoding::kIdentity, "abc", 0, 1), "head:");
  // A gzip stream cut short keeps what it decoded.
  const std::string text(5000, 'a');
  const std::string gz = Compress(text, 31);
  const std::string kept = Keep(ContentCoding::kGzip, gz.substr(0, gz.size() - 8), 10000, 100);
  EXPECT_TRUE(text.starts_with(kept.substr(5))) << kept.size();
}

TEST(BodyHeadTest, IsActiveOnlyWhileTheHeadCanGrow) {
  std::string out;
  BodyHead head;
  EXPECT_FALSE(head.Active());
  head.Start(ContentCoding::kIdentity, &out, 4);
  EXPECT_TRUE(head.Active());
  head.Feed(Bytes("abcdef"));
  EXPECT_FALSE(head.Active());
  head.Feed(Bytes("more"));
  EXPECT_EQ(out, "abcd");
}

}  // namespace
}  // namespace qv::http
