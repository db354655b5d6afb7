// Desktop host: the program's top level. quillfen_desktop_main runs the
// start-up (descriptor, command line, working folder and configuration, ROM
// choice, SDL, the console, window, renderer and audio device) and then the
// main loop and the shutdown (host_main_internal.h); what the start-up settles
// is in host/host_startup.h.
// Also here: the fatal-error path, the crash handler and the audio lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_base.h"

struct SnesDesktopDescriptor;

// ---- Entry and exported entry points

// The process's exit status: 0 normal end, 1 failure, 2 bad descriptor or
// arguments. Fatal errors inside end the process through Die. The descriptor
// is the caller's and must live until the process ends.
int quillfen_desktop_main(const SnesDesktopDescriptor *game, int argc, char **argv);
// The frame size in use: the descriptor's, or 256 by 224 when not positive.
int quillfen_desktop_frame_width(void);
int quillfen_desktop_frame_height(void);
// Asks the main loop to restart the pacing clock at its next iteration.
void quillfen_desktop_request_clock_reset(void);
// Stores the Widescreen setting (on != 0) and rewrites the active configuration file.
void quillfen_desktop_set_widescreen(int on);

// Stays in the working folder when config.ini opens there; otherwise moves to
// the nearer of its parent and grandparent that holds one (printing
// "Found config.ini in %s"); otherwise stays.
void SwitchDirectory(void);
// mkdir with mode 0755; the system's result.
int MkDir(const char *path);
// Changes the window scale by delta (0 re-applies it), keeping the window on
// its display; nothing while the window is fullscreen, minimised or maximised.
void ChangeWindowScale(int delta);

// ---- Steps of the start-up, on g_config and the host's state records

// Volume clamped to 0..100 and the output gain (volume * 128 + 48) / 100.
void HostApplyVolume(void);
// AudioFreq outside 11,025..48,000 becomes 44,100, AudioChannels other than 1
// or 2 becomes 2, AudioSamples not a power of two becomes 2,048; the window
// scale in use is WindowScale, 2 for 0, at most 10.
void HostNormalizeWindowAndAudio(void);
// The text written into a new config.ini: the descriptor's own, else the
// default text (with the save-state keys when the descriptor asks for them).
// Static text; null descriptor reads as one without either.
const char *HostDefaultConfigText(const SnesDesktopDescriptor *game);
// 1 when text is a whole number (decimal, 0-octal or 0x-hex) from 1 to 65,535
// with nothing after it; else 0.
int HostDebugPortValid(const char *text);
// 1 when path names the program's own resume file, saves/resume.sav in the
// working folder (the same file, however it is spelled); else 0.
int HostResumeStateIsOwn(const char *path);
// After a resume state was loaded: the breadcrumb, and the file deleted only
// when it is the program's own; one named by the player is kept.
void HostFinishResumeState(const char *path, int loaded);

// ---- Frame copy

// Copies the current frame into dst (pitch in bytes) through the game's
// present hook, else the widescreen copy; nothing for a null dst.
void RtlDrawPpuFrame(uint32_t *dst, int dst_pitch);

// ---- Netplay frame glue

// The local 12-bit pad word for the session: the test script, else the
// seeded test pad, else the live keyboard (held back while the chat types
// and until no key is down after it), pads and touch pad of the local input
// player. The arguments are the barrier hook's and are ignored.
uint16_t netplay_capture_pad(void *user, int32_t arg1, int32_t arg2);
// Pumps the window while a frame waits: *exit_code becomes 1 for Escape
// (not while the save-state browser is open), 2 for a closed window, else
// the code the loop left in g_host_netplay.exit_requested, or 0.
void netplay_poll_events(void *user, int32_t *exit_code);
// Runs one frame with the packed input word for the rollback driver and
// draws it as frame tick + 1.
void NetplayReplayFrame(uint32_t input, uint32_t tick, int *slot_count);

// ---- Fatal errors and crashes

// Installs crash_handler for SIGSEGV and SIGABRT on an alternate signal stack
// and prepares the crash report's buffer.
void HostInstallCrashHandler(void);
// Prints the crash line, the CPU state and the recompiled call stack, writes
// the report with the reason "signal" and ends the process with 128 + sig.
// Async-signal-safe; a second crash ends the process at once.
void crash_handler(int sig);
// Writes the CpuState line of g_cpu to standard error (async-signal-safe).
void dump_cpu_state(void);
