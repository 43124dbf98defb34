// The Network thread: all peer traffic of the program.
#pragma once

// Starts the Network thread once (the restore thread calls it at its end); false when the
// thread could not be created.
bool Peer_StartNetworkThread();
// True while the thread runs; the shutdown waits for it with a time limit.
bool Peer_NetworkThreadRunning();
// Waits up to ms for the thread to end; true when it has ended.
bool Peer_WaitNetworkThread(int ms);
// The thread procedure.
int Core_NetworkThread();
// Shutdown: empties the connect lists and closes their sockets. Touches the attempts only when
// the Network thread has really ended (they are its own); otherwise leaves them to process exit.
void Peer_EmptyConnectLists();
