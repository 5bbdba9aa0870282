#include <gtest/gtest.h>

#include <random>

#include "shared/text.h"

using namespace kelto;

TEST(Text, Utf8ValidityAndLossyRepair) {
  EXPECT_TRUE(text::is_valid_utf8("plain ascii and 한글"));
  EXPECT_FALSE(text::is_valid_utf8("bad \xff byte"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(text::is_valid_utf8("trunc \xe2\x82"));    // cut short
  EXPECT_EQ(text::lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  // One replacement per maximal invalid subpart.
  EXPECT_EQ(text::lossy_utf8("\xe2\x82z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(text::lossy_utf8("\xf0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, TrimCollapseAndClipUseUnicodeWhitespace) {
  // U+3000 ideographic space and U+00A0 no-break space are White_Space.
  EXPECT_EQ(text::trim("\xE3\x80\x80 x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::collapse_whitespace("  a \t\n b\xE2\x80\x83" "c  "), "a b c");
  // A zero-width space (U+200B) is not White_Space.
  EXPECT_EQ(text::collapse_whitespace("a\xE2\x80\x8B" "b"), "a\xE2\x80\x8B" "b");
  EXPECT_EQ(text::clip_chars("가나다라", 2), "가나…");
  EXPECT_EQ(text::clip_chars("가나", 2), "가나");
  EXPECT_EQ(text::clip_text("  a   b  ", 80), "a b");
  EXPECT_EQ(text::last_chars("가나다", 2), "나다");
  EXPECT_EQ(text::char_count("é가x"), 3u);
}

TEST(Text, StrictIntegers) {
  struct Case {
    const char* in;
    bool ok;
    uint64_t v;
  } cases[] = {
      {"0", true, 0},          {"+7", true, 7},   {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0}, {"", false, 0}, {"+", false, 0}, {"-1", false, 0},
      {" 1", false, 0},        {"1 ", false, 0},  {"1.0", false, 0},
  };
  for (const auto& c : cases) {
    auto v = text::parse_u64(c.in);
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.v) << c.in;
    }
  }
  EXPECT_EQ(text::parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(text::parse_i64("9223372036854775808"));
  EXPECT_FALSE(text::parse_u32("4294967296"));
  EXPECT_EQ(text::parse_u32("4294967295"), 4294967295u);
}

TEST(Text, LowerCasing) {
  EXPECT_EQ(text::to_lower("ABC Ärger ΣΑ Привет"), "abc ärger σα привет");
}

TEST(Text, ClipTextMatchesCollapseThenClip) {
  // clip_text stops walking at the limit; it must give exactly what
  // collapsing the whole text and then clipping it gives.
  const std::string samples[] = {
      "",
      "   ",
      "abc",
      "  a  b  ",
      "abcdef",
      "abc def",
      "abcd ef",
      "ab  \n\t cd",
      "한글 텍스트  입니다",
      "a\u3000b\u00a0c\u2028d",
      "x\xff y \xe2\x82 z",
      std::string(10, 'a') + "     " + std::string(10, 'b'),
  };
  for (const auto& s : samples) {
    for (size_t limit = 0; limit <= 12; ++limit) {
      EXPECT_EQ(text::clip_text(s, limit), text::clip_chars(text::collapse_whitespace(s), limit))
          << "'" << s << "' at " << limit;
    }
  }
  EXPECT_EQ(text::clip_text(std::string(1 << 20, 'x'), 80), std::string(80, 'x') + "…");
}

TEST(Text, CollapsedHeadAndTailMatchTheWholeCollapse) {
  const std::string samples[] = {
      "", "   ", "abc", "  a  b  ", "ab  \n\t cd ef\n", "한글 텍스트  입니다 ", "a\u3000b\u00a0c\u2028d  ",
      "x\xff y \xe2\x82 z ", std::string(10, 'a') + "     " + std::string(10, 'b') + " \n",
      // Control characters and DEL are not white space; vertical tab is.
      "ab\x01" "cd\x7f \x0b\x1f ef", "~}|{ zyx\xc2\x85wv\x0c" "u",
  };
  for (const auto& s : samples) {
    std::string whole = text::collapse_whitespace(s);
    for (size_t n = 0; n <= 24; ++n) {
      bool more;
      EXPECT_EQ(text::collapsed_head(s, n, &more), std::string(text::first_chars(whole, n))) << s << " " << n;
      EXPECT_EQ(more, text::first_chars(whole, n).size() < whole.size()) << s << " " << n;
      EXPECT_EQ(text::collapsed_tail(s, n), std::string(text::last_chars(whole, n))) << "'" << s << "' " << n;
    }
  }
}

// Texts cut from pieces of every kind the clip tells apart: printable
// ASCII, ASCII and Unicode white space, control characters and DEL, Korean,
// four-byte characters and bytes that are not UTF-8 (a lone continuation,
// a cut sequence, 0xFF).
std::vector<std::string> random_texts(int count) {
  static const char* const kPieces[] = {"a",  "bc", "xyz0", " ",   "  ",  "\t", "\n",  "\x0b", "\x01", "\x7f",
                                        "한", "글", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\xe2\x80\x8b",
                                        "😀", "\x80", "\xe2\x82", "\xff"};
  std::mt19937 rng(20251216);
  std::vector<std::string> out;
  for (int t = 0; t < count; ++t) {
    std::string s;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int k = 0; k < n; ++k) s += kPieces[std::uniform_int_distribution<size_t>(0, std::size(kPieces) - 1)(rng)];
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Text, ClippedHeadsOfRandomTextsMatchTheWholeCollapse) {
  for (const std::string& s : random_texts(3000)) {
    const std::string whole = text::collapse_whitespace(s);
    for (size_t n : {0, 1, 2, 3, 5, 8, 13, 21, 40}) {
      bool more;
      ASSERT_EQ(text::collapsed_head(s, n, &more), std::string(text::first_chars(whole, n))) << "'" << s << "' " << n;
      ASSERT_EQ(more, text::first_chars(whole, n).size() < whole.size()) << "'" << s << "' " << n;
      ASSERT_EQ(text::clip_text(s, n), text::clip_chars(whole, n)) << "'" << s << "' " << n;
    }
  }
}

// Long texts of words with single spaces between them, which the clip
// takes sixteen bytes at a time, broken here and there by what makes it
// look byte by byte; clipped at and around every place a block ends.
TEST(Text, ClippedHeadsOfLongTextsOfWordsMatchTheWholeCollapse) {
  static const char* const kPieces[] = {"word", "ab", "x", " ", " ", " ", " ", "  ", "\n", "\t", "한", "\x7f", "\x01", "~"};
  std::mt19937 rng(20261216);
  for (int t = 0; t < 600; ++t) {
    std::string s;
    const int n = std::uniform_int_distribution<int>(0, 400)(rng);
    for (int k = 0; k < n; ++k) {
      // Mostly words and single spaces.
      const size_t pick = std::uniform_int_distribution<size_t>(0, 40)(rng);
      s += pick < std::size(kPieces) ? kPieces[pick] : (pick % 2 ? "word" : " ");
    }
    const std::string whole = text::collapse_whitespace(s);
    for (size_t cut = 1; cut <= 70; ++cut) {
      bool more;
      ASSERT_EQ(text::collapsed_head(s, cut, &more), std::string(text::first_chars(whole, cut))) << "'" << s << "' " << cut;
      ASSERT_EQ(more, text::first_chars(whole, cut).size() < whole.size()) << "'" << s << "' " << cut;
    }
    for (size_t cut : {300, 400, 600, 2000}) {
      bool more;
      ASSERT_EQ(text::collapsed_head(s, cut, &more), std::string(text::first_chars(whole, cut))) << "'" << s << "' " << cut;
      ASSERT_EQ(more, text::first_chars(whole, cut).size() < whole.size()) << "'" << s << "' " << cut;
    }
  }
}

// A reply is clipped once for its request and its session's list takes the
// shorter clip from that one: the same as clipping the whole text.
TEST(Text, ShorterClipOfAClipIsTheShorterClip) {
  for (const std::string& s : random_texts(3000)) {
    for (size_t longer : {1, 4, 9, 20}) {
      const std::string clip = text::clip_text(s, longer);
      for (size_t shorter = 0; shorter <= longer; ++shorter)
        ASSERT_EQ(text::clip_text(clip, shorter), text::clip_text(s, shorter)) << "'" << s << "' " << longer << " " << shorter;
    }
  }
}
