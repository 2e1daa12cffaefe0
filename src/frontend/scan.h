// fwdl --scan [FILE]: every drive the tool can reach, found without changing any (the
// presence test and INQUIRY only), with its model, its state, whether FILE fits it, and the
// command that flashes it.
#pragma once

#include <string>

struct ScanRequest {
  std::string program;  // argv[0]
  std::string file;     // empty: no file to check
  bool json = false;    // JSON lines instead of text
  std::string sim;      // --sim: the simulated channel only
  std::string sg;       // --sg: that node only
  bool allow_claimed = false;
  std::string sysfs_root = "/sys";
};

// Lists the drives on standard output. 0 when at least one drive was found (with a file:
// at least one it fits), 1 otherwise or when the file is refused or the scan is interrupted.
int scan_main(const ScanRequest& request);
