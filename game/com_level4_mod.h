// Computer level 4. Emulation thread only.
#pragma once

// Before each frame.
void ComLevel4BeforeFrame(void);
