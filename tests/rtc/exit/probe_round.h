#pragma once

// One round of what a host does with the layer: two connections meet over loopback, the
// remote one closes, and the local one is let go from inside its own closed handler, so the
// last reference to the layer's threads falls on the network thread. 0 when it all happened.
int probeRound();
