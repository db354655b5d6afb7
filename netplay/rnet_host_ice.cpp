#include "netplay/rnet_host_ice.h"

// No agent is ever handed out yet, so none comes back.
void rnet_host_ice_destroy_agent(RNetIceAgent *) {}
