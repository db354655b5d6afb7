// The game's launcher, update and netplay hooks.
#pragma once

#include <cstddef>
#include <cstdint>

struct RecompLauncherCDescriptor;

// Puts SNES_NET_HOST_AUTHORITY=1 and SNES_NET_MODE=delay into the process
// environment, each only when it is not set already.
void TqeForceDelaySync(void);
// The descriptor's configure-launcher hook: adds the game's links, version
// and update hooks to the launcher descriptor.
void TqeConfigureLauncher(RecompLauncherCDescriptor *launcher);
// The prepare-netplay hook: 1 to go on, 0 to refuse with the reason in message.
int32_t TqePrepareNetplay(int32_t from_lobby, char *message, size_t message_size);
// The netplay-ready hook: 1 to go on, 0 to refuse with the reason in message.
int32_t TqeNetplayReady(char *message, size_t message_size);
