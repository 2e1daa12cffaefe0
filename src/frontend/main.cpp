// Program entry: the front end first, then the tool's own run.
#include "frontend/frontend.h"
#include "run/run.h"

int main(int argc, char** argv) {
  int code = frontend_start(&argc, &argv);
  if (code == FRONTEND_HELP) {
    set_program_name(argv[0]);
    show_usage();
    frontend_print_options();
    return frontend_finish(0);
  }
  if (code != FRONTEND_CONTINUE) return frontend_finish(code);
  return frontend_finish(run_main(argc, argv));
}
