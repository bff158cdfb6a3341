/*
 * Checks that qv::Sprintf and its relatives produce the same text as the reference formatter
 * across verbs, flags, widths, precisions and argument kinds. A large table built with the F
 * macro, which formats when each case is constructed and records the format and source line, is
 * compared in one loop. Smaller tests cover spacing rules, enums and String()/GoString() members,
 * pointers, optionals, chars, errors inside records, time points, buffer reuse, appending to a
 * caller's string, and Errorf with %w. Records take part by returning qv::GoStruct from GoFields()
 * with a type name, field names and values.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time_text.h"

namespace {

// Records shaped like the ones the agent prints in its debug lines.
struct Rec {
  std::string name;
  int age = 0;
  // The type name is what %T and %#v print, and the names label the values for %+v and %#v, so
  // both lists must be in the same order.
  auto GoFields() const { return qv::GoStruct("main.Rec", {"Name", "Age"}, name, age); }
};

struct Outer {
  Rec in;
  std::vector<std::string> tags;
  double f = 0;
  bool b = false;
  std::uint32_t u = 0;
  // Nests a record, a string vector, a double, a bool and an unsigned field, so %#v shows each in
  // its own syntax, U included, printed as 0x7.
  auto GoFields() const {
    return qv::GoStruct("main.Outer", {"In", "Tags", "F", "B", "U"}, in, tags, f, b, u);
  }
};

struct ErrRec {
  std::string name;
  // A nil Error field prints <nil> under %v and %+v but error(nil) under %#v.
  qv::Error err;
  auto GoFields() const { return qv::GoStruct("main.ErrRec", {"Name", "Err"}, name, err); }
};

// A record with a text form of its own.
struct Named {
  std::string name;
  int n = 0;
  // String() takes precedence over the fields for %v, %+v, %s, %q and %x, but %#v and %d still go
  // through GoFields.
  std::string String() const { return "named:" + name; }
  auto GoFields() const { return qv::GoStruct("main.Named", {"Name", "N"}, name, n); }
};

// Passed by address to show that a pointer to a record prints as & followed by the record.
const Rec kRec{"k", 9};
const int kInts[] = {4, 5};

// got is formatted when the case is built, so the loop only compares; format and line identify the
// failing row.
struct Case {
  std::string want;
  std::string got;
  const char* format;
  int line;
};
// __VA_OPT__(, ) emits the comma only when values follow, so formats with no arguments such as
// "%%" still expand correctly; __LINE__ stamps each row with its own line.
#define F(want, format, ...) \
  Case { want, qv::Sprintf(format __VA_OPT__(, ) __VA_ARGS__), format, __LINE__ }

// Expected texts are the output of the reference formatter for the same format and values.
TEST(Sprintf, MatchesReferenceOutput) {
  // The rows cover integers with flags, precision and bases; runes under %c, %q and %U; and floats
  // under %v, %f, %e, %g, %x and %b. Half-way rounding is decided by the exact binary value: 0.25
  // gives 0.2, 0.35 gives 0.3, 2.5 gives 2 and 3.5 gives 4. Further rows cover strings and bytes,
  // where precision counts characters and %x encodes bytes, then wrong-verb, missing, extra and
  // bad-index texts, %T names, and slices, arrays and maps with sorted keys. Records, String
  // types, errors and durations come last.
  const Case cases[] = {
      F("42", "%d", 42),
      F("   42|", "%5d|", 42),
      F("42   |", "%-5d|", 42),
      F("00042", "%05d", 42),
      F("-0042", "%05d", -42),
      F("+42", "%+d", 42),
      F(" 42", "% d", 42),
      F("ff", "%x", 255),
      F("FF", "%X", 255),
      F("0xff", "%#x", 255),
      F("-ff", "%x", -255),
      F("010", "%#o", 8),
      F("10", "%o", 8),
      F("0o10", "%O", 8),
      F("0o010", "%#O", 8),
      F("-0o010", "%#O", -8),
      F("101", "%b", 5),
      F("0b101", "%#b", 5),
      F("00000000deadbeef", "%016x", uint64_t{0xdeadbeef}),
      F("fedcba9876543210", "%016x", uint64_t{0xfedcba9876543210}),
      F("07:05", "%02d:%02d", 7, 5),
      F("     042", "%08.3d", 42),
      F("|", "%.0d|", 0),
      F("     |", "%5.0d|", 0),
      F("-007", "%.3d", -7),
      F("+007", "%+.3d", 7),
      F("0x000000ff", "%#08x", 255),
      F("42      |", "%-08d|", 42),
      F("-9223372036854775808", "%d", INT64_MIN),
      F("18446744073709551615", "%d", UINT64_MAX),
      F("-8000000000000000", "%x", INT64_MIN),
      F("200", "%v", uint8_t{200}),
      F("200", "%d", uint8_t{200}),
      F("A", "%c", uint8_t{65}),
      F("\342\230\272", "%c", 0x263A),
      F("\357\277\275", "%c", -1),
      F("'\342\230\272'", "%q", 0x263A),
      F("'\\u263a'", "%+q", 0x263A),
      F("'\\n'", "%q", 10),
      F("'\\''", "%q", '\''),
      F("U+1F600", "%U", 0x1F600),
      F("U+263A '\342\230\272'", "%#U", 0x263A),
      F("U+000A", "%#U", 10),
      F("U+000041", "%.6U", 65),
      F("7", "%v", uint32_t{7}),
      F("0x7", "%#v", uint32_t{7}),
      F("-7", "%#v", -7),
      F("-3", "%v", int16_t{-3}),
      F("%!s(int=5)", "%s", 5),
      F("%!t(int=1)", "%t", 1),
      F("%!f(int=1)", "%f", 1),
      F("abcd", "%x", uint16_t{0xABCD}),
      F("-1", "%X", int8_t{-1}),
      F("1e+06", "%v", 1000000.0),
      F("0.1", "%v", 0.1),
      F("3.5", "%v", 3.5),
      F("1e+21", "%v", 1e21),
      F("1e+20", "%v", 1e20),
      F("1e-05", "%v", 1e-5),
      F("0.0001", "%v", 0.0001),
      F("100000", "%v", 100000.0),
      F("1.23456789e+08", "%v", 123456789.0),
      F("1.2345e-05", "%v", 0.000012345),
      F("2", "%v", 2.0),
      F("-0", "%v", -0.0),
      F("0", "%v", 0.0),
      F("0.3333333333333333", "%v", 1.0 / 3.0),
      F("5e-324", "%v", 5e-324),
      F("1.7976931348623157e+308", "%v", 1.7976931348623157e308),
      F("3.141593", "%f", 3.14159265),
      F("3.14", "%.2f", 3.14159),
      F("3.14", "%0.2f", 3.14159),
      F("  3.14|", "%6.2f|", 3.14159),
      F("3.14    |", "%-8.2f|", 3.14159),
      F("-0003.14", "%08.2f", -3.14159),
      F("0.1", "%.1f", 0.05),
      F("0.2", "%.1f", 0.25),
      F("0.3", "%.1f", 0.35),
      F("2", "%.0f", 2.5),
      F("4", "%.0f", 3.5),
      F("1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864"
        "0437044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689"
        "5323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940054016"
        "0.00",
        "%.2f", 1e300),
      F("1.234568e+05", "%e", 123456.789),
      F("1.234568E+05", "%E", 123456.789),
      F("1.234e-04", "%.3e", 0.00012345),
      F("0.000000e+00", "%e", 0.0),
      F("123456.789", "%g", 123456.789),
      F("1.23e+05", "%.3g", 123456.789),
      F("1", "%.3g", 1.0),
      F("0.000123", "%.3g", 0.0001234),
      F("1E-10", "%G", 1e-10),
      F("1e+06", "%g", 1e6),
      F("100000", "%g", 1e5),
      F("1000000", "%.10g", 1e6),
      F("+2.2", "%+.1f", 2.25),
      F(" 2.2", "% .1f", 2.25),
      F("2.5", "%+v", 2.5),
      F("NaN", "%v", std::nan("")),
      F("NaN", "%+v", std::nan("")),
      F("+Inf", "%v", HUGE_VAL),
      F("-Inf", "%v", -HUGE_VAL),
      F(" +Inf", "%05.1f", HUGE_VAL),
      F("1.00000", "%#g", 1.0),
      F("1.00", "%#.3g", 1.0),
      F("3.", "%#.0f", 3.0),
      F("1.000000e+00", "%#e", 1.0),
      F("1", "%#v", 1.0),
      F("0x1.8p+00", "%x", 1.5),
      F("-0X1.8P+00", "%X", -1.5),
      F("0x1.000p+00", "%.3x", 1.0),
      F("0x0p+00", "%x", 0.0),
      F("4503599627370496p-52", "%b", 1.0),
      F("0.1", "%v", 0.1f),
      F("1e+10", "%v", 1e10f),
      F("2.67", "%.2f", 2.675f),
      F("1.6777216e+07", "%g", 16777216.0f),
      F("0x1.19999ap+00", "%x", 1.1f),
      F("8388608p-23", "%b", 1.0f),
      F("-00001.500", "%010.3f", -1.5),
      F("-1.500    |", "%-10.3f|", -1.5),
      F("+00001.500", "%+010.3f", 1.5),
      F("%!d(float64=1.5)", "%d", 1.5),
      F("%!s(float64=2.5)", "%s", 2.5),
      F("100.0%", "%.1f%%", 99.95),
      F("  5.00%", "%6.2f%%", 5.0),
      F("42        |", "%-010d|", 42),
      F("+42  |", "%+-5d|", 42),
      F(" 0xff|", "%#5x|", 255),
      F(" 0042", "% 05d", 42),
      F("  A|", "%3c|", 65),
      F("A   |", "%-4c|", 65),
      F("1e+100", "%v", 1e100),
      F("0.000", "%.3f", 1e-10),
      F("0.10000000000000000555", "%.20f", 0.1),
      F("1.000000000000000000000000000000e+00", "%.30e", 1.0),
      F("0.10000000000000001", "%.17g", 0.1),
      F("2e+01", "%.0e", 15.0),
      F("2e+01", "%.0g", 15.0),
      F("1e-05", "%g", 0.00001),
      F("0.0001", "%g", 0.0001),
      F("4.940656458412465441765687928682213723650598026143247644255857e-324", "%.60e", 5e-324),
      F("0."
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000049406564584124654417656879286822137236505980261432476442558568250067550727020"
        "8751865299836361635992379796564695445717730926656710355939796398774796010781878126300713190311404527"
        "8458171678489821036887186360569987307230500063874091535649843873124733972731696151400317153853980741"
        "2623856559117102665855668676818703956031062493194527159149245532930545654440112748012970999954193198"
        "9409080416563324524757147869014726780159355238611550134803526493472019379026810710749170333222684475"
        "3335720832431936092382893458368060106011506169809753078342277318329247904982524730776375927247874656"
        "0847782037344696995336470179726777175851256605511991315048911014510378627381672509558373897335989936"
        "648099411642057026370902792427675445652290875386825064197182655334472656250000000000000000000000000"
        "0",
        "%.1100f", 5e-324),
      F("3.4028235e+38", "%v", 3.4028235e38f),
      F("1.401298e-45", "%e", 1e-45f),
      F("1."
        "5000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0",
        "%.500f", 1.5),
      F("  2.2|1.234e+03|+0.5", "%5.1f|%-7.3e|%+g", 2.25, 1234.5, 0.5),
      F("-0x1.8p+00", "%x", -1.5f),
      F("0x1p+01", "%.0x", 1.5),
      F("0x1.80000000000000000000p+00", "%.20x", 1.5),
      F("0x1.0000p+00", "%#x", 1.0),
      F("0x1p-1074", "%x", 5e-324),
      F("0x1.00p-1074", "%.2x", 5e-324),
      F("0X1.16C2P-133", "%X", 1e-40f),
      F("0x1.0p+01", "%.1x", 1.96875),
      F("0x1.7e43c8800759cp+996", "%x", 1e300),
      F(" 0x1p+00", "% x", 1.0),
      F("00003.14", "%08.3v", 3.14159),
      F("[0.1 2.5]", "%v", std::vector<float>{0.1f, 2.5f}),
      F("hello", "%s", "hello"),
      F("\"hello\"", "%q", "hello"),
      F("hello", "%v", "hello"),
      F("\"hello\"", "%#v", "hello"),
      F("6869", "%x", "hi"),
      F("6869", "%X", "hi"),
      F("68 69 21", "% x", "hi!"),
      F("0x6869", "%#x", "hi"),
      F("0x68 0x69 0x21", "%# x", "hi!"),
      F("0X68 0X69 0X21", "%# X", "hi!"),
      F("       abc|", "%10s|", "abc"),
      F("abc       |", "%-10s|", "abc"),
      F("option                        |", "%-30s|", "option"),
      F("ab", "%.2s", "abcdef"),
      F("    a|", "%5.1s|", "abcdef"),
      F("h\303\251l", "%.3s", "h\xC3\xA9llo"),
      F("    h\303\251|", "%6s|", "h\xC3\xA9"),
      F("\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\"", "%q", "\a\b\f\n\r\t\v\\\""),
      F("\"h\303\251llo \342\230\272\"", "%q", "h\xC3\xA9llo \xE2\x98\xBA"),
      F("\"h\\u00e9llo \\u263a\"", "%+q", "h\xC3\xA9llo \xE2\x98\xBA"),
      F("\"a\\u2028b\"", "%q",
        "a\xE2\x80\xA8"
        "b"),
      F("\"\360\237\230\200\"", "%q", "\xF0\x9F\x98\x80"),
      F("\"x\\xffy\"", "%q",
        "x\xff"
        "y"),
      F("\"\\x7f\\x01\"", "%q", "\x7f\x01"),
      F("\"\\U000e0001\"", "%q", "\xF3\xA0\x80\x81"),
      F("\"\\xed\\xa0\\x80\"", "%q", "\xED\xA0\x80"),
      F("\"a\\x00b\"", "%q", std::string("a\0b", 3)),
      F("\"\357\277\275\"", "%q", "\xEF\xBF\xBD"),
      F("`abc`", "%#q", "abc"),
      F("\"a`b\"", "%#q", "a`b"),
      F("`a\011b`", "%#q", "a\tb"),
      F("\"a\\nb\"", "%#q", "a\nb"),
      F("    \"ab\"|", "%8q|", "ab"),
      F("\"ab\"    |", "%-8q|", "ab"),
      F("\"ab\"", "%.2q", "abcdef"),
      F("", "%x", ""),
      F("     |", "%5x|", ""),
      F("68", "%.1x", "hi"),
      F("    6869|", "%8x|", "hi"),
      F("000ab", "%05s", "ab"),
      F("ab   |", "%-05s|", "ab"),
      F("0\"ab\"", "%05q", "ab"),
      F("|", "%.0s|", "ab"),
      F("x\377y", "%s",
        "x\xff"
        "y"),
      F("  \377|", "%3s|", "\xff"),
      F("%!d(string=hi)", "%d", "hi"),
      F("%!d(string=   hi)", "%5d", "hi"),
      F("%!c(string=hi)", "%c", "hi"),
      F("%!t(string=hi)", "%t", "hi"),
      F("view", "%s", std::string_view("view")),
      F("str", "%s", std::string("str")),
      F("true", "%t", true),
      F("false", "%v", false),
      F(" true|", "%5t|", true),
      F("%!d(bool=true)", "%d", true),
      F("%!s(bool=false)", "%s", false),
      F("%!q(bool=true)", "%q", true),
      F("%!\342\230\272(int=1)", "%\342\230\272", 1),
      F("%!(NOVERB)", "%"),
      F("100%!(NOVERB)", "100%"),
      F("1 %!d(MISSING)", "%d %d", 1),
      F("1%!(EXTRA int=2)", "%d", 1, 2),
      F("1%!(EXTRA string=a, float64=2.5)", "%d", 1, "a", 2.5),
      F("%!z(int=1)", "%z", 1),
      F("2 1", "%[2]d %[1]d", 1, 2),
      F("%!d(BADINDEX)", "%[3]d", 1, 2),
      F("2 3", "%[2]d %d", 1, 2, 3),
      F("%!d(BADINDEX)", "%[0]d", 1),
      F("%!d(BADINDEX)", "%[x]d", 1),
      F("%!(NOVERB)", "%[1]", 1),
      F("    1|", "%*d|", 5, 1),
      F("1    |", "%-*d|", 5, 1),
      F("1    |", "%*d|", -5, 1),
      F("3.14", "%.*f", 2, 3.14159),
      F("%!(BADWIDTH)1", "%*d", "x", 1),
      F("%!(BADPREC)5", "%.*d", -1, 5),
      F("%", "%%"),
      F("%", "%5%"),
      F("%d%!(EXTRA int=1)", "%%d", 1),
      F("%!!(MISSING)", "%!"),
      F("no verbs", "no verbs"),
      F("no verbs%!(EXTRA int=1, string=x)", "no verbs", 1, "x"),
      F("   12|", "%[2]*[1]d|", 12, 5),
      F("64 40 0100", "%d %[1]x %#[1]o", 64),
      F("a %!v(MISSING)", "%v %v", "a"),
      F("%!(NOVERB)", "%-"),
      F("%!.(int=1)", "%.", 1),
      F("%!(NOVERB)%!(EXTRA int=1)", "%5.2", 1),
      F("int", "%T", 1),
      F("string", "%T", "s"),
      F("float64", "%T", 1.5),
      F("bool", "%T", true),
      F("       int|", "%10T|", 1),
      F("uint8", "%T", uint8_t{1}),
      F("int64", "%T", int64_t{1}),
      F("uint64", "%T", uint64_t{1}),
      F("float32", "%T", 1.5f),
      F("%!p(int=1)", "%p", 1),
      F("[1 2 3]", "%v", std::vector<int>{1, 2, 3}),
      F("[1 2 3]", "%d", std::vector<int>{1, 2, 3}),
      F("[  1   2]", "%3d", std::vector<int>{1, 2}),
      F("[ff 10]", "%x", std::vector<int>{255, 16}),
      F("[]", "%v", std::vector<int>{}),
      F("[]int{1, 2}", "%#v", std::vector<int>{1, 2}),
      F("[]int{}", "%#v", std::vector<int>{}),
      F("[a b c]", "%v", std::vector<std::string>{"a", "b c"}),
      F("[\"a\" \"b\"]", "%q", std::vector<std::string>{"a", "b"}),
      F("[a b]", "%s", std::vector<std::string>{"a", "b"}),
      F("[]string{\"a\", \"b\"}", "%#v", std::vector<std::string>{"a", "b"}),
      F("[%!d(string=a)]", "%d", std::vector<std::string>{"a"}),
      F("[]string", "%T", std::vector<std::string>{}),
      F("[3]int", "%T", std::array<int, 3>{}),
      F("[1 2 3]", "%v", std::array<int, 3>{1, 2, 3}),
      F("[2]int{1, 2}", "%#v", std::array<int, 2>{1, 2}),
      F("[1.5 2 1e+06]", "%v", std::vector<double>{1.5, 2, 1e6}),
      F("[1.6 2.0]", "%.1f", std::vector<double>{1.55, 2}),
      F("[true false]", "%v", std::vector<bool>{true, false}),
      F("[[1 2] [3]]", "%v", std::vector<std::vector<int>>{{1, 2}, {3}}),
      F("[][]int{[]int{1, 2}, []int{3}}", "%#v", std::vector<std::vector<int>>{{1, 2}, {3}}),
      F("[1 2 255]", "%v", std::vector<uint8_t>{1, 2, 255}),
      F("[1 2]", "%d", std::vector<uint8_t>{1, 2}),
      F("hi", "%s", std::vector<uint8_t>{'h', 'i'}),
      F("01ab", "%x", std::vector<uint8_t>{1, 0xAB}),
      F("01 AB", "% X", std::vector<uint8_t>{1, 0xAB}),
      F("\"hi\"", "%q", std::vector<uint8_t>{'h', 'i'}),
      F("[]byte{0x1, 0x2}", "%#v", std::vector<uint8_t>{1, 2}),
      F("[h i]", "%c", std::vector<uint8_t>{'h', 'i'}),
      F("[    1     2]|", "%5v|", std::vector<uint8_t>{1, 2}),
      F("[]uint8", "%T", std::vector<uint8_t>{}),
      F("dead", "%x", std::array<uint8_t, 2>{0xDE, 0xAD}),
      F("[7]", "%v", std::vector<uint32_t>{7}),
      F("[]uint32{0x7, 0xff}", "%#v", std::vector<uint32_t>{7, 255}),
      F("[4 5]", "%v", std::span<const int>(kInts)),
      F("map[a:1 b:2]", "%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}),
      F("map[string]int{\"a\":1, \"b\":2}", "%#v", std::map<std::string, int>{{"b", 2}, {"a", 1}}),
      F("map[1:a 2:b 3:c]", "%v", std::unordered_map<int, std::string>{{3, "c"}, {1, "a"}, {2, "b"}}),
      F("map[\"k\":\"v\"]", "%q", std::map<std::string, std::string>{{"k", "v"}}),
      F("map[string]int", "%T", std::map<std::string, int>{}),
      F("map[t:[x y]]", "%v", std::map<std::string, std::vector<std::string>>{{"t", {"x", "y"}}}),
      F("{x 3}", "%v", Rec{"x", 3}),
      F("{Name:x Age:3}", "%+v", Rec{"x", 3}),
      F("main.Rec{Name:\"x\", Age:3}", "%#v", Rec{"x", 3}),
      F("{%!d(string=x) 3}", "%d", Rec{"x", 3}),
      F("{x %!s(int=3)}", "%s", Rec{"x", 3}),
      F("main.Rec", "%T", Rec{}),
      F("&{k 9}", "%v", &kRec),
      F("&{Name:k Age:9}", "%+v", &kRec),
      F("[{a 1} {b 2}]", "%v", std::vector<Rec>{{"a", 1}, {"b", 2}}),
      F("[{Name:a Age:1} {Name:b Age:2}]", "%+v", std::vector<Rec>{{"a", 1}, {"b", 2}}),
      F("[]main.Rec{main.Rec{Name:\"a\", Age:1}, main.Rec{Name:\"b\", Age:2}}", "%#v",
        std::vector<Rec>{{"a", 1}, {"b", 2}}),
      F("{{in 1} [p q] 2.5 true 7}", "%v", Outer{{"in", 1}, {"p", "q"}, 2.5, true, 7}),
      F("{In:{Name:in Age:1} Tags:[p q] F:2.5 B:true U:7}", "%+v",
        Outer{{"in", 1}, {"p", "q"}, 2.5, true, 7}),
      F("main.Outer{In:main.Rec{Name:\"in\", Age:1}, Tags:[]string{\"p\", \"q\"}, F:2.5, B:true, U:0x7}",
        "%#v", Outer{{"in", 1}, {"p", "q"}, 2.5, true, 7}),
      F("{a <nil>}", "%v", ErrRec{"a", qv::Error()}),
      F("main.ErrRec{Name:\"a\", Err:error(nil)}", "%#v", ErrRec{"a", qv::Error()}),
      F("{Name:a Err:bad}", "%+v", ErrRec{"a", qv::Error::New("bad")}),
      F("named:n", "%v", Named{"n", 1}),
      F("named:n", "%+v", Named{"n", 1}),
      F("main.Named{Name:\"n\", N:1}", "%#v", Named{"n", 1}),
      F("named:n", "%s", Named{"n", 1}),
      F("\"named:n\"", "%q", Named{"n", 1}),
      F("6e616d65643a6e", "%x", Named{"n", 1}),
      F("{%!d(string=n) 1}", "%d", Named{"n", 1}),
      F("   named:n|", "%10v|", Named{"n", 1}),
      F("[named:a]", "%v", std::vector<Named>{{"a", 1}}),
      F("boom", "%v", qv::Error::New("boom")),
      F("boom", "%s", qv::Error::New("boom")),
      F("\"boom\"", "%q", qv::Error::New("boom")),
      F("&errors.errorString{s:\"boom\"}", "%#v", qv::Error::New("boom")),
      F("&{%!d(string=boom)}", "%d", qv::Error::New("boom")),
      F("*errors.errorString", "%T", qv::Error::New("boom")),
      F("boom  |", "%-6v|", qv::Error::New("boom")),
      F("<nil>", "%v", qv::Error()),
      F("%!s(<nil>)", "%s", qv::Error()),
      F("%!d(<nil>)", "%d", qv::Error()),
      F("<nil>", "%T", qv::Error()),
      F("<nil>", "%#v", qv::Error()),
      F(" <nil>|", "%6v|", qv::Error()),
      F("1%!(EXTRA <nil>)", "%d", 1, qv::Error()),
      F("[<nil> x]", "%v", std::vector<qv::Error>{qv::Error(), qv::Error::New("x")}),
      F("%!w(*errors.errorString=&{boom})", "%w", qv::Error::New("boom")),
      F("1.5s", "%v", std::chrono::milliseconds(1500)),
      F("1m30s", "%s", std::chrono::seconds(90)),
      F("1500000000", "%d", std::chrono::milliseconds(1500)),
      F("\"2\302\265s\"", "%q", std::chrono::microseconds(2)),
      F("1500000000", "%#v", std::chrono::milliseconds(1500)),
      F("time.Duration", "%T", std::chrono::seconds(1)),
      F("   200ms|", "%8v|", std::chrono::milliseconds(200)),
      F("3173", "%x", std::chrono::seconds(1)),
      F("[1s 5ns]", "%v",
        std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1), std::chrono::nanoseconds(5)}),
      F("invalid value \"abc\" for flag -max-conn: parse error", "invalid value %q for flag -%s: %v", "abc",
        "max-conn", qv::Error::New("parse error")),
      F("qv-es-query version 1.8.283 (linux/64) on host 12345 starting ... sending to [udp://127.0.0.1:8125] "
        "and api",
        "%s version %s (%s/%d) on host %d starting ... sending to %v and %s", "qv-es-query", "1.8.283",
        "linux", 64, 12345, std::vector<std::string>{"udp://127.0.0.1:8125"}, "api"),
      F("Capture devices (2) can be: [lo eth0]", "Capture devices (%d) can be: %v", 2,
        std::vector<std::string>{"lo", "eth0"}),
      F("capturing sample for 000000001234abcd/search db=\"idx\" len=120 warn=false error=true tags=0",
        "capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", uint64_t{0x1234abcd}, "search",
        "idx", 120, false, true, 0),
  };
  // EXPECT_EQ does not stop the loop, so one run reports every mismatching row.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << "format " << c.format << " at line " << c.line;
  }
}

// Sprint puts a space only between two adjacent operands when neither is a string; "a", 1, 2, "b"
// gives "a1 2b". Sprintln puts one between every pair and ends with a newline.
TEST(Sprint, SpacesBetweenNonStrings) {
  struct PrintCase {
    std::string want;
    std::string got;
    int line;
  };
  const PrintCase cases[] = {
      {"a1 2bc3.5", qv::Sprint("a", 1, 2, "b", "c", 3.5), __LINE__},
      {"a 1 2 b c 3.5\012", qv::Sprintln("a", 1, 2, "b", "c", 3.5), __LINE__},
      {"1 2", qv::Sprint(1, 2), __LINE__},
      {"1 2\012", qv::Sprintln(1, 2), __LINE__},
      {"ab", qv::Sprint("a", "b"), __LINE__},
      {"a b\012", qv::Sprintln("a", "b"), __LINE__},
      {"", qv::Sprint(), __LINE__},
      {"\012", qv::Sprintln(), __LINE__},
      {"<nil> 1", qv::Sprint(qv::Error(), 1), __LINE__},
      {"<nil> 1\012", qv::Sprintln(qv::Error(), 1), __LINE__},
      {"[1] [2]", qv::Sprint(std::vector<int>{1}, std::vector<int>{2}), __LINE__},
      {"[1] [2]\012", qv::Sprintln(std::vector<int>{1}, std::vector<int>{2}), __LINE__},
      {"truexfalse", qv::Sprint(true, "x", false), __LINE__},
      {"true x false\012", qv::Sprintln(true, "x", false), __LINE__},
  };
  for (const PrintCase& c : cases) EXPECT_EQ(c.got, c.want) << "line " << c.line;
}

// The free String overload is used for %v, %s and %q, while %d prints the underlying value, 4 for
// kInfo.
enum class Level : std::uint8_t { kWarn = 3, kInfo = 4 };
std::string String(Level l) { return l == Level::kInfo ? "INFO" : "WARN"; }
// An enum with no String prints its underlying value under %v, %d and %x; 7 in hex is also 7.
enum class Plain { kSeven = 7 };

// Has String but no GoFields: %#v then quotes the String text, and %d gives a wrong-verb text.
struct OnlyText {
  std::string String() const { return "text"; }
};

// GoString takes over %#v, also for elements inside a vector, while %v keeps using String.
struct WithGoString {
  int v = 0;
  std::string String() const { return "short"; }
  std::string GoString() const { return "pkg.Make(" + std::to_string(v) + ")"; }
};

// A String() that formats in turn, as a record's text built from its parts does.
struct Nested {
  int depth = 0;
  std::string String() const {
    // Each level calls Sprintf again before the outer call has finished, so nested formatting must
    // leave the outer call's output intact; depth 2 gives (2 (1 leaf "x")).
    return depth == 0 ? qv::Sprintf("leaf %q", "x") : qv::Sprintf("(%d %v)", depth, Nested{depth - 1});
  }
};

// The formatter catches this exception and prints %!v(PANIC=String method: oops) in place of the
// operand.
struct Throws {
  std::string String() const { throw std::runtime_error("oops"); }
};

TEST(Sprintf, EnumsAndStringMethods) {
  // %5v pads the String text to " INFO", and %q quotes "WARN".
  EXPECT_EQ(
      qv::Sprintf("%v %s %d %5v|%q", Level::kInfo, Level::kWarn, Level::kInfo, Level::kInfo, Level::kWarn),
      "INFO WARN 4  INFO|\"WARN\"");
  EXPECT_EQ(qv::Sprintf("%v %d %x", Plain::kSeven, Plain::kSeven, Plain::kSeven), "7 7 7");
  EXPECT_EQ(qv::Sprintf("%v %s %q %x %-6v|", OnlyText{}, OnlyText{}, OnlyText{}, OnlyText{}, OnlyText{}),
            "text text \"text\" 74657874 text  |");
  EXPECT_EQ(qv::Sprintf("%#v", OnlyText{}), "\"text\"");
  const std::string bad = qv::Sprintf("%d", OnlyText{});
  // Only the %!d( prefix and the =text) tail are pinned; the type name between them is left
  // unchecked.
  EXPECT_EQ(bad.rfind("%!d(", 0), 0u) << bad;
  EXPECT_NE(bad.find("=text)"), std::string::npos) << bad;
  // The element type name is taken from %T rather than spelled out, so the expected text follows
  // however the formatter names this type.
  EXPECT_EQ(qv::Sprintf("%v|%#v|%#v", WithGoString{3}, WithGoString{3}, std::vector<WithGoString>{{1}}),
            "short|pkg.Make(3)|[]" + qv::Sprintf("%T", WithGoString{}) + "{pkg.Make(1)}");
}

TEST(Sprintf, StringMethodMayFormatAndMayThrow) {
  EXPECT_EQ(qv::Sprintf("[%v] %s %d", Nested{2}, "tail", 5), "[(2 (1 leaf \"x\"))] tail 5");
  // Only the throwing operand is replaced; formatting carries on, and the following %d still
  // consumes 1.
  EXPECT_EQ(qv::Sprintf("a %v b %d", Throws{}, 1), "a %!v(PANIC=String method: oops) b 1");
}

TEST(Sprintf, PointersAndOptionals) {
  const Rec* none = nullptr;
  auto owned = std::make_unique<Rec>(Rec{"x", 1});
  auto shared = std::make_shared<Named>(Named{"a", 2});
  // A null pointer prints <nil>, padded like text under %6v, and under %#v shows its pointer type
  // followed by (nil).
  EXPECT_EQ(qv::Sprintf("%v|%#v|%6v|", none, none, none), "<nil>|(*main.Rec)(nil)| <nil>|");
  // unique_ptr and shared_ptr print like raw pointers: a record gets the & prefix, while a type
  // with String prints its String text alone.
  EXPECT_EQ(qv::Sprintf("%v %+v %v", owned, owned, shared), "&{x 1} &{Name:x Age:1} named:a");
  EXPECT_EQ(qv::Sprintf("%v", std::vector<const Rec*>{nullptr}), "[<nil>]");
  const int i = 5;
  const std::string addr = qv::Sprintf("%p", &i);
  // Addresses differ from run to run, so only the 0x prefix is pinned, and %v of a pointer to a
  // non-record must equal its %p text.
  EXPECT_EQ(addr.rfind("0x", 0), 0u) << addr;
  EXPECT_EQ(qv::Sprintf("%v", &i), addr);
  // An empty optional prints <nil>; an engaged one prints as its value would, so %d applies to the
  // contained int.
  EXPECT_EQ(qv::Sprintf("%v %v %d", std::optional<int>(), std::optional<int>(3), std::optional<int>(4)),
            "<nil> 3 4");
  EXPECT_EQ(qv::Sprintf("%q", std::optional<std::string>("s")), "\"s\"");
}

TEST(Sprintf, CharactersAreBytes) {
  // char is treated as a byte: %v and %d give 97, %T gives uint8, and %c and %q show the character
  // itself.
  EXPECT_EQ(qv::Sprintf("%v %d %c %q %x %T", 'a', 'a', 'a', 'a', 'a', 'a'), "97 97 a 'a' 61 uint8");
  const signed char sc = -1;
  EXPECT_EQ(qv::Sprintf("%v %T", sc, sc), "-1 int8");
  // Both vector<char> and a string_view holding raw bytes are treated as byte text, so %x encodes
  // each byte as two hex digits.
  EXPECT_EQ(qv::Sprintf("%s|%x", std::vector<char>{'o', 'k'}, std::string_view("\x01\xff", 2)), "ok|01ff");
}

// A nil error inside a record prints as Go's nil interface; a non-nil one, for %#v, as the error
// value itself rather than a pointer address that would differ from run to run.
TEST(Sprintf, ErrorsInsideComposites) {
  EXPECT_EQ(qv::Sprintf("%+v", ErrRec{"a", qv::Error()}), "{Name:a Err:<nil>}");
  EXPECT_EQ(qv::Sprintf("%#v", ErrRec{"a", qv::Error::New("bad")}),
            "main.ErrRec{Name:\"a\", Err:&errors.errorString{s:\"bad\"}}");
  // Under %q a non-nil error is quoted as its message, while a nil one stays a bare <nil>.
  EXPECT_EQ(qv::Sprintf("%q", std::vector<qv::Error>{qv::Error::New("x"), qv::Error()}), "[\"x\" <nil>]");
}

TEST(Sprintf, TimePointsPrintTheirDefaultText) {
  // The expected text comes from qv::TimeString, so %v and %s must produce exactly that function's
  // form, the 250 ms fraction included.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250));
  EXPECT_EQ(qv::Sprintf("%v", t), qv::TimeString(t));
  EXPECT_EQ(qv::Sprintf("[%s]", t), "[" + qv::TimeString(t) + "]");
  EXPECT_EQ(qv::Sprintf("%T", t), "time.Time");
}

TEST(Sprintf, ScratchBufferIsReusedSafely) {
  // The 200000-byte result enlarges any scratch space first; the later short and empty results
  // must not carry over bytes from it.
  const std::string big(200000, 'z');
  EXPECT_EQ(qv::Sprintf("%s!", big), big + "!");
  EXPECT_EQ(qv::Sprintf("%d", 1), "1");
  EXPECT_EQ(qv::Sprintf("%s", std::string(100, 'y')), std::string(100, 'y'));
  EXPECT_EQ(qv::Sprintf("%s", ""), "");
}

TEST(Appendf, AppendsToTheCallersString) {
  std::string out = "head ";
  // Appendf, Append and Appendln add to the existing text. Append follows Sprint's spacing, so "
  // ", 1, 2 adds " 1 2", and Appendln puts a space after the empty string and a newline at the
  // end.
  qv::Appendf(out, "%d-%s", 7, "x");
  qv::Append(out, " ", 1, 2);
  qv::Appendln(out, "", "end");
  EXPECT_EQ(out, "head 7-x 1 2 end\n");
}

TEST(Errorf, FormatsAndWrapsWithW) {
  const qv::Error base = qv::Error::New("boom");
  // %v copies only the message, so the result does not wrap base and Is fails.
  const qv::Error plain = qv::Errorf("open %s: %v", "/f", base);
  EXPECT_EQ(plain.Message(), "open /f: boom");
  EXPECT_FALSE(plain.Is(base));

  // %w prints like %v but also records base as a cause, which Is follows through further levels of
  // wrapping.
  const qv::Error wrapped = qv::Errorf("read %s: %w", "/f", base);
  EXPECT_EQ(wrapped.Message(), "read /f: boom");
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_TRUE(qv::Errorf("outer: %w", wrapped).Is(base));
  EXPECT_TRUE(qv::Errorf("%w", qv::EndOfInput()).Is(qv::EndOfInput()));

  // With two %w verbs, both messages are printed and Is still finds base among the causes.
  const qv::Error two = qv::Errorf("%w and %w", base, qv::EndOfInput());
  EXPECT_EQ(two.Message(), "boom and EOF");
  EXPECT_TRUE(two.Is(base));

  // A nil error or a non-error under %w gives a wrong-verb text instead of failing, and the result
  // is still a non-nil error.
  EXPECT_EQ(qv::Errorf("x %w", qv::Error()).Message(), "x %!w(<nil>)");
  EXPECT_EQ(qv::Errorf("x %w", 3).Message(), "x %!w(int=3)");
  EXPECT_FALSE(qv::Errorf("x %w", 3).IsNil());
  // Outside Errorf, %w is a wrong verb.
  EXPECT_EQ(qv::Sprintf("%w", base), "%!w(*errors.errorString=&{boom})");
}

}  // namespace
