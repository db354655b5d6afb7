#include "host/host_report.h"

#include <cstdio>
#include <mutex>

static std::mutex s_report_mutex;
static char s_fatal[512];
static bool s_have_fatal;

void host_report_fatal(const char *message) {
  std::lock_guard<std::mutex> lock(s_report_mutex);
  snprintf(s_fatal, sizeof(s_fatal), "%s", message ? message : "(null)");
  s_have_fatal = true;
}

const char *host_report_fatal_message(void) { return s_have_fatal ? s_fatal : nullptr; }
