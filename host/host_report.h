// Host report: breadcrumbs and the fatal message for the exit and crash reports.
#pragma once

// Stores the fatal message of the report (null reads "(null)").
void host_report_fatal(const char *message);
// The recorded fatal message, or null when there is none.
const char *host_report_fatal_message(void);
