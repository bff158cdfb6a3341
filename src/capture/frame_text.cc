/*
 * Parses one text line describing a captured frame into a FrameLine and writes it to a pcap file.
 * ParseFrameLine skips blank and '#' lines and tokenizes, resolving quoted payloads. It reads
 * seven fixed fields (time, link, source, destination, flags, seq, ack), then an optional payload
 * token and key=value options that adjust the frame builder. It ends with a trial build, so
 * builder errors surface at parse time. WriteFrameLine builds the bytes and writes them, with a
 * separate original length when wireLen is set.
 */
#include "capture/frame_text.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace qv::capture {
namespace {

// quoted tells a quoted payload apart from a bare word with the same text, such as "-" or "a=b".
struct Token {
  std::string text;
  bool quoted = false;
};

Error bad(std::string_view what, std::string_view token) {
  return Error::New("frame line: bad " + std::string(what) + " \"" + std::string(token) + "\"");
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits on blanks; a double-quoted token may hold blanks and escapes, which are resolved here.
Result<std::vector<Token>> tokenize(std::string_view line) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < line.size()) {
    // Blanks are space, tab and carriage return, so a CR at the end of the line is ignored.
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    Token t;
    if (line[i] != '"') {
      const std::size_t end = std::min(line.find_first_of(" \t\r", i), line.size());
      t.text = line.substr(i, end - i);
      out.push_back(std::move(t));
      i = end;
      continue;
    }
    t.quoted = true;
    ++i;
    for (;;) {
      if (i >= line.size()) return {{}, Error::New("frame line: unterminated payload")};
      const char c = line[i++];
      // A closing quote ends the token even with no blank after it, so "ab"cd gives the tokens ab
      // and cd.
      if (c == '"') break;
      if (c != '\\') {
        t.text += c;
        continue;
      }
      if (i >= line.size()) return {{}, Error::New("frame line: unterminated payload")};
      const char e = line[i++];
      switch (e) {
        case 'r':
          t.text += '\r';
          break;
        case 'n':
          t.text += '\n';
          break;
        case 't':
          t.text += '\t';
          break;
        case '0':
          t.text += '\0';
          break;
        case '\\':
          t.text += '\\';
          break;
        case '"':
          t.text += '"';
          break;
        case 'x': {
          // \x takes exactly two hex digits of either case; \x7f gives byte 127, while \x7
          // followed by a non-hex character is an error.
          const int hi = i < line.size() ? hexDigit(line[i]) : -1;
          const int lo = i + 1 < line.size() ? hexDigit(line[i + 1]) : -1;
          if (hi < 0 || lo < 0) return {{}, Error::New("frame line: bad \\x escape")};
          t.text += static_cast<char>(hi << 4 | lo);
          i += 2;
          break;
        }
        default:
          return {{}, Error::New(std::string("frame line: unknown escape \\") + e)};
      }
    }
    out.push_back(std::move(t));
  }
  return {std::move(out), {}};
}

template <typename T>
bool parseNumber(std::string_view s, T& out) {
  int base = 10;
  // A 0x or 0X prefix selects base 16, but "0x" alone stays in base 10 and fails on the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // The whole text must be consumed, so "12ab" fails; a value out of range for T fails through ec.
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseTime(std::string_view s, PacketTime& out) {
  const std::size_t dot = s.find('.');
  std::uint64_t sec = 0;
  std::uint64_t usec = 0;
  if (!parseNumber(s.substr(0, dot), sec)) return false;
  if (dot != std::string_view::npos) {
    std::string frac(s.substr(dot + 1));
    if (frac.empty() || frac.size() > 6) return false;
    // The fraction is padded on the right to microseconds, so ".25" becomes 250000 µs; more than
    // six digits are refused rather than rounded.
    frac.resize(6, '0');
    if (!parseNumber(std::string_view(frac), usec)) return false;
  }
  out = PacketTime(std::chrono::duration_cast<PacketTime::duration>(std::chrono::seconds(sec) +
                                                                    std::chrono::microseconds(usec)));
  return true;
}

struct Endpoint {
  std::string addr;
  std::uint16_t port = 0;
  bool ipv6 = false;
};

bool parseEndpoint(std::string_view s, Endpoint& out) {
  // The last colon separates the port, so an IPv6 address must be bracketed: "[::1]:53" gives ::1
  // and 53, while "::1:53" is refused.
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || !parseNumber(s.substr(colon + 1), out.port)) return false;
  std::string_view addr = s.substr(0, colon);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    out.ipv6 = true;
    addr = addr.substr(1, addr.size() - 2);
  } else if (addr.find(':') != std::string_view::npos) {
    return false;
  }
  out.addr = addr;
  // The address itself is only checked for being non-empty, so "[]:53" and ":53" are refused.
  return !addr.empty();
}

bool parseFlags(std::string_view s, std::uint16_t& out) {
  out = 0;
  if (s == "-") return true;
  static constexpr std::string_view kLetters = "FSRPAUECN";
  for (char c : s) {
    const std::size_t bit = kLetters.find(c);
    if (bit == std::string_view::npos) return false;
    // A letter's position in kLetters is its bit, so "SA" sets bits 1 and 4, giving 0x12; a
    // repeated letter sets the same bit again.
    out |= static_cast<std::uint16_t>(1u << bit);
  }
  return true;
}

Error parseLink(std::string_view s, FrameLine& out) {
  const std::size_t dot = s.find('.');
  const std::string_view kind = s.substr(0, dot);
  if (kind == "eth") {
    out.frame.Ethernet();
    out.linkType = kLinkTypeEthernet;
  } else if (kind == "sll") {
    out.frame.Cooked();
    out.linkType = kLinkTypeLinuxSll;
  } else if (kind == "null") {
    out.frame.Null();
    out.linkType = kLinkTypeNull;
  } else if (kind == "raw") {
    out.frame.NoLink();
    out.linkType = 101;  // raw IP: a link type the decoder does not take
  } else {
    return bad("link", s);
  }
  // Each dot-separated tag after the link kind adds one VLAN header, in order: "eth.vlan10.vlan20"
  // adds 10, then 20.
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  while (!rest.empty()) {
    const std::size_t next = rest.find('.');
    const std::string_view tag = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    // vlanN uses TPID 0x8100, while tagT:N also sets the TPID: "tag0x9100:5" gives TPID 0x9100 and
    // ID 5.
    std::uint16_t tpid = 0x8100;
    std::uint16_t id = 0;
    if (tag.starts_with("vlan")) {
      if (!parseNumber(tag.substr(4), id)) return bad("vlan tag", tag);
    } else if (tag.starts_with("tag")) {
      const std::size_t colon = tag.find(':');
      if (colon == std::string_view::npos || !parseNumber(tag.substr(3, colon - 3), tpid) ||
          !parseNumber(tag.substr(colon + 1), id)) {
        return bad("tag", tag);
      }
    } else {
      return bad("link tag", tag);
    }
    out.frame.Vlan(id, tpid);
  }
  return {};
}

Error applyOption(std::string_view key, std::string_view value, FrameLine& out) {
  std::uint32_t n = 0;
  if (key == "proto") {
    // The caller has already set the frame up as TCP, so proto=tcp changes nothing.
    if (value == "tcp") return {};
    if (value == "udp") {
      out.frame.Udp(0, 0);  // ports are set again by the caller
      return {};
    }
    if (!parseNumber(value, n) || n > 255) return bad("proto", value);
    out.frame.IpProto(static_cast<std::uint8_t>(n));
    return {};
  }
  static constexpr std::string_view kNumeric[] = {"win",     "optlen",   "doff",      "ipver",  "ihl",
                                                  "iplen",   "hopbyhop", "ethertype", "family", "fill",
                                                  "trailer", "padto",    "caplen",    "wirelen"};
  // Any key other than proto and those listed is an error, so a misspelt key is reported rather
  // than ignored.
  if (std::find(std::begin(kNumeric), std::end(kNumeric), key) == std::end(kNumeric)) {
    return Error::New("frame line: unknown key \"" + std::string(key) + "\"");
  }
  if (!parseNumber(value, n)) return bad(key, value);
  // Each key that uses u8 or u16 is range-checked just below, so these casts never truncate a
  // value that is used.
  const auto u8 = static_cast<std::uint8_t>(n);
  const auto u16 = static_cast<std::uint16_t>(n);
  if ((key == "ipver" || key == "ihl" || key == "doff") && n > 255) return bad(key, value);
  if ((key == "win" || key == "iplen" || key == "ethertype") && n > 0xffff) return bad(key, value);
  if (key == "win") {
    out.frame.Window(u16);
  } else if (key == "optlen") {
    out.frame.TcpOptions(n);
  } else if (key == "doff") {
    out.frame.TcpDataOffset(u8);
  } else if (key == "ipver") {
    out.frame.IpVersion(u8);
  } else if (key == "ihl") {
    out.frame.IpHeaderLen(u8);
  } else if (key == "iplen") {
    out.frame.IpLength(u16);
  } else if (key == "hopbyhop") {
    if (n != 0) out.frame.Ipv6HopByHop();
  } else if (key == "ethertype") {
    out.frame.EtherType(u16);
  } else if (key == "family") {
    out.frame.Null(n);
  } else if (key == "fill") {
    if (n > 65535) return bad(key, value);
    // fill=N sets a payload of N 'x' bytes, at most 65535; as an option it comes after any quoted
    // payload token.
    out.frame.Payload(std::string(n, 'x'));
  } else if (key == "trailer") {
    out.frame.Trailer(n);
  } else if (key == "padto") {
    out.frame.PadTo(n);
  } else if (key == "caplen") {
    out.caplen = n;
  } else {
    out.wireLen = n;
  }
  return {};
}

}  // namespace

Result<std::optional<FrameLine>> ParseFrameLine(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r");
  // Blank and comment lines yield an empty optional with no error.
  if (first == std::string_view::npos || line[first] == '#') return {};
  auto tokens = tokenize(line);
  if (!tokens.ok()) return {{}, tokens.err};
  const std::vector<Token>& t = tokens.value;
  // All seven positional fields are required even for UDP frames, so seq and ack must still be
  // given, for example as 0 0.
  if (t.size() < 7)
    return {{}, Error::New("frame line: want time link src dst flags seq ack [payload] [key=value...]")};

  FrameLine out;
  if (!parseTime(t[0].text, out.time)) return {{}, bad("time", t[0].text)};
  if (Error e = parseLink(t[1].text, out)) return {{}, e};
  Endpoint src, dst;
  if (!parseEndpoint(t[2].text, src)) return {{}, bad("source", t[2].text)};
  if (!parseEndpoint(t[3].text, dst)) return {{}, bad("destination", t[3].text)};
  if (src.ipv6 != dst.ipv6)
    return {{}, Error::New("frame line: source and destination of different IP versions")};
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  if (!parseFlags(t[4].text, flags)) return {{}, bad("flags", t[4].text)};
  if (!parseNumber(std::string_view(t[5].text), seq)) return {{}, bad("seq", t[5].text)};
  if (!parseNumber(std::string_view(t[6].text), ack)) return {{}, bad("ack", t[6].text)};
  if (src.ipv6) {
    out.frame.Ipv6(src.addr, dst.addr);
  } else {
    out.frame.Ipv4(src.addr, dst.addr);
  }
  out.frame.Tcp(src.port, dst.port).Flags(flags).Seq(seq).Ack(ack);

  std::size_t i = 7;
  // The payload slot is optional: a quoted token is the payload, a bare "-" means none, and
  // anything else is read as the first option.
  if (i < t.size() && (t[i].quoted || t[i].text == "-")) {
    if (t[i].quoted) out.frame.Payload(t[i].text);
    ++i;
  }
  bool udp = false;
  for (; i < t.size(); ++i) {
    const std::size_t eq = t[i].text.find('=');
    if (t[i].quoted || eq == std::string::npos) return {{}, bad("key=value", t[i].text)};
    const std::string_view key = std::string_view(t[i].text).substr(0, eq);
    const std::string_view value = std::string_view(t[i].text).substr(eq + 1);
    if (Error e = applyOption(key, value, out)) return {{}, e};
    // udp stays set once any proto=udp is seen, so a later proto=tcp does not undo it.
    udp = udp || (key == "proto" && value == "udp");
  }
  // The real ports are applied only after all options, because proto=udp set them to 0.
  if (udp) out.frame.Udp(src.port, dst.port);
  // The trial build reports builder errors at parse time; its bytes are discarded, and
  // WriteFrameLine builds them again.
  if (auto built = out.frame.TryBuild(); !built.ok()) return {{}, built.err};
  return {std::move(out), {}};
}

Error WriteFrameLine(PcapWriter& writer, const FrameLine& line) {
  const std::vector<std::uint8_t> bytes = line.frame.Build();
  // Without wireLen the writer gets caplen as given. With it, the bytes are cut to caplen, never
  // beyond the built length, and written with wireLen as the original length.
  if (!line.wireLen) return writer.Write(bytes, line.time, line.caplen);
  const std::size_t captured = std::min<std::size_t>(line.caplen.value_or(bytes.size()), bytes.size());
  return writer.WriteRecord(std::span(bytes).first(captured), line.time, *line.wireLen);
}

}  // namespace qv::capture
