// mkcap: writes a libpcap capture file from a text description, one frame per line (the line format is
// described in src/capture/frame_text.h).
//
//   mkcap [-l LINKTYPE] [-s SNAPLEN] -o OUT.pcap [DESCRIPTION]     (description from stdin without one)
//
// The file's link type is LINKTYPE (a number, or eth / sll / null) or else that of the first frame.

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "capture/frame_text.h"

namespace {

int usage() {
  std::cerr << "usage: mkcap [-l LINKTYPE] [-s SNAPLEN] -o OUT.pcap [DESCRIPTION]\n";
  return 2;
}

bool parseLinkType(const std::string& s, int& out) {
  if (s == "eth") {
    out = qv::capture::kLinkTypeEthernet;
  } else if (s == "sll") {
    out = qv::capture::kLinkTypeLinuxSll;
  } else if (s == "null") {
    out = qv::capture::kLinkTypeNull;
  } else {
    try {
      std::size_t used = 0;
      out = std::stoi(s, &used, 0);
      return used == s.size();
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::string in;
  int linkType = -1;
  bool haveLinkType = false;
  unsigned long snaplen = 262144;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "-o" || arg == "-l" || arg == "-s") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "-o") {
        out = value;
      } else if (arg == "-l") {
        if (!parseLinkType(value, linkType)) return usage();
        haveLinkType = true;
      } else {
        try {
          snaplen = std::stoul(value);
        } catch (const std::exception&) {
          return usage();
        }
      }
    } else if (!arg.empty() && arg[0] != '-' && in.empty()) {
      in = arg;
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();

  std::ifstream file;
  if (!in.empty()) {
    file.open(in);
    if (!file) {
      std::cerr << "mkcap: cannot read " << in << "\n";
      return 1;
    }
  }
  std::istream& input = in.empty() ? std::cin : file;

  std::vector<qv::capture::FrameLine> frames;
  std::string line;
  for (int lineNo = 1; std::getline(input, line); ++lineNo) {
    auto parsed = qv::capture::ParseFrameLine(line);
    if (!parsed.ok()) {
      std::cerr << "mkcap: line " << lineNo << ": " << parsed.err.Message() << "\n";
      return 1;
    }
    if (parsed.value) frames.push_back(std::move(*parsed.value));
  }
  if (!haveLinkType) linkType = frames.empty() ? qv::capture::kLinkTypeEthernet : frames.front().linkType;

  qv::capture::PcapWriter writer(out, linkType, static_cast<std::uint32_t>(snaplen));
  qv::Error err = writer.Status();
  for (const auto& f : frames) {
    if (err) break;
    err = qv::capture::WriteFrameLine(writer, f);
  }
  if (!err) err = writer.Close();
  if (err) {
    std::cerr << "mkcap: " << err.Message() << "\n";
    return 1;
  }
  return 0;
}
