// fwimage info: placeholder until the loader lands.
#include <cstdio>

int fwimage_info_main(int, char**) {
  std::fprintf(stderr, "fwimage: info is not built yet\n");
  return 1;
}
