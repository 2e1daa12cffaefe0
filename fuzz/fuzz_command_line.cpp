// The command line, front-end options included: argv from the input (arguments separated by
// zero bytes), run through the program's own entry path against the simulated drive.
//
// The simulated drive is always the backend: "--sim=QV-6210" comes first (a later --sim wins)
// and the options that reach hardware are dropped, so no input can touch a real port or
// device. Files are kept inside the target's own folder: an argument with a '/' is replaced,
// and the options that write files get fixed names there. Real time is kept off ("realtime" in a
// --sim description is defused) and every run ends by ESC within two virtual minutes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "fuzz_support.h"

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void prepare_folder() {
  static bool done = false;
  if (done) return;
  done = true;
  if (chdir(fuzz::work_dir().c_str()) != 0) std::abort();
  std::vector<uint8_t> image = fuzz::make_valid_image(0x80, 4096);
  fuzz::write_file("fw.bin", image.data(), image.size());
  image = fuzz::make_valid_image(0x8D, 4096, 0x12);
  fuzz::write_file("soft.bin", image.data(), image.size());
  image = fuzz::make_valid_image(0x80, 327680);
  fuzz::write_file("long.bin", image.data(), image.size());
  const char inquiry[] = "\"VANTOREXDVD-ROM QV-6210G1.00\"\n";
  fuzz::write_file("inq.txt", reinterpret_cast<const uint8_t*>(inquiry), sizeof inquiry - 1);
}

std::string tame(std::string arg) {
  if (arg.find('/') != std::string::npos) return "missing.bin";
  if (starts_with(arg, "--sg") || starts_with(arg, "--allow")) return "--sim-list";
  static const char* const kWriting[] = {
      "--screen-dump=", "--report=", "--trace=", "--sim-report="};
  for (const char* option : kWriting) {
    if (starts_with(arg, option)) return std::string(option) + "out.txt";
  }
  for (size_t at = arg.find("realtime"); at != std::string::npos; at = arg.find("realtime"))
    arg[at] = 'x';
  return arg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prepare_folder();
  std::vector<std::string> args = {size > 0 && (data[0] & 1) ? "xdl" : "fwdl", "--sim=QV-6210"};
  std::string current;
  for (size_t i = 1; i < size && args.size() < 24; ++i) {
    if (data[i] == 0) {
      args.push_back(tame(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() && args.size() < 24) args.push_back(tame(current));

  fuzz::reset_run_state();
  std::vector<char*> argv_storage = fuzz::argv_of(args);
  int argc = static_cast<int>(args.size());
  char** argv = argv_storage.data();
  int code = frontend_start(&argc, &argv);
  if (code == FRONTEND_HELP) {
    set_program_name(argv[0]);
    show_usage();
    frontend_print_options();
    code = frontend_finish(0);
  } else if (code != FRONTEND_CONTINUE) {
    code = frontend_finish(code);
  } else {
    keys_set_time_limit(120);
    code = frontend_finish(run_main(argc, argv));
  }
  if (code != 0 && code != 1) __builtin_trap();
  fuzz::reset_run_state();
  return 0;
}
