// The run record's lines on their way from the core to the front end's writer.
#include "platform/report_sink.h"

namespace {
const ReportWriter* g_writer = nullptr;
}  // namespace

void report_attach_writer(const ReportWriter* writer) { g_writer = writer; }

bool report_write_begin(const PassReport& report, std::string* error) {
  return g_writer == nullptr || g_writer->begin(report, error);
}

bool report_write_pass(const PassReport& report, std::string* error) {
  return g_writer == nullptr || g_writer->end(report, error);
}
