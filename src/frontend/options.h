// The front end's own options: every argument that begins with "--", taken out of the
// command line before the tool's own is read.
#pragma once

#include <string>

struct FrontendSettings {
  bool help = false;
  bool version = false;
  bool sim_list = false;
  bool keys_given = false;
  std::string keys;
  bool time_limit_given = false;
  double time_limit = 0;
  int start_time_of_day = -1;
  std::string screen_dump;
  bool sim_given = false;
  std::string sim;
  std::string report;
  std::string trace;
  bool trace_data = false;
  std::string record;
  std::string sim_report;
  bool sg_given = false;
  std::string sg;
  bool allow_claimed = false;
  bool scan = false;
  bool json = false;
  bool check = false;
};

// Takes the front-end options out of argc/argv into *settings (a lone "--" ends them and is
// taken out too), and refuses a front-end option written with one dash. -1 to go on, or the
// exit code to end with (the message is on standard error).
int take_frontend_options(int* argc, char*** argv, FrontendSettings* settings);
// The options with one line of explanation each, on standard output.
void print_frontend_options();

// The settings of this run, as frontend_start took them.
const FrontendSettings& frontend_settings();
