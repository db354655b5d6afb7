/*
 * Passes each label text through unchanged, showing it to an optional observer on the way.
 */
#include "launcher/launcher_i18n.h"

static LauncherI18nObserver *s_observer;

void launcher_i18n_set_observer(LauncherI18nObserver *observer) { s_observer = observer; }

const char *launcher_i18n_text(const char *text) {
  if (!text) text = "";
  if (s_observer) s_observer(text);
  return text;
}

const char *launcher_i18n_language(void) { return "en"; }
