// qivbridge-session: one remote client's session with the local server, in
// a process of its own (the server knows a client by its process). The
// bridge starts one per remote client and talks to it through its standard
// input and output; it ends the session when its input ends.
#include "bridge/remote_request.h"

int main() { return qiv::bridge::runSessionWorker(); }
