// fwdl for the QEMU guest until the front end carries the hardware rows: the same program,
// with --sg=DEVICE and --allow-claimed-channel taken here and the backend started before the
// front end sees the command line. The raw-port backend is the default, as in the tool.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/frontend.h"
#include "platform/raw_port_backend.h"
#include "platform/sg_backend.h"
#include "run/run.h"

int main(int argc, char** argv) {
  std::string sg_device;
  bool allow_claimed = false, sim = false, help = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sg=", 5) == 0) {
      sg_device = argv[i] + 5;
      continue;
    }
    if (std::strcmp(argv[i], "--allow-claimed-channel") == 0) {
      allow_claimed = true;
      continue;
    }
    if (std::strncmp(argv[i], "--sim", 5) == 0) sim = true;
    if (std::strcmp(argv[i], "--help") == 0) help = true;
    argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  argc = kept;

  // The tool's own words: the arguments that are not front-end options.
  char* words[3] = {argv[0], nullptr, nullptr};
  int count = 1;
  for (int i = 1; i < argc && count < 3; ++i)
    if (std::strncmp(argv[i], "--", 2) != 0) words[count++] = argv[i];

  if (!sim && !help && count >= 3) {
    std::string error;
    bool started = sg_device.empty() ? raw_port_backend_start(raw_port_peek_interface(3, words),
                                                              allow_claimed, &error)
                                     : sg_backend_start(sg_device, &error);
    if (!started && raw_port_peek_interface(3, words) >= 0) {
      std::fprintf(stderr, "atapi-fwdl: %s\n", error.c_str());
      return 1;
    }
  }
  int code = frontend_start(&argc, &argv);
  if (code == FRONTEND_HELP) {
    set_program_name(argv[0]);
    show_usage();
    frontend_print_options();
    return frontend_finish(0);
  }
  if (code != FRONTEND_CONTINUE) return frontend_finish(code);
  code = frontend_finish(run_main(argc, argv));
  sg_backend_stop();
  raw_port_backend_stop();
  return code;
}
