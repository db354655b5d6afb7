// In-memory stand-in for the ICE library back end (netplay/rnet_ice_nice.h),
// linked in its place into the program that checks the agent's rules, the
// session's ICE transports and the host ICE hub. Two back ends whose
// descriptions were exchanged are joined: each one's sends arrive at the
// other. Every callback runs at once on the calling thread. States and the
// kinds of the selected pair follow a script the test sets; by default a
// joined pair completes as soon as both have gathered, over host candidates.
#pragma once

#include <string>
#include <vector>

#include "netplay/rnet_ice_nice.h"

namespace ice_standin {

// Forgets every back end (all agents must be destroyed) and restores the
// defaults below.
void Reset();
// Joined pairs complete once both sides gathered (default on).
void SetAutoConnect(bool on);
// Candidate kinds each back end gathers, in order (default {"host"}); a
// "relay" candidate is only gathered with a TURN server.
void SetGatherKinds(const std::vector<std::string> &kinds);
// Kinds of the selected pair of back ends that complete from now on
// (default host and host).
void SetSelectedKinds(const std::string &local, const std::string &remote);
// One more line in every local description ("v=0", "m=application 0
// ICE/SDP", "a=standin-id:<n>", this line, then the candidates, each ended
// by "\n"); empty: none.
void SetDescriptionExtra(const std::string &line);
// The next creations fail.
void SetFailCreate(bool fail);

// Back ends created so far, oldest first (destroyed ones included).
int Created();
RNetIceBackend *At(int index);
RNetIceBackend *Last();

// What a back end was asked.
bool Destroyed(const RNetIceBackend *b);
bool ForceRelay(const RNetIceBackend *b);
bool HasTurn(const RNetIceBackend *b);
bool HasStun(const RNetIceBackend *b);
bool Controlling(const RNetIceBackend *b);
int GatherCount(const RNetIceBackend *b);
const std::vector<std::string> &RemoteDescriptions(const RNetIceBackend *b);
const std::vector<std::string> &RemoteCandidates(const RNetIceBackend *b);
bool RemoteGatheringDone(const RNetIceBackend *b);
int State(const RNetIceBackend *b);

// Scripted events, delivered through the back end's callbacks.
void SetState(RNetIceBackend *b, int state);
void EmitCandidate(RNetIceBackend *b, const std::string &line);
void FinishGathering(RNetIceBackend *b);
void Receive(RNetIceBackend *b, const void *bytes, size_t len);
void SetPairKinds(RNetIceBackend *b, const std::string &local, const std::string &remote);

// A candidate line of that kind with that address.
std::string CandidateLine(const std::string &kind, const std::string &address = "127.0.0.1", int port = 5000);

}  // namespace ice_standin
