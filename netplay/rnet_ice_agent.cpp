#include "netplay/rnet_ice_agent.h"

// No agent is ever created yet.
void rnet_ice_agent_destroy(RNetIceAgent *) {}
