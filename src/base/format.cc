#include "base/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/duration.h"
#include "base/time_text.h"

namespace qv {
namespace fmt_detail {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
// Widths and precisions beyond this are taken as mistakes, not as requests for a megabyte of blanks.
constexpr int kMaxWidth = 1000000;

// ---- UTF-8, with the same treatment of invalid input as Go: each bad byte is one RuneError ----

char32_t DecodeRune(std::string_view s, std::size_t* size) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  *size = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    if (i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return kRuneError;
    *size = 2;
    return (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[1]) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return kRuneError;
    *size = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[2]) & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return kRuneError;
    *size = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(static_cast<unsigned char>(s[1]) & 0x3F) << 12) |
           (char32_t(static_cast<unsigned char>(s[2]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[3]) & 0x3F);
  }
  return kRuneError;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

int RuneCount(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t size;
    DecodeRune(s.substr(i), &size);
    i += size;
  }
  return n;
}

// The printable runes above ASCII: Unicode 13.0 letters, marks, numbers, punctuation and symbols, as ranges.
struct RuneRange {
  char32_t lo, hi;
};
constexpr RuneRange kPrintable[] = {
    {0x00A1, 0x00AC},   {0x00AE, 0x0377},   {0x037A, 0x037F},   {0x0384, 0x038A},   {0x038C, 0x038C},
    {0x038E, 0x03A1},   {0x03A3, 0x052F},   {0x0531, 0x0556},   {0x0559, 0x058A},   {0x058D, 0x058F},
    {0x0591, 0x05C7},   {0x05D0, 0x05EA},   {0x05EF, 0x05F4},   {0x0606, 0x061B},   {0x061E, 0x06DC},
    {0x06DE, 0x070D},   {0x0710, 0x074A},   {0x074D, 0x07B1},   {0x07C0, 0x07FA},   {0x07FD, 0x082D},
    {0x0830, 0x083E},   {0x0840, 0x085B},   {0x085E, 0x085E},   {0x0860, 0x086A},   {0x08A0, 0x08B4},
    {0x08B6, 0x08C7},   {0x08D3, 0x08E1},   {0x08E3, 0x0983},   {0x0985, 0x098C},   {0x098F, 0x0990},
    {0x0993, 0x09A8},   {0x09AA, 0x09B0},   {0x09B2, 0x09B2},   {0x09B6, 0x09B9},   {0x09BC, 0x09C4},
    {0x09C7, 0x09C8},   {0x09CB, 0x09CE},   {0x09D7, 0x09D7},   {0x09DC, 0x09DD},   {0x09DF, 0x09E3},
    {0x09E6, 0x09FE},   {0x0A01, 0x0A03},   {0x0A05, 0x0A0A},   {0x0A0F, 0x0A10},   {0x0A13, 0x0A28},
    {0x0A2A, 0x0A30},   {0x0A32, 0x0A33},   {0x0A35, 0x0A36},   {0x0A38, 0x0A39},   {0x0A3C, 0x0A3C},
    {0x0A3E, 0x0A42},   {0x0A47, 0x0A48},   {0x0A4B, 0x0A4D},   {0x0A51, 0x0A51},   {0x0A59, 0x0A5C},
    {0x0A5E, 0x0A5E},   {0x0A66, 0x0A76},   {0x0A81, 0x0A83},   {0x0A85, 0x0A8D},   {0x0A8F, 0x0A91},
    {0x0A93, 0x0AA8},   {0x0AAA, 0x0AB0},   {0x0AB2, 0x0AB3},   {0x0AB5, 0x0AB9},   {0x0ABC, 0x0AC5},
    {0x0AC7, 0x0AC9},   {0x0ACB, 0x0ACD},   {0x0AD0, 0x0AD0},   {0x0AE0, 0x0AE3},   {0x0AE6, 0x0AF1},
    {0x0AF9, 0x0AFF},   {0x0B01, 0x0B03},   {0x0B05, 0x0B0C},   {0x0B0F, 0x0B10},   {0x0B13, 0x0B28},
    {0x0B2A, 0x0B30},   {0x0B32, 0x0B33},   {0x0B35, 0x0B39},   {0x0B3C, 0x0B44},   {0x0B47, 0x0B48},
    {0x0B4B, 0x0B4D},   {0x0B55, 0x0B57},   {0x0B5C, 0x0B5D},   {0x0B5F, 0x0B63},   {0x0B66, 0x0B77},
    {0x0B82, 0x0B83},   {0x0B85, 0x0B8A},   {0x0B8E, 0x0B90},   {0x0B92, 0x0B95},   {0x0B99, 0x0B9A},
    {0x0B9C, 0x0B9C},   {0x0B9E, 0x0B9F},   {0x0BA3, 0x0BA4},   {0x0BA8, 0x0BAA},   {0x0BAE, 0x0BB9},
    {0x0BBE, 0x0BC2},   {0x0BC6, 0x0BC8},   {0x0BCA, 0x0BCD},   {0x0BD0, 0x0BD0},   {0x0BD7, 0x0BD7},
    {0x0BE6, 0x0BFA},   {0x0C00, 0x0C0C},   {0x0C0E, 0x0C10},   {0x0C12, 0x0C28},   {0x0C2A, 0x0C39},
    {0x0C3D, 0x0C44},   {0x0C46, 0x0C48},   {0x0C4A, 0x0C4D},   {0x0C55, 0x0C56},   {0x0C58, 0x0C5A},
    {0x0C60, 0x0C63},   {0x0C66, 0x0C6F},   {0x0C77, 0x0C8C},   {0x0C8E, 0x0C90},   {0x0C92, 0x0CA8},
    {0x0CAA, 0x0CB3},   {0x0CB5, 0x0CB9},   {0x0CBC, 0x0CC4},   {0x0CC6, 0x0CC8},   {0x0CCA, 0x0CCD},
    {0x0CD5, 0x0CD6},   {0x0CDE, 0x0CDE},   {0x0CE0, 0x0CE3},   {0x0CE6, 0x0CEF},   {0x0CF1, 0x0CF2},
    {0x0D00, 0x0D0C},   {0x0D0E, 0x0D10},   {0x0D12, 0x0D44},   {0x0D46, 0x0D48},   {0x0D4A, 0x0D4F},
    {0x0D54, 0x0D63},   {0x0D66, 0x0D7F},   {0x0D81, 0x0D83},   {0x0D85, 0x0D96},   {0x0D9A, 0x0DB1},
    {0x0DB3, 0x0DBB},   {0x0DBD, 0x0DBD},   {0x0DC0, 0x0DC6},   {0x0DCA, 0x0DCA},   {0x0DCF, 0x0DD4},
    {0x0DD6, 0x0DD6},   {0x0DD8, 0x0DDF},   {0x0DE6, 0x0DEF},   {0x0DF2, 0x0DF4},   {0x0E01, 0x0E3A},
    {0x0E3F, 0x0E5B},   {0x0E81, 0x0E82},   {0x0E84, 0x0E84},   {0x0E86, 0x0E8A},   {0x0E8C, 0x0EA3},
    {0x0EA5, 0x0EA5},   {0x0EA7, 0x0EBD},   {0x0EC0, 0x0EC4},   {0x0EC6, 0x0EC6},   {0x0EC8, 0x0ECD},
    {0x0ED0, 0x0ED9},   {0x0EDC, 0x0EDF},   {0x0F00, 0x0F47},   {0x0F49, 0x0F6C},   {0x0F71, 0x0F97},
    {0x0F99, 0x0FBC},   {0x0FBE, 0x0FCC},   {0x0FCE, 0x0FDA},   {0x1000, 0x10C5},   {0x10C7, 0x10C7},
    {0x10CD, 0x10CD},   {0x10D0, 0x1248},   {0x124A, 0x124D},   {0x1250, 0x1256},   {0x1258, 0x1258},
    {0x125A, 0x125D},   {0x1260, 0x1288},   {0x128A, 0x128D},   {0x1290, 0x12B0},   {0x12B2, 0x12B5},
    {0x12B8, 0x12BE},   {0x12C0, 0x12C0},   {0x12C2, 0x12C5},   {0x12C8, 0x12D6},   {0x12D8, 0x1310},
    {0x1312, 0x1315},   {0x1318, 0x135A},   {0x135D, 0x137C},   {0x1380, 0x1399},   {0x13A0, 0x13F5},
    {0x13F8, 0x13FD},   {0x1400, 0x167F},   {0x1681, 0x169C},   {0x16A0, 0x16F8},   {0x1700, 0x170C},
    {0x170E, 0x1714},   {0x1720, 0x1736},   {0x1740, 0x1753},   {0x1760, 0x176C},   {0x176E, 0x1770},
    {0x1772, 0x1773},   {0x1780, 0x17DD},   {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1800, 0x180D},
    {0x1810, 0x1819},   {0x1820, 0x1878},   {0x1880, 0x18AA},   {0x18B0, 0x18F5},   {0x1900, 0x191E},
    {0x1920, 0x192B},   {0x1930, 0x193B},   {0x1940, 0x1940},   {0x1944, 0x196D},   {0x1970, 0x1974},
    {0x1980, 0x19AB},   {0x19B0, 0x19C9},   {0x19D0, 0x19DA},   {0x19DE, 0x1A1B},   {0x1A1E, 0x1A5E},
    {0x1A60, 0x1A7C},   {0x1A7F, 0x1A89},   {0x1A90, 0x1A99},   {0x1AA0, 0x1AAD},   {0x1AB0, 0x1AC0},
    {0x1B00, 0x1B4B},   {0x1B50, 0x1B7C},   {0x1B80, 0x1BF3},   {0x1BFC, 0x1C37},   {0x1C3B, 0x1C49},
    {0x1C4D, 0x1C88},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CC7},   {0x1CD0, 0x1CFA},   {0x1D00, 0x1DF9},
    {0x1DFB, 0x1F15},   {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},   {0x1F48, 0x1F4D},   {0x1F50, 0x1F57},
    {0x1F59, 0x1F59},   {0x1F5B, 0x1F5B},   {0x1F5D, 0x1F5D},   {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FC4},   {0x1FC6, 0x1FD3},   {0x1FD6, 0x1FDB},   {0x1FDD, 0x1FEF},   {0x1FF2, 0x1FF4},
    {0x1FF6, 0x1FFE},   {0x2010, 0x2027},   {0x2030, 0x205E},   {0x2070, 0x2071},   {0x2074, 0x208E},
    {0x2090, 0x209C},   {0x20A0, 0x20BF},   {0x20D0, 0x20F0},   {0x2100, 0x218B},   {0x2190, 0x2426},
    {0x2440, 0x244A},   {0x2460, 0x2B73},   {0x2B76, 0x2B95},   {0x2B97, 0x2C2E},   {0x2C30, 0x2C5E},
    {0x2C60, 0x2CF3},   {0x2CF9, 0x2D25},   {0x2D27, 0x2D27},   {0x2D2D, 0x2D2D},   {0x2D30, 0x2D67},
    {0x2D6F, 0x2D70},   {0x2D7F, 0x2D96},   {0x2DA0, 0x2DA6},   {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},
    {0x2DB8, 0x2DBE},   {0x2DC0, 0x2DC6},   {0x2DC8, 0x2DCE},   {0x2DD0, 0x2DD6},   {0x2DD8, 0x2DDE},
    {0x2DE0, 0x2E52},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},
    {0x3001, 0x303F},   {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},   {0x3131, 0x318E},
    {0x3190, 0x31E3},   {0x31F0, 0x321E},   {0x3220, 0x9FFC},   {0xA000, 0xA48C},   {0xA490, 0xA4C6},
    {0xA4D0, 0xA62B},   {0xA640, 0xA6F7},   {0xA700, 0xA7BF},   {0xA7C2, 0xA7CA},   {0xA7F5, 0xA82C},
    {0xA830, 0xA839},   {0xA840, 0xA877},   {0xA880, 0xA8C5},   {0xA8CE, 0xA8D9},   {0xA8E0, 0xA953},
    {0xA95F, 0xA97C},   {0xA980, 0xA9CD},   {0xA9CF, 0xA9D9},   {0xA9DE, 0xA9FE},   {0xAA00, 0xAA36},
    {0xAA40, 0xAA4D},   {0xAA50, 0xAA59},   {0xAA5C, 0xAAC2},   {0xAADB, 0xAAF6},   {0xAB01, 0xAB06},
    {0xAB09, 0xAB0E},   {0xAB11, 0xAB16},   {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},   {0xAB30, 0xAB6B},
    {0xAB70, 0xABED},   {0xABF0, 0xABF9},   {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},
    {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFB00, 0xFB06},   {0xFB13, 0xFB17},   {0xFB1D, 0xFB36},
    {0xFB38, 0xFB3C},   {0xFB3E, 0xFB3E},   {0xFB40, 0xFB41},   {0xFB43, 0xFB44},   {0xFB46, 0xFBC1},
    {0xFBD3, 0xFD3F},   {0xFD50, 0xFD8F},   {0xFD92, 0xFDC7},   {0xFDF0, 0xFDFD},   {0xFE00, 0xFE19},
    {0xFE20, 0xFE52},   {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFE70, 0xFE74},   {0xFE76, 0xFEFC},
    {0xFF01, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},   {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},
    {0xFFE0, 0xFFE6},   {0xFFE8, 0xFFEE},   {0xFFFC, 0xFFFD},   {0x10000, 0x1000B}, {0x1000D, 0x10026},
    {0x10028, 0x1003A}, {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA},
    {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018E}, {0x10190, 0x1019C}, {0x101A0, 0x101A0},
    {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0}, {0x102E0, 0x102FB}, {0x10300, 0x10323},
    {0x1032D, 0x1034A}, {0x10350, 0x1037A}, {0x10380, 0x1039D}, {0x1039F, 0x103C3}, {0x103C8, 0x103D5},
    {0x10400, 0x1049D}, {0x104A0, 0x104A9}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527},
    {0x10530, 0x10563}, {0x1056F, 0x1056F}, {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767},
    {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C},
    {0x1083F, 0x10855}, {0x10857, 0x1089E}, {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5},
    {0x108FB, 0x1091B}, {0x1091F, 0x10939}, {0x1093F, 0x1093F}, {0x10980, 0x109B7}, {0x109BC, 0x109CF},
    {0x109D2, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13}, {0x10A15, 0x10A17}, {0x10A19, 0x10A35},
    {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48}, {0x10A50, 0x10A58}, {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6},
    {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35}, {0x10B39, 0x10B55}, {0x10B58, 0x10B72}, {0x10B78, 0x10B91},
    {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2},
    {0x10CFA, 0x10D27}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD},
    {0x10EB0, 0x10EB1}, {0x10F00, 0x10F27}, {0x10F30, 0x10F59}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6},
    {0x11000, 0x1104D}, {0x11052, 0x1106F}, {0x1107F, 0x110BC}, {0x110BE, 0x110C1}, {0x110D0, 0x110E8},
    {0x110F0, 0x110F9}, {0x11100, 0x11134}, {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111DF},
    {0x111E1, 0x111F4}, {0x11200, 0x11211}, {0x11213, 0x1123E}, {0x11280, 0x11286}, {0x11288, 0x11288},
    {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A9}, {0x112B0, 0x112EA}, {0x112F0, 0x112F9},
    {0x11300, 0x11303}, {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330},
    {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133B, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D},
    {0x11350, 0x11350}, {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374},
    {0x11400, 0x1145B}, {0x1145D, 0x11461}, {0x11480, 0x114C7}, {0x114D0, 0x114D9}, {0x11580, 0x115B5},
    {0x115B8, 0x115DD}, {0x11600, 0x11644}, {0x11650, 0x11659}, {0x11660, 0x1166C}, {0x11680, 0x116B8},
    {0x116C0, 0x116C9}, {0x11700, 0x1171A}, {0x1171D, 0x1172B}, {0x11730, 0x1173F}, {0x11800, 0x1183B},
    {0x118A0, 0x118F2}, {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916},
    {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x11946}, {0x11950, 0x11959}, {0x119A0, 0x119A7},
    {0x119AA, 0x119D7}, {0x119DA, 0x119E4}, {0x11A00, 0x11A47}, {0x11A50, 0x11AA2}, {0x11AC0, 0x11AF8},
    {0x11C00, 0x11C08}, {0x11C0A, 0x11C36}, {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F},
    {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36},
    {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47}, {0x11D50, 0x11D59}, {0x11D60, 0x11D65},
    {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9},
    {0x11EE0, 0x11EF8}, {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399}, {0x12400, 0x1246E},
    {0x12470, 0x12474}, {0x12480, 0x12543}, {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38},
    {0x16A40, 0x16A5E}, {0x16A60, 0x16A69}, {0x16A6E, 0x16A6F}, {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5},
    {0x16B00, 0x16B45}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F},
    {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1B000, 0x1B11E},
    {0x1B150, 0x1B152}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C},
    {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F}, {0x1D000, 0x1D0F5}, {0x1D100, 0x1D126},
    {0x1D129, 0x1D172}, {0x1D17B, 0x1D1E8}, {0x1D200, 0x1D245}, {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356},
    {0x1D360, 0x1D378}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2},
    {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3},
    {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539},
    {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5},
    {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006},
    {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E100, 0x1E12C},
    {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F}, {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF},
    {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B}, {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F},
    {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22},
    {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39},
    {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B},
    {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59},
    {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64},
    {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E},
    {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB},
    {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B}, {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF},
    {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD}, {0x1F1E6, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F6D7}, {0x1F6E0, 0x1F6EC},
    {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F773}, {0x1F780, 0x1F7D8}, {0x1F7E0, 0x1F7EB}, {0x1F800, 0x1F80B},
    {0x1F810, 0x1F847}, {0x1F850, 0x1F859}, {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1},
    {0x1F900, 0x1F978}, {0x1F97A, 0x1F9CB}, {0x1F9CD, 0x1FA53}, {0x1FA60, 0x1FA6D}, {0x1FA70, 0x1FA74},
    {0x1FA78, 0x1FA7A}, {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAA8}, {0x1FAB0, 0x1FAB6}, {0x1FAC0, 0x1FAC2},
    {0x1FAD0, 0x1FAD6}, {0x1FB00, 0x1FB92}, {0x1FB94, 0x1FBCA}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DD},
    {0x2A700, 0x2B734}, {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0xE0100, 0xE01EF},
};

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  std::size_t lo = 0, hi = std::size(kPrintable);
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kPrintable[mid].hi < r) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < std::size(kPrintable) && kPrintable[lo].lo <= r;
}

// ---- quoting, with the escapes of Go's strconv ----

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerDigits[(r >> 4) & 0xF]);
    out.push_back(kLowerDigits[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerDigits[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerDigits[(r >> s) & 0xF]);
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    std::size_t width = 1;
    if (c >= 0x80) r = DecodeRune(s.substr(i), &width);
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      out.push_back(kLowerDigits[c >> 4]);
      out.push_back(kLowerDigits[c & 0xF]);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += width;
  }
  out.push_back('"');
}

void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only) {
  out.push_back('\'');
  if (!ValidRune(r)) r = kRuneError;
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
}

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width;
    const char32_t r = DecodeRune(s.substr(i), &width);
    i += width;
    if (width > 1) {
      if (r == 0xFEFF) return false;  // an invisible byte-order mark
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// ---- floating point, as Go's strconv.AppendFloat ----

// The shortest (prec < 0) or rounded (prec significant digits) decimal digits of |v| and the position
// of the decimal point: v = 0.d1d2d3... * 10^dp. Zero has no digits.
constexpr int kMaxDigits = 800;
struct Digits {
  char d[kMaxDigits];
  int nd = 0;
  int dp = 0;
};

void DecimalDigits(double v, int bits, int prec, Digits* out) {
  out->nd = 0;
  out->dp = 0;
  if (v == 0) return;
  // A double has at most 767 significant decimal digits; any more asked for are zeros.
  const int asked = std::min(prec - 1, kMaxDigits - 1);
  char tmp[kMaxDigits + 16];
  const double a = std::fabs(v);
  std::to_chars_result res;
  if (bits == 32) {
    const auto f = static_cast<float>(a);
    res = prec < 0 ? std::to_chars(tmp, tmp + sizeof tmp, f, std::chars_format::scientific)
                   : std::to_chars(tmp, tmp + sizeof tmp, f, std::chars_format::scientific, asked);
  } else {
    res = prec < 0 ? std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific)
                   : std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific, asked);
  }
  const std::string_view text(tmp, static_cast<std::size_t>(res.ptr - tmp));
  const std::size_t e = text.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') out->d[out->nd++] = text[i];
  }
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  out->dp = exp + 1;
  while (out->nd > 0 && out->d[out->nd - 1] == '0') --out->nd;
}

// %e: d.ddddde±dd
void AppendE(std::string& out, const Digits& dg, int prec, char fmt) {
  out.push_back(dg.nd > 0 ? dg.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(dg.nd, prec + 1);
    for (; i < m; ++i) out.push_back(dg.d[i]);
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = dg.nd == 0 ? 0 : dg.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out += std::to_string(exp);
  }
}

// %f: ddddd.ddddd
void AppendF(std::string& out, const Digits& dg, int prec) {
  if (dg.dp > 0) {
    const int m = std::min(dg.nd, dg.dp);
    out.append(dg.d, static_cast<std::size_t>(m));
    for (int i = m; i < dg.dp; ++i) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = dg.dp + i - 1;
      out.push_back(j >= 0 && j < dg.nd ? dg.d[j] : '0');
    }
  }
}

// The binary mantissa and exponent of |v|: |v| = mant * 2^(exp - mantbits).
void FloatParts(double v, int bits, std::uint64_t* mant, int* exp, int* mantbits) {
  int biased;
  if (bits == 32) {
    const float fv = static_cast<float>(v);
    std::uint32_t b;
    std::memcpy(&b, &fv, sizeof b);
    *mantbits = 23;
    *mant = b & ((1u << 23) - 1);
    biased = static_cast<int>((b >> 23) & 0xFF);
    *exp = -127;
  } else {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    *mantbits = 52;
    *mant = b & ((std::uint64_t{1} << 52) - 1);
    biased = static_cast<int>((b >> 52) & 0x7FF);
    *exp = -1023;
  }
  if (biased == 0) {
    biased = 1;  // subnormal: no implicit leading bit
  } else {
    *mant |= std::uint64_t{1} << *mantbits;
  }
  *exp += biased;
}

// %b: decimal mantissa "p" binary exponent, as 4503599627370496p-52.
void AppendFloatBits(std::string& out, double v, int bits) {
  std::uint64_t mant;
  int exp, mantbits;
  FloatParts(v, bits, &mant, &exp, &mantbits);
  out += std::to_string(mant);
  out.push_back('p');
  exp -= mantbits;
  if (exp >= 0) out.push_back('+');
  out += std::to_string(exp);
}

// %x: 0x1.yyyyp±dd, the mantissa normalised to a leading 1 (also for subnormals) and rounded to
// `prec` hex digits (half to even) when prec >= 0.
void AppendFloatHex(std::string& out, double v, int bits, int prec, char fmt) {
  std::uint64_t mant;
  int exp, mantbits;
  FloatParts(v, bits, &mant, &exp, &mantbits);
  if (mant == 0) exp = 0;
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperDigits : kLowerDigits;
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// strconv.AppendFloat(v, fmt, prec, bits), with the sign always present (+ or -) for fmtFloat.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    out += "+NaN";
    return;
  }
  out.push_back(std::signbit(v) ? '-' : '+');
  if (std::isinf(v)) {
    out += "Inf";
    return;
  }
  switch (fmt) {
    case 'b':
      AppendFloatBits(out, std::fabs(v), bits);
      return;
    case 'x':
    case 'X':
      AppendFloatHex(out, std::fabs(v), bits, prec, fmt);
      return;
    default:
      break;
  }
  Digits dg;
  const bool shortest = prec < 0;
  if (fmt == 'f' || fmt == 'F') {
    if (shortest) {
      DecimalDigits(v, bits, -1, &dg);
      AppendF(out, dg, std::max(dg.nd - dg.dp, 0));
      return;
    }
    // The integer part has at most 309 digits; the fraction is exact to any precision.
    thread_local std::string fixed;
    fixed.resize(static_cast<std::size_t>(prec) + 320);
    char* first = fixed.data();
    char* last = first + fixed.size();
    const auto res = bits == 32 ? std::to_chars(first, last, static_cast<float>(std::fabs(v)),
                                                std::chars_format::fixed, prec)
                                : std::to_chars(first, last, std::fabs(v), std::chars_format::fixed, prec);
    out.append(first, res.ptr);
    return;
  }
  if (fmt == 'e' || fmt == 'E') {
    DecimalDigits(v, bits, shortest ? -1 : prec + 1, &dg);
    AppendE(out, dg, shortest ? std::max(dg.nd - 1, 0) : prec, fmt);
    return;
  }
  // %g and %G
  if (prec == 0) prec = 1;
  DecimalDigits(v, bits, shortest ? -1 : prec, &dg);
  int eprec = prec;
  if (shortest) {
    prec = dg.nd;
    eprec = 6;
  } else if (eprec > dg.nd && dg.nd >= dg.dp) {
    eprec = dg.nd;
  }
  const int exp = dg.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > dg.nd) prec = dg.nd;
    AppendE(out, dg, std::max(prec - 1, 0), fmt == 'G' ? 'E' : 'e');
    return;
  }
  if (prec > dg.dp) prec = dg.nd;
  AppendF(out, dg, std::max(prec - dg.dp, 0));
}

// The thread's reusable output buffer; a nested call (a String() method that formats) gets its own.
class Scratch {
 public:
  Scratch() {
    if (!tls_busy_) {
      tls_busy_ = true;
      buf_ = &tls_buf_;
      buf_->clear();
    } else {
      buf_ = &own_;
    }
  }
  ~Scratch() {
    if (buf_ == &tls_buf_) {
      // One huge message should not pin its memory for the life of the thread.
      if (tls_buf_.capacity() > kKeep) std::string().swap(tls_buf_);
      tls_busy_ = false;
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string& str() { return *buf_; }

 private:
  static constexpr std::size_t kKeep = std::size_t{64} * 1024;
  static thread_local std::string tls_buf_;
  static thread_local bool tls_busy_;
  std::string* buf_;
  std::string own_;
};

thread_local std::string Scratch::tls_buf_;
thread_local bool Scratch::tls_busy_ = false;

bool ParseNum(std::string_view s, std::size_t start, std::size_t end, int* num, std::size_t* newi) {
  *num = 0;
  bool isnum = false;
  std::size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (*num > kMaxWidth) {
      *num = 0;
      *newi = end;
      return false;
    }
    *num = *num * 10 + (s[i] - '0');
    isnum = true;
  }
  *newi = i;
  return isnum;
}

}  // namespace

// ---- the printer ----

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<std::size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  const int width = f_.wid - RuneCount(s);
  if (!f_.minus) {
    WritePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    WritePadding(width);
  }
}

std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  for (std::size_t i = 0; i < s.size();) {
    if (--n < 0) return s.substr(0, i);
    std::size_t width = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), &width);
    i += width;
  }
  return s;
}

void Printer::FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  if (negative) u = -u;

  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  char buf[72];
  int i = sizeof buf;
  switch (base) {
    case 10:
      while (u >= 10) {
        const std::uint64_t next = u / 10;
        buf[--i] = static_cast<char>('0' + (u - next * 10));
        u = next;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    default:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  buf[--i] = digits[u];
  const int ndigits = static_cast<int>(sizeof buf) - i;
  const int zeros = prec > ndigits ? prec - ndigits : 0;

  char prefix[5];
  int np = 0;
  if (negative) {
    prefix[np++] = '-';
  } else if (f_.plus) {
    prefix[np++] = '+';
  } else if (f_.space) {
    prefix[np++] = ' ';
  }
  // %O's "0o" comes before the leading zero that # adds to octal: 8 is "0o010" under %#O.
  if (verb == 'O') {
    prefix[np++] = '0';
    prefix[np++] = 'o';
  }
  if (f_.sharp) {
    if (base == 2) {
      prefix[np++] = '0';
      prefix[np++] = 'b';
    } else if (base == 8) {
      if (zeros == 0 && buf[i] != '0') prefix[np++] = '0';
    } else if (base == 16) {
      prefix[np++] = '0';
      prefix[np++] = digits[16];
    }
  }

  const int total = np + zeros + ndigits;
  const int pad = f_.wid_present ? f_.wid - total : 0;
  // Zero padding was turned into precision above, so any padding left is blanks.
  if (!f_.minus && pad > 0) buf_.append(static_cast<std::size_t>(pad), ' ');
  buf_.append(prefix, static_cast<std::size_t>(np));
  buf_.append(static_cast<std::size_t>(zeros), '0');
  buf_.append(buf + i, static_cast<std::size_t>(ndigits));
  if (f_.minus && pad > 0) buf_.append(static_cast<std::size_t>(pad), ' ');
}

void Printer::Fmt0x64(std::uint64_t v, bool leading0x) {
  const bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtInteger(v, 16, false, 'v', false);
  f_.sharp = sharp;
}

void Printer::FmtC(std::uint64_t c) {
  std::string s;  // at most four bytes: no allocation
  AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(s);
}

void Printer::FmtQc(std::uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendQuotedRune(s, r, f_.plus);
  Pad(s);
}

void Printer::FmtUnicode(std::uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  for (std::uint64_t v = u;; v >>= 4) {
    hex.insert(hex.begin(), kUpperDigits[v & 0xF]);
    if (v < 16) break;
  }
  std::string s = "U+";
  if (static_cast<int>(hex.size()) < prec) s.append(static_cast<std::size_t>(prec) - hex.size(), '0');
  s += hex;
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old_zero;
}

void Printer::FmtFloat(double v, int bits, char32_t verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  thread_local std::string num;
  num.clear();
  AppendFloat(num, v, static_cast<char>(verb), prec, bits);
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    std::string_view s = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) s.remove_prefix(1);
    Pad(s);
    f_.zero = old_zero;
    return;
  }
  // '#' keeps the decimal point and, for %g, the trailing zeros up to the precision.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      --digits;
    }
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    if (!f_.wid_present) {
      buf_.push_back('`');
      buf_.append(s);
      buf_.push_back('`');
      return;
    }
    std::string q;
    q.reserve(s.size() + 2);
    q.push_back('`');
    q.append(s);
    q.push_back('`');
    Pad(q);
    return;
  }
  if (!f_.wid_present) {
    AppendQuoted(buf_, s, f_.plus);
    return;
  }
  thread_local std::string q;
  q.clear();
  AppendQuoted(q, s, f_.plus);
  Pad(q);
}

void Printer::Integer(std::uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharp_v_ && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtInteger(v, 10, is_signed, verb, false);
      }
      return;
    case 'd':
      FmtInteger(v, 10, is_signed, verb, false);
      return;
    case 'b':
      FmtInteger(v, 2, is_signed, verb, false);
      return;
    case 'o':
    case 'O':
      FmtInteger(v, 8, is_signed, verb, false);
      return;
    case 'x':
      FmtInteger(v, 16, is_signed, verb, false);
      return;
    case 'X':
      FmtInteger(v, 16, is_signed, verb, true);
      return;
    case 'c':
      FmtC(v);
      return;
    case 'q':
      FmtQc(v);
      return;
    case 'U':
      FmtUnicode(v);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

void Printer::Float(double v, int bits, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloat(v, bits, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloat(v, bits, verb, -1);
      return;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      FmtFloat(v, bits, verb, 6);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

void Printer::String(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharp_v_) {
        FmtQ(s);
      } else {
        Pad(Truncate(s));
      }
      return;
    case 's':
      Pad(Truncate(s));
      return;
    case 'x':
      FmtSbx(s, false);
      return;
    case 'X':
      FmtSbx(s, true);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

void Printer::Bytes(std::span<const std::uint8_t> b, char32_t verb, void (*type_name)(std::string&)) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb) {
    case 'v':
    case 'd':
      if (sharp_v_) {
        const std::size_t at = buf_.size();
        type_name(buf_);
        if (std::string_view(buf_).substr(at) == "[]uint8") buf_.replace(at, std::string::npos, "[]byte");
        buf_.push_back('{');
        for (std::size_t i = 0; i < b.size(); ++i) {
          if (i > 0) buf_ += ", ";
          Fmt0x64(b[i], true);
        }
        buf_.push_back('}');
      } else {
        buf_.push_back('[');
        for (std::size_t i = 0; i < b.size(); ++i) {
          if (i > 0) buf_.push_back(' ');
          FmtInteger(b[i], 10, false, verb, false);
        }
        buf_.push_back(']');
      }
      return;
    case 's':
      Pad(Truncate(s));
      return;
    case 'x':
      FmtSbx(s, false);
      return;
    case 'X':
      FmtSbx(s, true);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

void Printer::Bool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(verb);
  }
}

void Printer::Pointer(const void* ptr, char32_t verb, void (*type_name)(std::string&)) {
  const auto u = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ptr));
  switch (verb) {
    case 'v':
      if (sharp_v_) {
        buf_.push_back('(');
        type_name(buf_);
        buf_ += ")(";
        if (u == 0) {
          buf_ += "nil";
        } else {
          Fmt0x64(u, true);
        }
        buf_.push_back(')');
      } else if (u == 0) {
        Pad("<nil>");
      } else {
        Fmt0x64(u, !f_.sharp);
      }
      return;
    case 'p':
      Fmt0x64(u, !f_.sharp);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      Integer(u, false, verb);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

void Printer::ErrorValue(const Error& e, char32_t verb) {
  if (e.IsNil()) {
    // A nil error inside a list or record; at the top it is handled as a nil argument.
    buf_ += sharp_v_ ? "error(nil)" : "<nil>";
    return;
  }
  const std::string msg = e.Message();
  if (sharp_v_) {
    buf_ += "&errors.errorString{s:";
    AppendQuoted(buf_, msg, false);
    buf_.push_back('}');
  } else if (StringVerb(verb)) {
    String(msg, verb);
  } else {
    buf_ += "&{";
    Element(MakeArg(msg), verb);
    buf_.push_back('}');
  }
}

void Printer::StringerFailed(char32_t verb, std::string_view what) {
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += "(PANIC=String method: ";
  buf_ += what;
  buf_.push_back(')');
}

void Printer::BadVerb(char32_t verb) {
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_.push_back('(');
  if (arg_ != nullptr && !arg_->is_nil) {
    arg_->type_name(buf_);
    buf_.push_back('=');
    const bool was_erroring = erroring_;
    erroring_ = true;
    arg_->format(*this, arg_->value, 'v');
    erroring_ = was_erroring;
  } else {
    buf_ += "<nil>";
  }
  buf_.push_back(')');
}

void Printer::Element(const Arg& a, char32_t verb) {
  const Arg* saved = arg_;
  arg_ = &a;
  ++depth_;
  a.format(*this, a.value, verb);
  --depth_;
  arg_ = saved;
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  arg_ = &a;
  depth_ = 0;
  if (a.is_nil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb);
    }
    return;
  }
  if (verb == 'T') {
    thread_local std::string name;
    name.clear();
    a.type_name(name);
    Pad(Truncate(name));
    return;
  }
  if (verb == 'w') {
    if (!a.is_error || !wrap_errors_) {
      BadVerb(verb);
      return;
    }
    if (wrapped_ < 0) wrapped_ = static_cast<int>(&a - args_.data());
    verb = 'v';
  }
  a.format(*this, a.value, verb);
}

int Printer::Printf(std::string_view format, std::span<const Arg> a, bool wrap_errors) {
  args_ = a;
  wrap_errors_ = wrap_errors;
  wrapped_ = -1;
  const std::size_t end = format.size();
  std::size_t arg_num = 0;
  bool reordered = false;

  // "[n]" at i: moves arg_num to argument n (1-based) and reports whether there was an index.
  bool good_arg_num = true;
  auto arg_number = [&](std::size_t i, std::size_t* newi) -> bool {
    *newi = i;
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    const std::string_view rest = format.substr(i);
    if (rest.size() >= 3) {
      for (std::size_t j = 1; j < rest.size(); ++j) {
        if (rest[j] != ']') continue;
        int n;
        std::size_t after;
        const bool ok = ParseNum(rest, 1, j, &n, &after) && after == j;
        *newi = i + j + 1;
        if (ok && n >= 1 && static_cast<std::size_t>(n) <= a.size()) {
          arg_num = static_cast<std::size_t>(n - 1);
          return true;
        }
        good_arg_num = false;
        return ok;
      }
    }
    *newi = i + 1;
    good_arg_num = false;
    return false;
  };
  auto int_from_arg = [&](int* num) -> bool {
    bool is_int = false;
    *num = 0;
    if (arg_num < a.size()) {
      long long v = 0;
      if (a[arg_num].to_int != nullptr && a[arg_num].to_int(a[arg_num].value, &v) && v >= -kMaxWidth &&
          v <= kMaxWidth) {
        *num = static_cast<int>(v);
        is_int = true;
      }
      ++arg_num;
    }
    return is_int;
  };

  for (std::size_t i = 0; i < end;) {
    good_arg_num = true;
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      buf_.append(format.substr(i));
      break;
    }
    buf_.append(format.substr(i, pct - i));
    i = pct + 1;

    f_ = Flags{};
    sharp_v_ = plus_v_ = false;
    bool done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags and a lower-case verb, no width, precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
          if (c == 'v') {
            sharp_v_ = f_.sharp;
            f_.sharp = false;
            plus_v_ = f_.plus;
            f_.plus = false;
          }
          PrintArg(a[arg_num], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          done = true;
        }
        break;
      }
    }
    if (done) continue;

    bool after_index = arg_number(i, &i);

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = int_from_arg(&f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, end, &f_.wid, &i);
      if (after_index && f_.wid_present) good_arg_num = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;  // "%[3].2d"
      after_index = arg_number(i, &i);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = int_from_arg(&f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, end, &f_.prec, &i);
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) after_index = arg_number(i, &i);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    std::size_t size = 1;
    if (verb >= 0x80) verb = DecodeRune(format.substr(i), &size);
    i += size;

    if (verb == '%') {
      buf_.push_back('%');  // takes no operand and ignores width and precision
    } else if (!good_arg_num) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        sharp_v_ = f_.sharp;
        f_.sharp = false;
        plus_v_ = f_.plus;
        f_.plus = false;
      }
      PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }

  // Arguments used out of order may be left over on purpose; otherwise report the extras.
  if (!reordered && arg_num < a.size()) {
    f_ = Flags{};
    sharp_v_ = plus_v_ = false;
    buf_ += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      if (a[k].is_nil) {
        buf_ += "<nil>";
      } else {
        a[k].type_name(buf_);
        buf_.push_back('=');
        PrintArg(a[k], 'v');
      }
    }
    buf_.push_back(')');
  }
  return wrapped_;
}

void Printer::Print(std::span<const Arg> args, bool line) {
  args_ = args;
  f_ = Flags{};
  sharp_v_ = plus_v_ = false;
  bool prev_string = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const bool is_string = args[k].is_string;
    if (k > 0 && (line || (!is_string && !prev_string))) buf_.push_back(' ');
    PrintArg(args[k], 'v');
    prev_string = is_string;
  }
  if (line) buf_.push_back('\n');
}

// ---- entry points ----

std::string Sprintf(std::string_view fmt, std::span<const Arg> args) {
  Scratch s;
  Printer(s.str()).Printf(fmt, args, false);
  return s.str();
}

void Appendf(std::string& out, std::string_view fmt, std::span<const Arg> args) {
  Printer(out).Printf(fmt, args, false);
}

std::string Sprint(std::span<const Arg> args, bool line) {
  Scratch s;
  Printer(s.str()).Print(args, line);
  return s.str();
}

void Append(std::string& out, std::span<const Arg> args, bool line) { Printer(out).Print(args, line); }

Error Errorf(std::string_view fmt, std::span<const Arg> args) {
  Scratch s;
  const int wrapped = Printer(s.str()).Printf(fmt, args, true);
  if (wrapped >= 0) {
    return Error::Wrap(*static_cast<const Error*>(args[static_cast<std::size_t>(wrapped)].value), s.str());
  }
  return Error::New(s.str());
}

std::string FormatDurationText(std::chrono::nanoseconds d) { return FormatDuration(d); }

std::string FormatTimeText(std::chrono::system_clock::time_point t) { return TimeString(t); }

void DemangledName(std::string& out, const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) {
    out += name;
  } else {
    out += mangled;
  }
  std::free(name);
}

}  // namespace fmt_detail
}  // namespace qv
