// ICE transports of the session: one agent, a hub of agents, adopted agents
// and the relay fallback.
// FIXME: not built yet: every ICE start is refused (an offered agent stays
// with the caller), so a session never holds an agent.
#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"

void rnet_session_ice_upkeep(RNetSession *) {}

void rnet_session_ice_release(RNetSession *) {}

int rnet_session_start_ice(RNetSession *, const RNetIceConfig *) { return -1; }

int rnet_session_start_ice_hub(RNetSession *, const RNetIceConfig *, uint32_t) { return -1; }

int rnet_session_adopt_ice_agent(RNetSession *, RNetIceAgent *) { return -1; }

int rnet_session_start_ice_hub_adopt(RNetSession *, const RNetSessionHubEntry *, int) { return -1; }

void rnet_session_push_signal(RNetSession *, const RNetIceSignal *) {}

int rnet_session_push_signal_from(RNetSession *, int, const RNetIceSignal *) { return -1; }

int rnet_session_ice_state(const RNetSession *) { return 0; }
