// Discord presence. Emulation thread only.
#pragma once

// Once per frame: the presence pump.
void TqeDiscordFrame(void);
