// Seeds for the gob decoder fuzz target from the reference peer's dump (read on standard input:
// "## title" lines open a stream, "len=N first=ID hex..." lines carry its messages). Each stream is
// written to the given directory once per reading of the target (see gob_decode_fuzz.cc), whole and
// in reads of 3 bytes.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_gob_corpus DIR < dump\n";
    return 2;
  }
  std::vector<std::string> streams;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("## ", 0) == 0) {
      streams.emplace_back();
    } else if (line.rfind("len=", 0) == 0 && !streams.empty()) {
      std::istringstream words(line);
      std::string word;
      words >> word >> word;
      while (words >> word) streams.back().push_back(static_cast<char>(std::stoi(word, nullptr, 16)));
    }
  }
  int n = 0;
  for (const std::string& s : streams) {
    for (const unsigned char selector : {0x00, 0x03, 0x10, 0x13, 0x20}) {
      std::ofstream out(std::string(argv[1]) + "/gob-" + std::to_string(n++), std::ios::binary);
      out.put(static_cast<char>(selector));
      out << s;
    }
  }
  std::cout << "make_gob_corpus: " << streams.size() << " streams, " << n << " seeds\n";
  return streams.empty() ? 1 : 0;
}
