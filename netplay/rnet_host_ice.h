// Host ICE hub: one ICE agent per guest, held for the match.
// FIXME: not built yet: the hub never holds an agent.
#pragma once

struct RNetIceAgent;

// Destroys an agent that was taken from the hub; null is ignored.
void rnet_host_ice_destroy_agent(RNetIceAgent *agent);
