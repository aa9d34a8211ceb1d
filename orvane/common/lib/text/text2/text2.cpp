#include "orvane/common/lib/text/text2/text2.h"

namespace orvane::common::lib::text::text2 {

namespace {

// Rows are the high hex digit of the byte, columns the low one.
constexpr std::array<char16_t, 256> kPage = {
    /* 0x */ 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0401, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E,
    /* 1x */ 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E,
    /* 2x */ 0x042F, 0x040E, 0x049A, 0x0492, 0x04B2, 0x33AA, 0x338F, 0x2264, 0x2260, 0x221A, 0x2160, 0x2161, 0x2162, 0x2163, 0x2164, 0x2165,
    /* 3x */ 0x2166, 0x2167, 0x2168, 0x2169, 0x216A, 0x216B, 0x005B, 0x002B, 0x002D, 0x003D, 0x003C, 0x003E, 0x005F, 0x0027, 0x007E, 0x005D,
    /* 4x */ 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0451, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E,
    /* 5x */ 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E,
    /* 6x */ 0x044F, 0x045E, 0x049B, 0x0493, 0x04B3, 0x339E, 0x33A1, 0x2265, 0x003F, 0x221E, 0x2170, 0x2171, 0x2172, 0x2173, 0x2174, 0x2175,
    /* 7x */ 0x2176, 0x2177, 0x2178, 0x2179, 0x217A, 0x217B, 0x007D, 0x0022, 0x2116, 0x003B, 0x002C, 0x003A, 0x002F, 0x005C, 0x007C, 0x007B,
    /* 8x */ 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050,
    /* 9x */ 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x00D6, 0x00C7, 0x011E, 0x015E, 0x00DC, 0x014A,
    /* Ax */ 0x04D0, 0x0400, 0x04D6, 0x1E52, 0x3387, 0x33BE, 0x231B, 0x2295, 0x2261, 0x222B, 0x2206, 0x213C, 0x2122, 0x2103, 0x0E3F, 0x00A7,
    /* Bx */ 0x00BD, 0x00F7, 0x00B7, 0x00B1, 0x00AE, 0x00AB, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039,
    /* Cx */ 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070,
    /* Dx */ 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x00F6, 0x00E7, 0x011F, 0x015F, 0x00FC, 0x014B,
    /* Ex */ 0x04D1, 0x0450, 0x04D7, 0x1E53, 0x3396, 0x33A5, 0x0020, 0x2297, 0x2262, 0x2248, 0x2205, 0x2140, 0x2120, 0x2109, 0x20AC, 0x00A4,
    /* Fx */ 0x00BE, 0x00BC, 0x00D7, 0x00B6, 0x00A9, 0x00BB, 0x0029, 0x0021, 0x0040, 0x0023, 0x0024, 0x0025, 0x005E, 0x0026, 0x002A, 0x0028,
};

// The UTF-8 form of every page character (all lie below U+10000: at most 3 bytes).
struct Utf8 {
  std::uint8_t len;
  char bytes[3];
};

constexpr std::array<Utf8, 256> MakeUtf8() {
  std::array<Utf8, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const unsigned c = kPage[b];
    Utf8& u = t[b];
    if (c < 0x80) {
      u = {1, {static_cast<char>(c), 0, 0}};
    } else if (c < 0x800) {
      u = {2, {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), 0}};
    } else {
      u = {3,
           {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))}};
    }
  }
  return t;
}
constexpr std::array<Utf8, 256> kUtf8 = MakeUtf8();

// The reverse map, two levels deep: the high byte of a code point picks one of the few 256-entry
// pages the code page touches, the low byte the entry; -1 marks a character that is not on it.
constexpr int kUsedPages = [] {
  bool used[256] = {};
  int n = 0;
  for (char16_t c : kPage) {
    if (!used[c >> 8]) {
      used[c >> 8] = true;
      ++n;
    }
  }
  return n;
}();

struct Reverse {
  std::array<std::int8_t, 256> page_of{};  // high byte -> index into pages, -1: none
  std::array<std::array<std::int16_t, 256>, kUsedPages> pages{};
};

constexpr Reverse MakeReverse() {
  Reverse r;
  for (auto& p : r.page_of) p = -1;
  for (auto& p : r.pages)
    for (auto& e : p) e = -1;
  int next = 0;
  for (int b = 0; b < 256; ++b) {
    const char16_t c = kPage[b];
    if (r.page_of[c >> 8] < 0) r.page_of[c >> 8] = static_cast<std::int8_t>(next++);
    auto& slot = r.pages[r.page_of[c >> 8]][c & 0xFF];
    if (slot >= 0) throw "character occurs twice on the code page";  // fails the build
    slot = static_cast<std::int16_t>(b);
  }
  return r;
}
constexpr Reverse kReverse = MakeReverse();

// The page byte of a code point, or -1.
inline int Lookup(char32_t c) {
  if (c > 0xFFFF) return -1;
  const int p = kReverse.page_of[c >> 8];
  return p < 0 ? -1 : kReverse.pages[p][c & 0xFF];
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at s[i], setting `n` to the bytes it took. A byte that does not start a
// well-formed sequence (stray continuation bytes, overlong forms, surrogates, values beyond
// U+10FFFF, cut sequences) reads as U+FFFD and takes that one byte only.
inline char32_t NextRune(std::string_view s, std::size_t i, std::size_t& n) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = at(i);
  n = 1;
  if (b0 < 0x80) return b0;
  const std::size_t left = s.size() - i;
  const auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(at(i + 1))) return kReplacement;
    n = 2;
    return ((b0 & 0x1F) << 6) | (at(i + 1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return kReplacement;
    const unsigned b1 = at(i + 1), b2 = at(i + 2);
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(b2)) return kReplacement;
    n = 3;
    return ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return kReplacement;
    const unsigned b1 = at(i + 1), b2 = at(i + 2), b3 = at(i + 3);
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(b2) || !cont(b3)) return kReplacement;
    n = 4;
    return ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
  }
  return kReplacement;
}

}  // namespace

const std::array<char16_t, 256> kCodePage = kPage;

std::string TextCodecV2::Decode(std::span<const std::uint8_t> b) const {
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t v : b) out.append(kUtf8[v].bytes, kUtf8[v].len);
  return out;
}

std::vector<std::uint8_t> TextCodecV2::Encode(std::string_view s) const {
  std::vector<std::uint8_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    const int b = Lookup(NextRune(s, i, n));
    if (b >= 0) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

const TextCodecV2& Codec() {
  static const TextCodecV2 codec;
  return codec;
}

}  // namespace orvane::common::lib::text::text2
