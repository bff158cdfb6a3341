// Entry of qv-es-query. Grows into the full start-up and run sequence.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::printf("1.8.283\n");
      return 0;
    }
  }
  std::fprintf(stderr, "qv-es-query: not yet runnable beyond --version\n");
  return 1;
}
