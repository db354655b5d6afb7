// Which form of the game program this is. The setup build's console start-up
// answers 0; every rebuilt form links a module that answers 1.
#pragma once

// 1 in a rebuilt program (generated routine tables and console start-up),
// 0 in the setup build.
int quillfen_program_is_rebuilt(void);
