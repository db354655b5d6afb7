// The text hook every visible launcher label, button and message passes
// through, so that a translation table can be put in later; there is none
// yet, so each text comes back unchanged.
#pragma once

// The text itself; "" for null.
const char *launcher_i18n_text(const char *text);
// "en".
const char *launcher_i18n_language(void);

// Test seam: called with every text that passes the hook (null: none).
typedef void LauncherI18nObserver(const char *text);
void launcher_i18n_set_observer(LauncherI18nObserver *observer);
